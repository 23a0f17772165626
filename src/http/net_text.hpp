// How socket failures and endpoints are worded in errors and log lines, alike for the
// server and the client: "connection reset by peer", "127.0.0.1:80", "[::1]:80".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace pf::http {

// The system's description of `ec` with its first letter in lower case
// ("connection refused"); end of stream reads "EOF".
std::string errorText(const boost::system::error_code& ec);

// "127.0.0.1:80", "[::1]:80"; an IPv4 address seen through an IPv6 socket shows as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace pf::http
