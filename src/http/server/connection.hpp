// One inbound connection: reads its requests one after another, hands each to the
// handler and writes the replies. Used by the server's accept loop.
#pragma once

#include "http/server/connection_set.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace pf::http::server {

// Serves `socket` on its executor until either side closes it, listed in `set` while it is
// open; a set that was shut down already takes no connection, and the socket is closed.
void startConnection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSet> set);

}  // namespace pf::http::server
