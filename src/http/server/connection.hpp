// One inbound connection: reads its requests one after another, hands each to the
// handler and writes the replies. Used by the server's accept loop.
#pragma once

#include "http/server/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace pf::http::server {

// Serves `socket` on its executor until either side closes it.
// `beforeClose` runs just before the socket is closed by the connection itself. Once
// `stopped` is true, the connection reads no further request: it closes instead.
void startConnection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                     std::function<void()> beforeClose, std::shared_ptr<const std::atomic<bool>> stopped);

}  // namespace pf::http::server
