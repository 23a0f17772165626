// The outbound HTTP/1.1 client: one send operation that returns the final response (after
// redirects) with its body as a stream, a connection pool of its own, transparent gzip,
// and an optional upstream proxy. Safe to use from many coroutines at once.
#pragma once

#include "core/error.hpp"
#include "http/body.hpp"
#include "http/client/proxy.hpp"
#include "http/client/request_url.hpp"
#include "http/headers.hpp"
#include "http/tls_connector.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pf::http::client {

struct ClientRequest {
    std::string method;
    RequestUrl url;
    // Null: no fields. Shared, never changed by the client: a caller that sends the same
    // fields more than once keeps one copy of them.
    std::shared_ptr<const Headers> headers;
    std::shared_ptr<BodyReader> body;  // null: no body
    // The query exactly as the caller received it, when `url` has one that a strict parser
    // could only hold escaped: the first request's line carries these bytes and its errors
    // show them. Bytes up to the space, DEL and "#" are refused.
    std::optional<std::string> query{};
};

struct ClientResponse {
    int status = 0;
    Headers headers;                   // canonical names; framing and decoded encodings removed
    std::int64_t contentLength = -1;   // -1: unknown
    std::unique_ptr<BodyReader> body;  // never null; close it (or read it to its end)
    // The whole body came with the head: reading it to its end waits for nothing.
    bool bodyReceived = false;
};

struct ClientConfig {
    TlsConnectorPtr tls;                 // for https targets and https proxies
    std::optional<ProxyEndpoint> proxy;  // every request goes through it when set
};

class Client {
public:
    virtual ~Client() = default;
    // Sends `request` and follows redirects. Errors read `Get "<url>": <cause>`, the cause
    // attached (a certificate failure keeps its kind).
    virtual boost::asio::awaitable<core::Result<ClientResponse>> send(ClientRequest request) = 0;
    // The connections its pool keeps idle for reuse.
    virtual std::size_t idleConnections() const { return 0; }
};

// A client with a pool of its own. Its idle connections are closed when the last holder
// lets it go. `executor` carries its connections' background work; when empty, the
// executor of the coroutine that opens a connection serves.
std::shared_ptr<Client> makeClient(ClientConfig config, boost::asio::any_io_executor executor = {});

}  // namespace pf::http::client
