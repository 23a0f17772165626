/*
 * Turns a request's URL into a connection ready to carry it. The URL is first reduced to a scheme,
 * host and port, from which both the pool key and the dial are worked out. A dial opens a TCP
 * socket on a fresh strand, then builds up the connection's stream in layers: TLS to an https
 * proxy, a SOCKS5 or CONNECT handshake, TLS to an https target. Each layer runs over the one
 * before it, so the order of the steps is fixed. A step that fails ends the dial with its error,
 * and the half-built connection is dropped.
 */
#include "http/client/dialer.hpp"

#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/client/io_text.hpp"
#include "http/client/proxy_dialers.hpp"
#include "http/client/request_head.hpp"
#include "http/client/resolver.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace pf::http::client {
namespace {

using asio::ip::tcp;

// A URL's port for dialing: at most five digits, so "000080" is refused where the
// listener's port reading takes it.
std::optional<std::uint16_t> dialPort(std::string_view text) {
    if (text.size() > 5) return std::nullopt;
    return parsePort(text);
}

// Connects to the first address of `host` that accepts; reports the first failure.
asio::awaitable<core::Result<tcp::socket>> connectTcp(const Strand& strand, const std::string& host, std::uint16_t port,
                                                      Connection& conn) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    // A literal address needs no lookup; an error here only means that `host` is a name to
    // resolve.
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        auto [rec, results] = co_await resolveTcp(host, port);
        if (rec) co_return core::Error(lookupFailureText(host, rec));
        endpoints = std::move(results);
        if (endpoints.empty()) co_return core::Error(lookupFailureText(host, asio::error::host_not_found));
    }
    std::optional<core::Error> first;
    for (const auto& ep : endpoints) {
        // Each attempt gets its own socket, opened on the connection's strand; one that failed to
        // connect closes as it leaves the loop.
        tcp::socket sock(strand);
        auto [cec] = co_await sock.async_connect(ep, asTuple);
        if (!cec) {
            // Failing to set an option does not fail the dial, as the socket is already connected.
            error_code ignored;
            sock.set_option(tcp::no_delay(true), ignored);
            sock.set_option(asio::socket_base::keep_alive(true), ignored);
            conn.local = endpointText(sock.local_endpoint(ignored));
            conn.remote = endpointText(ep);
            co_return std::move(sock);
        }
        if (!first) first = core::Error(core::format("dial tcp %s: connect: %s", endpointText(ep), errorText(cec)));
    }
    // Reached only after every address failed. The list had at least one, so `first` is set.
    co_return *first;
}

// For failures to reach the proxy itself, by TCP or TLS. The cause stays attached, so callers can
// still tell its kind.
core::Error proxyConnectError(const core::Error& cause) {
    return core::Error("proxyconnect tcp: " + cause.message(), cause);
}

}  // namespace

core::Result<DialTarget> targetOf(const RequestUrl& url) {
    std::string scheme(url.scheme());
    if (scheme != "http" && scheme != "https")
        return core::Error(core::format("unsupported protocol scheme %q", scheme));
    DialTarget t;
    t.scheme = std::move(scheme);
    t.host = url.hostAddress();
    if (t.host.empty()) return core::Error("http: no Host in request URL");
    if (!url.hasPort() || url.port().empty()) {
        t.port = t.scheme == "https" ? 443 : 80;
    } else if (auto port = dialPort(url.port())) {
        t.port = *port;
    } else {
        return core::Error(core::format("dial tcp: address %s: invalid port", std::string(url.port())));
    }
    return t;
}

Dialer::Dialer(TlsConnectorPtr tls, std::optional<ProxyEndpoint> proxy, asio::any_io_executor executor)
    : tls_(std::move(tls)), proxy_(std::move(proxy)), executor_(std::move(executor)) {
    if (!proxy_) return;
    const std::string& s = proxy_->scheme;
    // Any scheme other than https, socks5 and socks5h is treated as a plain HTTP proxy.
    kind_ = s == "https" ? ProxyKind::Https : (s == "socks5" || s == "socks5h") ? ProxyKind::Socks5 : ProxyKind::Http;
    proxyPort_ = dialPort(proxy_->port).value_or(0);
    if (proxy_->credentials)
        proxyAuthorization_ = basicAuthorization(proxy_->credentials->username, proxy_->credentials->password);
}

std::string Dialer::poolKey(const DialTarget& t) const {
    if (kind_ == ProxyKind::None) return t.scheme + "://" + joinHostPort(t.host, t.port);
    if (absoluteForm(t)) return "proxy|http";  // one pool for every plain-http target
    // A tunnel ends at one target, so its connections are shared only among requests to that
    // target.
    return "proxy|" + t.scheme + "://" + joinHostPort(t.host, t.port);
}

// SOCKS5 is left out: its tunnel reaches the target directly, which then gets an ordinary request
// line.
bool Dialer::absoluteForm(const DialTarget& t) const {
    return (kind_ == ProxyKind::Http || kind_ == ProxyKind::Https) && t.scheme == "http";
}

// `t` is held by reference across suspensions, so the caller must keep it alive until the dial
// completes.
asio::awaitable<core::Result<std::shared_ptr<Connection>>> Dialer::dial(const DialTarget& t, std::string key) const {
    // No co_await inside a conditional expression: g++ 12 miscounts the temporaries there.
    asio::any_io_executor ex = executor_;
    if (!ex) ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(strandFor(ex));
    conn->key = std::move(key);
    if (kind_ != ProxyKind::None) {
        auto st = co_await throughProxy(*conn, t);
        if (!st) co_return st.error();
        co_return conn;
    }
    auto sock = co_await connectTcp(conn->strand, t.host, t.port, *conn);
    if (!sock) co_return sock.error();
    conn->stream = std::make_unique<StreamOf<tcp::socket>>(std::move(*sock));
    if (t.scheme == "https") {
        auto st = co_await secure(*conn, t.host);
        if (!st) co_return st.error();
    }
    co_return conn;
}

asio::awaitable<core::Status> Dialer::throughProxy(Connection& conn, const DialTarget& t) const {
    // The TCP hop ends at the proxy, so the connection's endpoint texts name the proxy, not the
    // target.
    auto sock = co_await connectTcp(conn.strand, proxy_->host, proxyPort_, conn);
    if (!sock) co_return proxyConnectError(sock.error());
    conn.stream = std::make_unique<StreamOf<tcp::socket>>(std::move(*sock));
    if (kind_ == ProxyKind::Https) {
        auto st = co_await secure(conn, proxy_->host);
        if (!st) co_return proxyConnectError(st.error());
    }
    if (kind_ == ProxyKind::Socks5) {
        auto st = co_await socks5Connect(*conn.stream, t.host, t.port, proxy_->credentials, conn.remote);
        if (!st) co_return st;
    } else if (t.scheme == "https") {
        std::optional<std::string> auth;
        if (!proxyAuthorization_.empty()) auth = proxyAuthorization_;
        auto tunnelled = co_await httpConnectTunnel(*conn.stream, t.host, t.port, defaultUserAgent, auth);
        if (!tunnelled) co_return tunnelled.error();
        // What the proxy sent after its reply is the tunnel's first bytes.
        conn.stream = withReadAhead(std::move(conn.stream), std::move(*tunnelled));
    }
    // The name is the target's, even behind an https proxy, where this session runs inside the
    // proxy's.
    if (t.scheme == "https") co_return co_await secure(conn, t.host);
    co_return core::Status{};
}

// The handshake takes the stream over, so after a failure the connection cannot be used again;
// `dial` returns the error and lets it go.
asio::awaitable<core::Status> Dialer::secure(Connection& conn, const std::string& serverName) const {
    if (!tls_) co_return core::Error("tls: no TLS configuration");
    auto secured = co_await tls_->handshake(std::move(conn.stream), serverName);
    if (!secured) co_return secured.error();
    conn.stream = std::move(*secured);
    co_return core::Status{};
}

}  // namespace pf::http::client
