// One inbound connection: reads its requests one after another, hands each to the
// handler and writes the replies. Used by the server's accept loop.
#pragma once

#include "http/server/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace pf::http::server {

// What the server tells its connections: once `stopped` is true, a connection reads no
// further request and closes instead. Once `draining` is true, it finishes the request it
// serves, its reply saying "Connection: close", and then closes; an idle one closes.
struct ServerFlags {
    std::atomic<bool> stopped{false};
    std::atomic<bool> draining{false};
};

// Serves `socket` on its executor until either side closes it.
// `beforeClose` runs just before the socket is closed by the connection itself. `busy` is
// the connection's own flag: true while it serves a request, false while it waits for one.
void startConnection(asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler,
                     std::function<void()> beforeClose, std::shared_ptr<const ServerFlags> flags,
                     std::shared_ptr<std::atomic<bool>> busy);

}  // namespace pf::http::server
