// Name lookups for outbound connections. One process-wide resolver thread answers them with
// c-ares: /etc/hosts and the name servers of resolv.conf, in the order nsswitch.conf gives,
// every query asynchronous, so that a name server slow to answer one name delays no other
// name; lookups of a name already being asked for share its query. IP literals are read
// without asking anyone. The waiting coroutine continues on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace pf::http::client {

// The TCP addresses of `host` at `port`, in the order the system gives them; on failure the
// error code Asio's own resolver reports for it (host_not_found, host_not_found_try_again, ...)
// and no address.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>> resolveTcp(
    std::string host, std::uint16_t port);

}  // namespace pf::http::client
