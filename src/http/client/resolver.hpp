// Name lookups for outbound connections. Each lookup runs the system's resolver (getaddrinfo,
// so /etc/hosts, nsswitch and resolv.conf apply) on a small process-wide pool of threads, so
// that a name server slow to answer one name delays no other name; the waiting coroutine
// continues on its own executor.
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
