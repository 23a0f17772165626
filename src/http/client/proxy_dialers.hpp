// Speaking to an upstream proxy over a connection that is already open: the SOCKS
// version 5 handshake (with username/password authentication) and the HTTP CONNECT
// tunnel, plus the Basic value of the Proxy-Authorization header.
#pragma once

#include "core/error.hpp"
#include "http/client/proxy.hpp"
#include "http/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http::client {

// Asks the SOCKS5 proxy at the other end of `s` to connect to host:port. The target goes
// by name (the proxy resolves it) or as an IPv4/IPv6 literal (brackets allowed). Offers
// "no authentication" alone, or with username/password when `creds` are given.
// `proxyAddress` ("host:port" of the proxy) only serves the error text:
//   socks connect tcp <proxyAddress>-><host>:<port>: <reason>
// e.g. "...: unknown error general SOCKS server failure",
//      "...: username/password authentication failed".
// On failure the caller closes the stream.
boost::asio::awaitable<core::Status> socks5Connect(Stream& s, std::string_view host, std::uint16_t port,
                                                   const std::optional<ProxyCredentials>& creds,
                                                   std::string_view proxyAddress = {});

// Opens a CONNECT tunnel to host:port through the HTTP proxy at the other end of `s`.
// Sends exactly
//   CONNECT host:port HTTP/1.1\r\nHost: host:port\r\nUser-Agent: <ua>\r\n
//   [Proxy-Authorization: <value>\r\n]\r\n
// (an IPv6 literal in brackets) and reads the reply head in pieces, up to 10 MiB. Bytes
// read past the head belong to the tunnel: they are returned, and the caller hands them
// to whatever speaks next on the stream (see withReadAhead). The whole exchange is bounded
// by `timeout`; on expiry the stream is closed and the call fails. Any status but 200
// closes the stream and fails with the reason phrase (or "unknown status code").
boost::asio::awaitable<core::Result<std::string>> httpConnectTunnel(
    Stream& s, std::string_view host, std::uint16_t port, std::string_view userAgent,
    const std::optional<std::string>& proxyAuthorization,
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

// "Basic " + base64(user ":" password), both unescaped.
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace pf::http::client
