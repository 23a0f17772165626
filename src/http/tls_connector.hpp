// How the HTTP client secures a connection: an opaque TLS configuration handed in from
// outside, which runs the client handshake over an established stream.
#pragma once

#include "core/error.hpp"
#include "http/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace pf::http {

class TlsConnector {
public:
    virtual ~TlsConnector() = default;
    // Runs a TLS client handshake over `stream` (plain TCP, or a TLS stream to an https
    // proxy) for `serverName`, used for SNI and host-name verification. On success the
    // returned stream carries the TLS session and owns `stream`.
    virtual boost::asio::awaitable<core::Result<std::unique_ptr<Stream>>> handshake(std::unique_ptr<Stream> stream,
                                                                                    std::string serverName) const = 0;
};

using TlsConnectorPtr = std::shared_ptr<const TlsConnector>;

}  // namespace pf::http
