#include "http/client/client.hpp"

#include "http/awaitable.hpp"
#include "http/client/call_error.hpp"
#include "http/client/dialer.hpp"
#include "http/client/gzip_body.hpp"
#include "http/client/pool.hpp"
#include "http/client/redirect.hpp"
#include "http/client/request_body.hpp"
#include "http/client/request_head.hpp"
#include "http/client/response.hpp"
#include "http/send_now.hpp"
#include "http/url.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace pf::http::client {
namespace {

bool mentions(const core::Error& err, std::string_view text) {
    return err.any([text](const core::Error& e) { return e.message().find(text) != std::string::npos; });
}

// Where a failure to get a connection happened, for the error counters.
metrics::UpstreamError dialFailureKind(const core::Error& err) {
    if (err.any([](const core::Error& e) { return e.certFailure() != core::CertFailure::None; }))
        return metrics::UpstreamError::TlsVerify;
    if (mentions(err, "proxyconnect") || mentions(err, "socks")) return metrics::UpstreamError::Proxy;
    if (mentions(err, "tls")) return metrics::UpstreamError::Tls;
    return metrics::UpstreamError::Dial;
}

// A failed exchange on a connection: a reply that breaks the protocol, or a connection
// that failed under it.
metrics::UpstreamError exchangeFailureKind(const core::Error& err) {
    for (std::string_view protocol : {"malformed", "exceeded", "too many", "unsupported transfer"})
        if (mentions(err, protocol)) return metrics::UpstreamError::Protocol;
    return metrics::UpstreamError::Stream;
}

// Reads up to a small amount of a redirect response's body so that its connection can go
// back to the pool, then lets the body go.
asio::awaitable<void> discardRedirectBody(ClientResponse& response) {
    if (response.contentLength < 0 || static_cast<std::uint64_t>(response.contentLength) <= redirectBodyDrain) {
        std::array<char, redirectBodyDrain> sink;
        std::size_t total = 0;
        while (total < sink.size()) {
            auto n = co_await response.body->read(asio::buffer(sink.data() + total, sink.size() - total));
            if (!n || *n == 0) break;
            total += *n;
        }
    }
    response.body->close();
}

class PooledClient final : public Client, public std::enable_shared_from_this<PooledClient> {
public:
    PooledClient(ClientConfig config, asio::any_io_executor executor)
        : dialer_(std::move(config.tls), std::move(config.proxy), executor), pool_(std::make_shared<Pool>(executor)) {}

    ~PooledClient() override { pool_->closeIdle(); }

    std::size_t idleConnections() const override { return pool_->idleCount(); }

    // A call that fails after it read from the request body closes that body: whatever
    // the first read took is gone, so a retry with the same body must fail reading it
    // rather than send the rest as if it were whole, and the closed body refuses the
    // retry's read at once, so it never starts while a read of this call is pending.
    asio::awaitable<core::Result<ClientResponse>> send(ClientRequest request) override {
        const std::shared_ptr<BodyReader> inbound = request.body;
        // True once the body has been read from (a body that ended at once does not count:
        // it has nothing left to lose).
        bool bodyRead = false;
        const std::string op = callOperation(request.method);
        auto failed = [&](std::string_view urlText, const core::Error& cause) {
            if (bodyRead) inbound->close();
            return callError(op, urlText, cause);
        };
        RequestUrl url = std::move(request.url);
        const std::shared_ptr<const Headers> initial =
            request.headers ? std::move(request.headers) : std::make_shared<const Headers>();
        // The caller's query as received, for the first request only: a redirect leads to
        // the URL the Location names.
        std::optional<std::string> query;
        if (request.query && url.hasQuery()) query = std::move(request.query);
        if (auto valid = validateRequest(request.method, *initial); !valid)
            co_return failed(callUrlText(url, query), valid.error());
        if (query) {
            if (auto valid = validateQuery(*query); !valid) co_return failed(callUrlText(url, query), valid.error());
        }
        // Most requests have no body: no operation to wait for then.
        RequestBody body;
        if (request.body) {
            auto probed = co_await RequestBody::probe(std::move(request.body));
            bodyRead = !probed || probed->present();
            if (!probed) co_return failed(callUrlText(url, query), probed.error());
            body = std::move(*probed);
        }

        const std::string initialHost = url.hostAddress();
        std::string method = std::move(request.method);
        Headers hopHeaders;
        bool stripSensitive = false;
        for (int sent = 1;; ++sent) {
            const Headers& headers = sent == 1 ? *initial : hopHeaders;
            RequestBody* hopBody = sent == 1 ? &body : nullptr;  // a body goes with the first request only
            auto response = co_await roundTrip(method, url, query, headers, hopBody);
            if (!response) co_return failed(callUrlText(url, query), response.error());
            auto nextMethod = redirectMethod(response->status, method, body.reproducible());
            if (!nextMethod) co_return response;  // most replies: no Location to look up
            auto location = response->headers.get("Location");
            if (!location || location->empty()) co_return response;

            std::string locationText(*location);
            auto next = resolveLocation(url.parsed(), locationText);
            if (!next) {
                response->body->close();
                co_return failed(callUrlText(url, query), next.error());
            }
            if (!stripSensitive && !isDomainOrSubdomain(next->host_address(), initialHost)) stripSensitive = true;
            hopHeaders = redirectHeaders(*initial, stripSensitive, url.parsed(), *next, query);
            co_await discardRedirectBody(*response);
            if (sent >= maxRequestsPerCall)
                co_return failed(redactedUrlText(locationText), core::Error("stopped after 10 redirects"));
            url = RequestUrl(*next);
            query.reset();
            method = std::move(*nextMethod);
        }
    }

private:
    // One request to one URL; replayed on another connection when a reused one fails
    // before any byte of the response, for a GET or HEAD without body.
    asio::awaitable<core::Result<ClientResponse>> roundTrip(const std::string& method, const RequestUrl& url,
                                                            const std::optional<std::string>& query,
                                                            const Headers& headers, RequestBody* body) {
        auto target = targetOf(url);
        if (!target) co_return target.error();
        const bool withBody = body != nullptr && body->present();
        const bool gzip = wantsGzip(method, headers);
        HeadOptions options;
        options.absoluteForm = dialer_.absoluteForm(*target);
        options.chunked = withBody;
        options.acceptGzip = gzip;
        if (query) options.query = *query;
        if (options.absoluteForm) options.proxyAuthorization = dialer_.proxyAuthorization();
        const std::string key = dialer_.poolKey(*target);
        const bool replayable = !withBody && (method == "GET" || method == "HEAD");
        const bool closeAfter = wantsClose(headers);

        for (;;) {
            // An idle plain connection is taken without an operation of the pool's; one whose
            // parked read must be called off first (TLS) with one.
            bool reclaimable = false;
            std::shared_ptr<Connection> conn = pool_->takeReady(key, reclaimable);
            if (!conn && reclaimable) {
                auto idle = co_await pool_->acquire(key);
                conn = std::move(idle);
            }
            if (conn) {
                metrics::countConnection(metrics::ConnectionOutcome::Reused);
            } else {
                // Kept out of the co_await expression: g++ 12 mishandles temporaries there.
                asio::any_io_executor ex = co_await asio::this_coro::executor;
                std::shared_ptr<Pool::Waiter> waiter = enqueue(*target, key, ex);
                if (!waiter) continue;  // one came back to the idle list meanwhile: take it
                auto obtained = co_await pool_->wait(waiter);
                if (!obtained) {
                    metrics::countUpstreamError(dialFailureKind(obtained.error()));
                    co_return obtained.error();
                }
                conn = std::move(*obtained);
                // A connection another request released meanwhile was in use before.
                metrics::countConnection(conn->reused ? metrics::ConnectionOutcome::HandedOver
                                                      : metrics::ConnectionOutcome::Dialed);
            }
            const bool reused = conn->reused;
            if (closeAfter) conn->keepAlive = false;
            bool gotBytes = false;
            RequestBody* sentBody = withBody ? body : nullptr;
            // Built for each try and let go once written: a large head is not held while the
            // response is awaited.
            std::string head = buildRequestHead(method, url, headers, options);
            auto response =
                co_await exchange(std::move(conn), std::move(head), sentBody, method == "HEAD", gzip, gotBytes);
            if (response) co_return response;
            if (!(reused && replayable && !gotBytes)) {
                metrics::countUpstreamError(exchangeFailureKind(response.error()));
                co_return response;
            }
        }
    }

    // A place in the pool's queue for `key`, where a connection comes to: one that another
    // request releases, or one the key dials when the pool decides that the releases will
    // not come soon enough.
    std::shared_ptr<Pool::Waiter> enqueue(const DialTarget& target, const std::string& key,
                                          const asio::any_io_executor& ex) {
        std::weak_ptr<PooledClient> self = weak_from_this();
        Pool::DialStart start = [self, ex, target, key](const std::shared_ptr<Pool::Waiter>& waiter) {
            if (auto client = self.lock()) asio::co_spawn(ex, dialFor(client, target, key, waiter), asio::detached);
        };
        return pool_->enqueue(key, std::move(start), std::chrono::steady_clock::now(), ex);
    }

    // One dial for the key of `waiter`; the pool places its outcome.
    static asio::awaitable<void> dialFor(std::shared_ptr<PooledClient> self, DialTarget target, std::string key,
                                         std::shared_ptr<Pool::Waiter> waiter) {
        const auto start = std::chrono::steady_clock::now();
        try {
            auto dialed = co_await self->dialer_.dial(target, key);
            self->pool_->dialed(waiter, std::move(dialed), std::chrono::steady_clock::now() - start);
        } catch (...) {
            self->pool_->faulted(waiter, std::current_exception());  // never leave a request waiting
        }
    }

    asio::awaitable<core::Result<ClientResponse>> exchange(std::shared_ptr<Connection> conn, std::string head,
                                                           RequestBody* body, bool headRequest, bool gzip,
                                                           bool& gotBytes) {
        // A head the socket takes now (the usual case) is sent without an operation.
        error_code ec;
        std::size_t sent = 0;
        const asio::const_buffer whole = asio::buffer(head);
        if (auto* socket = conn->stream->plainSocket()) {
            sent = sendNow(*socket, {&whole, 1}, ec);
        } else if (auto* tls = conn->stream->tlsSocket()) {
            if (!tls->writeNow(whole, ec, sent)) sent = 0;
        }
        if (!ec && sent < head.size()) {
            auto [wec, n] = co_await writeAll(*conn, asio::buffer(head) + sent, asTuple);
            (void)n;
            ec = wec;
        }
        head = std::string();
        if (ec) {
            conn->close();
            co_return conn->writeError(ec);
        }
        if (body != nullptr) {
            auto sent = co_await body->writeChunked(*conn);
            if (!sent) {
                conn->close();
                co_return sent.error();
            }
        }
        const auto sentAt = metrics::startTimer();
        auto responseHead = co_await readResponseHead(*conn, headRequest, gotBytes);
        if (!responseHead) {
            conn->close();
            co_return responseHead.error();
        }
        if (metrics::enabled()) metrics::observeUpstreamResponse(metrics::Clock::now() - sentAt);
        ResponseHead& h = *responseHead;
        ClientResponse response;
        response.status = h.status;
        response.contentLength = h.contentLength;
        auto encoding = h.headers.get("Content-Encoding");
        const bool decode =
            gzip && h.framing != ResponseHead::Framing::None && encoding && equalsIgnoreCase(*encoding, "gzip");
        using Framing = ResponseHead::Framing;
        response.bodyReceived = !decode && (h.framing == Framing::None ||
                                            (h.framing == Framing::Length && h.length <= conn->buffer.size()));
        response.body = makeResponseBody(std::move(conn), pool_, h);
        if (decode) {
            response.body = makeGzipBody(std::move(response.body));
            h.headers.remove("Content-Encoding");
            h.headers.remove("Content-Length");
            response.contentLength = -1;
        }
        response.headers = std::move(h.headers);
        co_return response;
    }

    Dialer dialer_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Client> makeClient(ClientConfig config, asio::any_io_executor executor) {
    return std::make_shared<PooledClient>(std::move(config), std::move(executor));
}

}  // namespace pf::http::client
