// How socket failures and endpoints are worded in errors and log lines, alike for the
// server and the client: "connection reset by peer", "127.0.0.1:80", "[::1]:80"; and the
// port numbers and "host:port" texts both read and write.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http {

// The system's description of `ec` with its first letter in lower case
// ("connection refused"); end of stream reads "EOF".
std::string errorText(const boost::system::error_code& ec);

// A peer's end of stream: "EOF" before a message began, "unexpected EOF" inside one.
std::string_view endOfStreamText(bool withinMessage);

// A failed socket operation `op` ("read", "write") between two endpoints:
// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer". The endpoints
// are left out when either is unknown (empty): "read tcp: read: ...".
std::string socketErrorText(std::string_view op, std::string_view local, std::string_view remote,
                            const boost::system::error_code& ec);

// "127.0.0.1:80", "[::1]:80"; an IPv4 address seen through an IPv6 socket shows as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// A port written in decimal digits alone, 0 to 65535; leading zeros are allowed, in any
// number. Empty text, a sign, spaces or a larger value give nothing.
std::optional<std::uint16_t> parsePort(std::string_view digits);

// How joinHostPort reads a host that starts with '['.
enum class HostForm {
    Bare,            // a host as a name or bare address: any host with a colon goes in brackets
    MaybeBracketed,  // a host that starts with '[' is an IPv6 literal already in brackets
};

// "host:port", an IPv6 literal in brackets: "example.com:80", "[::1]:80". A host that
// starts with '[' and has a colon reads "[[x:y]]:80" as Bare, "[x:y]:80" as MaybeBracketed.
std::string joinHostPort(std::string_view host, std::uint16_t port, HostForm form = HostForm::Bare);

}  // namespace pf::http
