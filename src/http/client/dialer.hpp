// Opening outbound connections: TCP to the target or to the upstream proxy, TLS, the
// proxy handshakes (SOCKS5, CONNECT), and the pool key a connection is kept under.
#pragma once

#include "core/error.hpp"
#include "http/client/connection.hpp"
#include "http/client/proxy.hpp"
#include "http/client/request_url.hpp"
#include "http/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pf::http::client {

// Where a request goes, from its URL.
struct DialTarget {
    std::string scheme;  // "http" or "https"
    std::string host;    // name or address, IPv6 without brackets
    std::uint16_t port = 0;
};

// Fails for a scheme other than http and https, an empty host or an unusable port.
core::Result<DialTarget> targetOf(const RequestUrl& url);

class Dialer {
public:
    Dialer(TlsConnectorPtr tls, std::optional<ProxyEndpoint> proxy, asio::any_io_executor executor);

    // Connections with equal keys are interchangeable.
    std::string poolKey(const DialTarget& t) const;
    // Plain-http requests through an HTTP proxy name the whole URL in their request line
    // and carry the proxy's credentials.
    bool absoluteForm(const DialTarget& t) const;
    const std::string& proxyAuthorization() const { return proxyAuthorization_; }

    // A new connection ready for requests to `t`, kept under `key` in the pool.
    boost::asio::awaitable<core::Result<std::shared_ptr<Connection>>> dial(const DialTarget& t, std::string key) const;

private:
    enum class ProxyKind { None, Http, Https, Socks5 };

    boost::asio::awaitable<core::Status> throughProxy(Connection& conn, const DialTarget& t) const;
    boost::asio::awaitable<core::Status> secure(Connection& conn, const std::string& serverName) const;

    TlsConnectorPtr tls_;
    std::optional<ProxyEndpoint> proxy_;
    ProxyKind kind_ = ProxyKind::None;
    std::uint16_t proxyPort_ = 0;
    std::string proxyAuthorization_;  // "Basic ..." when credentials are attached
    asio::any_io_executor executor_;  // for connection strands; the caller's when empty
};

}  // namespace pf::http::client
