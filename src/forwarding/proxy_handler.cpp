#include "forwarding/proxy_handler.hpp"

#include "core/free_list.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "forwarding/outbound_url.hpp"
#include "forwarding/ssl_error.hpp"
#include "http/awaitable.hpp"
#include "http/client/client.hpp"
#include "http/splice.hpp"
#include "http/url.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace pf::forwarding {
namespace {

namespace asio = boost::asio;
using core::format;
using core::logLine;
using http::client::ClientRequest;
using http::client::ClientResponse;
using http::server::Request;
using http::server::ResponseWriter;

constexpr int maxRetries = 1;
constexpr auto retryPause = std::chrono::milliseconds(100);
constexpr std::size_t relayBufferSize = 64 * 1024;

// The relay's buffer, recycled through a short per-thread list: a fresh 64 KiB block per
// request had the allocator hand its pages back to the system and fault them in again.
class RelayBuffer {
public:
    RelayBuffer() : block_(Spare::take()) {
        if (!block_) block_ = std::make_unique_for_overwrite<char[]>(relayBufferSize);  // reads overwrite it
    }
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;
    ~RelayBuffer() { Spare::give(std::move(block_)); }
    asio::mutable_buffer all() { return asio::buffer(block_.get(), relayBufferSize); }
    asio::const_buffer first(std::size_t n) const { return asio::buffer(block_.get(), n); }
    asio::mutable_buffer after(std::size_t n) { return asio::buffer(block_.get() + n, relayBufferSize - n); }

private:
    using Spare = core::ThreadFreeList<char[], 8, RelayBuffer>;
    std::unique_ptr<char[]> block_;
};

// A count as a part of a log line, written as %d writes it. The lines every request writes
// are given to the logger in parts: the formatter's %s and %d would write these texts and
// counts unchanged, at about 300 more instructions a line and a text built for each.
class CountText {
public:
    explicit CountText(std::int64_t n)
        : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_)) {}
    operator std::string_view() const { return {digits_, size_}; }  // NOLINT: implicit on purpose

private:
    char digits_[24];
    std::size_t size_;
};

// What the fault guard needs to know about the request while it is being handled.
struct RequestState {
    std::string urlText;                         // the request URL, completed once resolved
    std::unique_ptr<http::BodyReader> upstream;  // the body being relayed, if any

    // The URL as lines show it: the target as received until it has been read.
    std::string_view shownUrl(const Request& req) const { return urlText.empty() ? req.target : urlText; }
};

// The outbound request's body: the inbound body stream itself, or none when the inbound
// request declared no body.
std::shared_ptr<http::BodyReader> outboundBody(const Request& req) {
    auto length = req.headers.get("Content-Length");
    bool chunked = req.headers.has("Transfer-Encoding");
    if (chunked || (length && *length != "0")) return req.body;
    return nullptr;
}

class Forwarder {
public:
    Forwarder(upstream::ClientSourcePtr clients, bool proxyEnabled)
        : clients_(std::move(clients)), proxyEnabled_(proxyEnabled) {}

    asio::awaitable<void> handle(ResponseWriter& w, Request& req) const {
        RequestState state;
        std::optional<std::string> fault;
        // The request is served inside the guard in this very frame: a coroutine of its own
        // would cost every request one more frame.
        try {
            if (req.method != "GET" && req.method != "HEAD") {
                co_await http::server::plainTextError(w, "Method not allowed. Only GET and HEAD are supported.", 405);
                co_return;
            }
            auto parsed = http::parseRequestTarget(req.target);
            http::ParsedUrl unparsed;
            if (!parsed) unparsed.path = req.target;  // the server refuses such targets; keep going as written
            http::ParsedUrl& target = parsed ? *parsed : unparsed;
            // Log lines and replies show the URL with the password of its user information masked.
            state.urlText = parsed ? target.redactedText() : req.target;
            // Written in one write with the next line; a fault before it ends in a line that carries it.
            core::holdLine({"Received request: ", req.method, " ", state.urlText});

            const bool schemeFromHeader = completeTarget(target, req.headers, req.host);
            const std::string urlText = target.text();
            state.urlText = target.hasPassword() ? target.redactedText() : urlText;
            auto xff = req.headers.get("X-Forwarded-For");
            logLine({"Forwarding request to: ", target.scheme, "://", target.host, target.path,
                     " (X-Forwarded-For: ", xff.value_or(std::string_view()), ")"});

            auto url =
                outboundUrl(target, urlText, state.urlText, schemeFromHeader ? target.scheme : std::string_view());
            if (!url) {
                const std::string reply = "request build error: " + url.error().message();
                co_await http::server::plainTextError(w, reply, 500);
                co_return;
            }

            // The inbound fields move into the outbound request, one copy shared by every attempt.
            std::shared_ptr<http::BodyReader> body = outboundBody(req);
            auto fields = std::make_shared<http::Headers>(std::move(req.headers));
            fields->remove("Host");
            std::shared_ptr<http::client::Client> client;
            auto outcome = co_await attempts(req, *url, state.urlText, std::move(fields), std::move(body), client);
            if (!outcome) {
                const core::Error& err = outcome.error();
                if (proxyEnabled_)
                    logLine(format("ERROR: Proxy connection failed for %s %s: %v", req.method, state.urlText, err));
                else
                    logLine(format("ERROR: Direct connection failed for %s %s: %v. Target: %s", req.method,
                                   state.urlText, err, target.host));
                const std::string reply = "connection failed: " + err.message();
                co_await http::server::plainTextError(w, reply, 502);
                co_return;
            }
            co_await relay(w, req, std::move(*outcome), target.host, state);
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "unknown fault";
        }
        if (fault) {
            if (state.upstream) state.upstream->close();
            logLine(
                format("PANIC: Application panic recovered for %s %s: %v", req.method, state.shownUrl(req), *fault));
            co_await http::server::plainTextError(w, "Internal server error", 500);
        }
    }

private:
    // Runs the attempts: a second one only after a certificate failure, with the trust
    // material reloaded in between. `client` keeps the client of the last attempt alive
    // for as long as its response is relayed.
    asio::awaitable<core::Result<ClientResponse>> attempts(const Request& req, const OutboundUrl& url,
                                                           const std::string& urlText,
                                                           std::shared_ptr<const http::Headers> fields,
                                                           std::shared_ptr<http::BodyReader> body,
                                                           std::shared_ptr<http::client::Client>& client) const {
        // Every way through the loop ends in a return: the last attempt returns its outcome.
        for (int attempt = 0;; ++attempt) {
            client = clients_->load();
            ClientRequest out{req.method, url.url, fields, body, url.query};
            auto outcome = co_await client->send(std::move(out));
            if (outcome) co_return outcome;
            const core::Error& err = outcome.error();
            logLine(format("Request failed on attempt %d for %s %s: %v", attempt + 1, req.method, urlText, err));
            if (!isSSLError(&err)) co_return outcome;
            logLine("SSL_ERROR: Detected SSL/TLS certificate error, will attempt certificate reload");
            if (attempt >= maxRetries) {
                logLine(format("SSL_ERROR: Max retry attempts (%d) exhausted, giving up", maxRetries));
                co_return outcome;
            }
            logLine(format("SSL_ERROR: Reloading certificates and retrying (attempt %d/%d)", attempt + 1, maxRetries));
            auto reloaded = co_await clients_->reload();
            if (!reloaded)
                logLine(format("SSL_ERROR: Certificate reload failed: %v", reloaded.error()));
            else
                logLine("SSL_ERROR: Certificates reloaded successfully, retrying request...");
            asio::steady_timer pause(co_await asio::this_coro::executor, retryPause);
            co_await pause.async_wait(http::asTuple);
            metrics::countRetry();
        }
    }

    asio::awaitable<void> relay(ResponseWriter& w, const Request& req, ClientResponse response, const std::string& host,
                                RequestState& state) const {
        state.upstream = std::move(response.body);
        // A body that came whole with the head is relayed without a wait until the reply is
        // complete: this line then goes out in one write with the last one.
        const bool heldUntilDone = response.bodyReceived;
        const CountText status(response.status);
        const core::LogParts received = {"SUCCESS: Received response status=",
                                         status,
                                         " for ",
                                         req.method,
                                         " ",
                                         state.urlText,
                                         " (upstream=",
                                         host,
                                         ")"};
        if (heldUntilDone)
            core::holdLine(received);
        else
            logLine(received);
        w.header().append(std::move(response.headers));
        w.writeHeader(response.status);

        RelayBuffer buffer;
        std::int64_t written = 0;
        core::Status failure;
        for (;;) {
            if (spliceable(*state.upstream)) {
                auto spliced = co_await spliceRest(w, *state.upstream, written);
                if (spliced.tried) {
                    if (!spliced.failure) {
                        failure = spliced.failure;
                        if (spliced.upstreamFailed) metrics::countUpstreamError(metrics::UpstreamError::Stream);
                        break;
                    }
                    continue;  // the body has ended: the next read says so
                }
            }
            // Bytes that came with the head, and the body's end, are read without a wait.
            auto n = state.upstream->readNow(buffer.all());
            if (!n) n = co_await state.upstream->read(buffer.all());
            if (!*n) {
                failure = n->error();
                metrics::countUpstreamError(metrics::UpstreamError::Stream);
                break;
            }
            if (**n == 0) break;
            // Bytes that have arrived already join this write (a TLS body comes a record at a
            // time); nothing that would wait for the upstream is waited for here. A failure
            // met on the way is reported once the bytes before it are written.
            std::size_t got = **n;
            core::Status gathering;
            while (got < relayBufferSize && !spliceable(*state.upstream) && state.upstream->readyNow()) {
                auto more = state.upstream->readNow(buffer.after(got));
                if (!more) more = co_await state.upstream->read(buffer.after(got));
                if (!*more) gathering = more->error();
                if (!*more || **more == 0) break;
                got += **more;
            }
            const bool held = w.holds(got);
            if (heldUntilDone && !held) core::writeHeldLines();  // the write may wait
            core::Result<std::size_t> sent = std::size_t{0};
            if (held)
                sent = w.writeHeld(buffer.first(got));
            else
                sent = co_await w.write(buffer.first(got));
            if (sent) written += static_cast<std::int64_t>(*sent);
            if (!sent) {
                failure = sent.error();
                break;
            }
            if (!gathering) {
                failure = gathering;
                metrics::countUpstreamError(metrics::UpstreamError::Stream);
                break;
            }
            // Nothing received waits in the writer while the next read waits for the
            // upstream (event streams, long polls); a body that has already ended in full
            // is left buffered, so that a short reply still gets its length.
            if (state.upstream->atEnd()) continue;
            if (heldUntilDone) core::writeHeldLines();
            if (auto flushed = co_await w.flush(); !flushed) {
                failure = flushed;
                break;
            }
        }
        if (!failure) {
            w.abort();
            logLine(
                format("ERROR: Stream failed after %d bytes for %s %s: %v. This indicates "
                       "connection was reset during transfer.",
                       written, req.method, state.urlText, failure.error()));
        } else {
            logLine({"STREAM_COMPLETE: Successfully transferred ", CountText(written), " bytes for ", req.method, " ",
                     state.urlText});
        }
        metrics::addBodyBytes(static_cast<std::uint64_t>(written));
        state.upstream->close();
        state.upstream.reset();
    }

    // The rest of a body that stands raw on a plain TCP socket, a good part of it, can go
    // to a client's plain socket without passing through here.
    static bool spliceable(http::BodyReader& body) {
        http::RawBodySource* source = body.rawSource();
        return source != nullptr && source->remaining() >= http::minSpliceBytes;
    }

    struct Spliced {
        bool tried = false;           // false: the bytes go through the buffer
        core::Status failure;         // the transfer's failure, if any
        bool upstreamFailed = false;  // the failure is the upstream's
    };

    // Moves the rest of the body straight from the upstream's socket to the client's when
    // both are plain TCP sockets, adding the bytes delivered to `written`.
    static asio::awaitable<Spliced> spliceRest(ResponseWriter& w, http::BodyReader& body, std::int64_t& written) {
        Spliced result;
        if (!spliceable(body)) co_return result;
        http::RawBodySource& source = *body.rawSource();
        auto target = co_await w.rawBody(source.remaining());
        if (target && *target == nullptr) co_return result;
        result.tried = true;
        if (!target) {
            result.failure = target.error();
            co_return result;
        }
        http::SpliceOutcome moved = co_await http::spliceBetween(source.socket(), **target, source.remaining());
        if (moved.unavailable) {
            result.tried = false;
            co_return result;
        }
        written += static_cast<std::int64_t>(moved.written);
        core::Status wrote = w.rawWritten(moved.written, moved.writeError);
        core::Status read = source.taken(moved.read, moved.readError);
        if (!wrote) {
            result.failure = wrote;  // the upstream connection, its body not read to the end, is closed
        } else if (!read) {
            result.failure = read;
            result.upstreamFailed = true;
        }
        co_return result;
    }

    upstream::ClientSourcePtr clients_;
    bool proxyEnabled_;
};

}  // namespace

http::server::Handler createProxyHandler(upstream::ClientSourcePtr clients, bool proxyEnabled) {
    auto forwarder = std::make_shared<const Forwarder>(std::move(clients), proxyEnabled);
    return [forwarder](ResponseWriter& w, Request& req) -> asio::awaitable<void> { return forwarder->handle(w, req); };
}

}  // namespace pf::forwarding
