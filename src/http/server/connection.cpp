#include "http/server/connection.hpp"

#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/deadline.hpp"
#include "http/net_text.hpp"
#include "http/pending_completion.hpp"
#include "http/send_now.hpp"
#include "http/server/exchange.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace pf::http::server {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

// Request body bytes read and dropped after a handler that left them, so the connection
// can carry another request; more than this closes the connection instead.
constexpr std::size_t maxDrainAfterHandler = 256 * 1024;
// The body of "OPTIONS *" that is read and dropped.
constexpr std::size_t maxOptionsBody = 4096;
// How long unread input is drained after the server decided to close, so that the
// client receives the reply instead of a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
// Bytes an idle connection reads into its own small array: the first bytes of the next
// request, enough for a whole head of a small request. The size also keeps the whole
// connection, with the count of its shared pointer, within a 384-byte block of the heap
// (checked below the class): each quiet keep-alive connection costs that block.
constexpr std::size_t idleReadSize = 168;

// Allocates exactly what is asked. Asio's per-thread recycling cache hands an operation
// whichever freed block is big enough, often one several times its size, and the read an
// idle connection keeps pending would hold such a block for as long as the client is quiet.
template <class T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace

class Connection;

// The request body, streamed from the connection while the handler runs. The handler may
// hand it to tasks of its own (the upstream client reads its first byte in one), so the
// body admits one read at a time and tells the connection when the last one has ended:
// the socket and the parser are never used by two tasks at once.
class InboundBody final : public BodyReader {
public:
    explicit InboundBody(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
    asio::awaitable<core::Result<std::size_t>> read(asio::mutable_buffer out) override;
    void close() override;

    // The handler has returned: no read starts any more. When one is still running, the
    // read side of the socket is shut so that it ends at once, and the wait completes with
    // true once it has ended; otherwise at once with false. Then the connection alone owns
    // the socket and the parser again.
    template <class Token>
    auto detach(Token&& token);
    // Runs `f` (which may look at the parser) unless a read is running; returns `idle`.
    template <class F>
    bool whenIdle(F&& f) {
        std::lock_guard lock(mutex_);
        if (reading_) return false;
        f();
        return true;
    }

private:
    std::shared_ptr<Connection> conn_;
    std::mutex mutex_;  // guards the members below
    bool closed_ = false;
    bool detached_ = false;
    bool reading_ = false;
    PendingCompletion<bool> readEnded_;  // the connection, waiting in detach()
};

// Counts one request served by a handler (or answered by the server after its head was
// accepted) when serveRequest leaves, in flight until then.
class RequestMeter {
public:
    explicit RequestMeter(const Request& req) : req_(req), start_(metrics::startTimer()) {
        metrics::addRequestsInFlight(1);
    }
    RequestMeter(const RequestMeter&) = delete;
    RequestMeter& operator=(const RequestMeter&) = delete;
    ~RequestMeter() {
        if (!metrics::enabled()) return;
        metrics::addRequestsInFlight(-1);
        // A handler's fault drops the connection without a reply: nothing answered to count.
        if (status_ != 0) metrics::countRequest(req_.route, req_.method, status_, metrics::Clock::now() - start_);
    }
    void answered(int status) { status_ = status; }

private:
    const Request& req_;
    metrics::Clock::time_point start_;
    int status_ = 0;
};

class Connection final : public ResponseSink, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<ConnectionSet> set)
        : socket_(std::move(socket)), set_(std::move(set)), entry_(socket_.native_handle()) {
        error_code ignored;
        peer_ = socket_.remote_endpoint(ignored);  // a reset peer can no longer be asked later
        metrics::addInboundConnections(1);
    }
    ~Connection() override {
        set_->remove(entry_);  // before the socket closes with the object
        metrics::addInboundConnections(-1);
    }

    // Starts serving unless the server is closed already: the connection then lives as long
    // as a pending read, its requests' coroutine or a request body handed out holds it.
    static void start(std::shared_ptr<Connection> self);

    asio::awaitable<core::Status> writeAll(std::span<const asio::const_buffer> buffers) override;
    std::size_t writeNow(std::span<const asio::const_buffer> buffers, core::Status& failed) override;
    bool canReuseAfterReply() const override;
    tcp::socket* rawSocket() override { return &socket_; }
    core::Error writeError(const error_code& ec) const override { return core::Error(ioErrorText("write", ec)); }

    // Reads request body bytes; its caller (InboundBody) lets one read run at a time.
    asio::awaitable<core::Result<std::size_t>> readBody(asio::mutable_buffer out);
    void abandonBody() { ex_->bodyAbandoned = true; }
    // Shuts the read side of the socket: a read waiting on it ends.
    void shutRead() { ::shutdown(socket_.native_handle(), SHUT_RD); }

private:
    enum class HeadResult { Complete, Closed, Refused };
    // What the buffered bytes made of the head: whole, refused, or neither yet.
    struct HeadProgress {
        bool complete = false;
        std::optional<Refusal> refusal;
    };
    static void awaitRequest(std::shared_ptr<Connection> self);
    static void requestArrived(std::shared_ptr<Connection> self, error_code ec, std::size_t n);
    static asio::awaitable<void> serve(std::shared_ptr<Connection> self);
    HeadProgress parseBuffered();
    asio::awaitable<HeadResult> readHead(const Request& req, HeadProgress progress);
    asio::awaitable<bool> serveRequest(Request& req);
    asio::awaitable<void> answerOptions(ResponseWriter& w, Request& req);
    asio::awaitable<bool> drainBody();
    asio::awaitable<void> refuse(Refusal r, std::string_view method);
    asio::awaitable<bool> readMore(std::size_t size);
    asio::awaitable<void> sendContinue();
    bool stopped() const { return set_->stopped.load(); }
    bool draining() const { return set_->draining.load(); }
    asio::awaitable<void> closeSocket(bool linger);
    void closeNow();
    std::string ioErrorText(std::string_view op, const error_code& ec) const;

    // Only these members and one small pending read stay allocated while the connection
    // is idle (no coroutine frame either): thousands of quiet keep-alive connections must
    // stay cheap.
    tcp::socket socket_;
    std::shared_ptr<ConnectionSet> set_;  // the server's: its handler, flags and list
    ConnectionEntry entry_;               // this connection in the server's list
    std::unique_ptr<Exchange> ex_;        // null while idle
    tcp::endpoint peer_;                  // the client, for error texts
    std::array<char, idleReadSize> idleBytes_;
};

static_assert(sizeof(Connection) + 16 <= 384, "an idle connection outgrows its heap block");

asio::awaitable<core::Result<std::size_t>> InboundBody::read(asio::mutable_buffer out) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || detached_) co_return core::Error("http: invalid Read on closed Body");
        if (reading_) co_return core::Error("http: concurrent Read of the request body");
        reading_ = true;
    }
    core::Result<std::size_t> got = core::Error("http: request body read failed");
    try {
        got = co_await conn_->readBody(out);
    } catch (const std::exception& e) {
        got = core::Error(e.what());
    }
    PendingCompletion<bool> waiter;
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
        waiter = std::move(readEnded_);
    }
    if (waiter) waiter.complete(true);
    co_return got;
}

void InboundBody::close() {
    std::lock_guard lock(mutex_);
    if (closed_ || detached_) return;
    closed_ = true;
    conn_->abandonBody();
}

template <class Token>
auto InboundBody::detach(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
            {
                std::lock_guard lock(mutex_);
                detached_ = true;
                if (reading_) {
                    conn_->shutRead();
                    readEnded_ = PendingCompletion<bool>(std::move(handler));
                    return;
                }
            }
            // Completed outside the lock: the resumed connection may free this body at once.
            completeLater(std::move(handler), false);
        },
        token);
}

// "read tcp 127.0.0.1:8080->127.0.0.1:51234: read: connection reset by peer".
std::string Connection::ioErrorText(std::string_view op, const error_code& ec) const {
    error_code ignored;
    return socketErrorText(op, endpointText(socket_.local_endpoint(ignored)), endpointText(peer_), ec);
}

asio::awaitable<bool> Connection::readMore(std::size_t size) {
    auto [ec, n] = co_await socket_.async_read_some(ex_->buffer.prepare(size), asTuple);
    if (ec) co_return false;
    ex_->buffer.commit(n);
    co_return true;
}

Connection::HeadProgress Connection::parseBuffered() {
    Exchange& ex = *ex_;
    while (ex.buffer.size() > 0) {
        auto step = ex.parser->putHead({static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size()});
        ex.buffer.consume(step.consumed);
        if (step.refusal) return {false, step.refusal};
        if (step.complete) {
            // A buffer that grew for a large head gives the room back: the head must not
            // keep costing its size for as long as the request is served.
            if (ex.buffer.capacity() > keptBufferCapacity && ex.buffer.size() < keptBufferCapacity)
                ex.buffer.shrink_to_fit();
            return {true, std::nullopt};
        }
        if (!step.progressed) break;
    }
    return {};
}

// Reads until the head is whole or refused, from what parseBuffered made of the bytes so far.
asio::awaitable<Connection::HeadResult> Connection::readHead(const Request& req, HeadProgress progress) {
    Exchange& ex = *ex_;
    for (;;) {
        if (progress.refusal) {
            co_await refuse(*progress.refusal, req.method);
            co_return HeadResult::Refused;
        }
        if (progress.complete) co_return HeadResult::Complete;
        if (!co_await readMore(ex.buffer.size() > readSize ? largeReadSize : readSize)) co_return HeadResult::Closed;
        progress = parseBuffered();
    }
}

// A refusal written by the server itself, before any handler: the connection then closes.
asio::awaitable<void> Connection::refuse(Refusal r, std::string_view method) {
    const auto started = metrics::startTimer();
    std::string reply = core::format("HTTP/1.1 %d %s", r.status, statusText(r.status));
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    if (r.status == 501) {
        reply += "Unsupported transfer encoding";
    } else {
        reply += core::format("%d %s", r.status, statusText(r.status));
        if (!r.detail.empty()) {
            reply += ": ";
            reply += r.detail;
        }
    }
    std::array<asio::const_buffer, 1> b{asio::buffer(reply)};
    auto sent = co_await writeAll(b);
    (void)sent;  // the connection closes either way
    if (metrics::enabled())
        metrics::countRequest(metrics::Route::Service, method, r.status, metrics::Clock::now() - started);
}

asio::awaitable<bool> Connection::serveRequest(Request& req) {
    Exchange& ex = *ex_;
    RequestTarget target;
    if (auto refusal = ex.parser->checkHead(target)) {
        co_await refuse(*refusal, req.method);
        co_return false;
    }
    RequestMeter meter(req);
    const bool hasBody = !ex.parser->done();
    // An HTTP/1.0 request cannot be framed by Transfer-Encoding: its end is in doubt, so
    // the connection carries nothing after the reply.
    if (req.version < 11 && req.headers.has("Transfer-Encoding")) ex.mustClose = true;
    ResponseContext ctx;
    ctx.isHead = req.method == "HEAD";
    ctx.version = req.version;
    ctx.wantsClose = req.version >= 11 && !ex.parser->keepAlive();
    ctx.wants10KeepAlive = req.version < 11 && ex.parser->keepAlive() && !ex.mustClose;
    ResponseWriter w(*this, ctx, ex.head, ex.out);

    if (!ex.parser->expect().empty()) {
        if (req.version < 11 || !equalsIgnoreCase(ex.parser->expect(), "100-continue")) {
            w.header().set("Connection", "close");
            w.writeHeader(417);
            auto done = co_await w.finish();
            (void)done;
            meter.answered(417);
            co_return false;
        }
        ex.continuePending = hasBody;
    }
    if (hasBody) {
        ex.body = std::make_shared<InboundBody>(shared_from_this());
        req.body = ex.body;
    } else {
        static const auto empty = std::make_shared<EmptyBody>();
        req.body = empty;
    }

    bool fault = false;
    try {
        if (target.form == RequestTarget::Form::Asterisk && req.method == "OPTIONS")
            co_await answerOptions(w, req);
        else
            co_await set_->handler()(w, req);
    } catch (...) {
        fault = true;  // a fault of the handler ends this connection, never the server
    }
    if (ex.body) {
        // A read the handler left running is ended first: from here on only this task
        // reads the socket.
        bool cutShort = co_await ex.body->detach(asio::use_awaitable);
        if (cutShort) ex.mustClose = true;
        ex.body.reset();
    }
    req.body.reset();
    if (fault) co_return false;
    // The rest of the usual reply goes at once, without a coroutine.
    std::optional<core::Status> finished = w.finishNow();
    if (!finished) finished = co_await w.finish();
    meter.answered(w.status());
    if (!*finished || w.closeAfterReply() || ex.mustClose) co_return false;
    // Nothing left to drain (most requests): no coroutine for it.
    if (ex.parser->done()) co_return !ex.bodyBroken;
    co_return co_await drainBody();
}

// "OPTIONS *": answered by the server itself, a small request body read and dropped.
asio::awaitable<void> Connection::answerOptions(ResponseWriter& w, Request& req) {
    std::array<char, 1024> scratch;
    std::size_t total = 0;
    for (;;) {
        auto n = co_await req.body->read(asio::buffer(scratch));
        if (!n || *n == 0) break;
        total += *n;
        if (total > maxOptionsBody) {
            w.header().set("Connection", "close");
            break;
        }
    }
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
}

asio::awaitable<bool> Connection::drainBody() {
    Exchange& ex = *ex_;
    if (ex.bodyBroken || ex.bodyAbandoned) co_return false;
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (!ex.parser->done()) {
        auto n = co_await readBody(asio::buffer(scratch));
        if (!n) co_return false;
        total += *n;
        if (total > maxDrainAfterHandler) co_return false;
    }
    co_return true;
}

bool Connection::canReuseAfterReply() const {
    const Exchange& ex = *ex_;
    if (ex.mustClose || ex.bodyBroken || draining()) return false;
    auto decide = [&ex] {
        if (!ex.parser || ex.parser->done()) return true;
        if (ex.bodyAbandoned || ex.continuePending) return false;
        auto left = ex.parser->contentLengthRemaining();
        return !left || *left < maxDrainAfterHandler;
    };
    if (!ex.body) return decide();
    // While a body read runs elsewhere the parser is its own; the connection then closes.
    bool reusable = false;
    return ex.body->whenIdle([&] { reusable = decide(); }) && reusable;
}

// The interim reply a client that sent "Expect: 100-continue" waits for before its body.
asio::awaitable<void> Connection::sendContinue() {
    Exchange& ex = *ex_;
    if (!ex.writing.tryTake()) {
        ex.mustClose = true;  // the reply is going out already: the body may never come
        co_return;
    }
    if (!ex.replyStarted) {
        static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(line), asTuple);
        (void)n;
        if (ec) ex.mustClose = true;
    }
    ex.writing.release();
}

asio::awaitable<core::Result<std::size_t>> Connection::readBody(asio::mutable_buffer out) {
    Exchange& ex = *ex_;
    if (ex.parser->done() || out.size() == 0) co_return std::size_t{0};
    if (ex.bodyBroken) co_return core::Error("http: request body is broken");
    if (ex.continuePending.exchange(false)) co_await sendContinue();
    for (;;) {
        if (ex.buffer.size() > 0) {
            auto step = ex.parser->putBody({static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size()}, out);
            ex.buffer.consume(step.consumed);
            if (step.produced > 0 || ex.parser->done()) co_return step.produced;
            if (step.failed) {
                ex.bodyBroken = true;
                co_return core::Error(step.error.message());
            }
            if (step.progressed) continue;
        }
        auto [ec, got] = co_await socket_.async_read_some(ex.buffer.prepare(readSize), asTuple);
        if (ec) {
            ex.bodyBroken = true;
            co_return core::Error(ec == asio::error::eof ? std::string(endOfStreamText(true))
                                                         : ioErrorText("read", ec));
        }
        ex.buffer.commit(got);
    }
}

asio::awaitable<core::Status> Connection::writeAll(std::span<const asio::const_buffer> buffers) {
    Exchange& ex = *ex_;
    ex.replyStarted = true;
    if (!ex.writing.tryTake()) co_await ex.writing.take(asio::use_awaitable);
    // What the socket takes now is sent without an operation; most replies go whole.
    error_code ec;
    const std::size_t sent = sendNow(socket_, buffers, ec);
    if (!ec && sent < asio::buffer_size(buffers)) {
        const std::vector<asio::const_buffer> rest = bytesAfter(buffers, sent);
        auto [wec, n] = co_await asio::async_write(socket_, rest, asTuple);
        (void)n;
        ec = wec;
    }
    ex.writing.release();
    if (ec) co_return core::Error(ioErrorText("write", ec));
    co_return core::Status();
}

std::size_t Connection::writeNow(std::span<const asio::const_buffer> buffers, core::Status& failed) {
    Exchange& ex = *ex_;
    ex.replyStarted = true;
    if (!ex.writing.tryTake()) return 0;  // the "100 Continue" line is going out
    error_code ec;
    const std::size_t sent = sendNow(socket_, buffers, ec);
    ex.writing.release();
    if (ec) failed = core::Error(ioErrorText("write", ec));
    return sent;
}

// Closes the connection. With `linger`, input that may still arrive is read and dropped
// for a moment first, so that closing does not reset the connection under the reply.
asio::awaitable<void> Connection::closeSocket(bool linger) {
    error_code ignored;
    if (linger && socket_.is_open()) {
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        // The lingering close's timer may fire on another thread (connections have no
        // strand): it only shuts the descriptor's read side, which ends the read below, and
        // never once the drain is over, before the socket is closed.
        Deadline lingering(socket_.get_executor(), lingerTime,
                           [fd = socket_.native_handle()] { ::shutdown(fd, SHUT_RD); });
        std::array<char, 4096> scratch;
        std::size_t total = 0;
        while (total < maxDrainAfterHandler) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asTuple);
            if (ec) break;
            total += n;
        }
    }
    closeNow();
}

void Connection::closeNow() {
    set_->remove(entry_);
    error_code ignored;
    socket_.close(ignored);
}

// An idle connection waits for the next request's first bytes in its small array, with
// a plain completion handler: no buffer, no coroutine frame.
void Connection::awaitRequest(std::shared_ptr<Connection> self) {
    Connection& c = *self;
    c.socket_.async_read_some(
        asio::buffer(c.idleBytes_),
        asio::bind_allocator(ExactAllocator<void>(), [self = std::move(self)](error_code ec, std::size_t n) mutable {
            requestArrived(std::move(self), ec, n);
        }));
}

void Connection::requestArrived(std::shared_ptr<Connection> self, error_code ec, std::size_t n) {
    Connection& c = *self;
    // Marked busy before the drain flag is read: a drain that starts meanwhile either sees
    // the mark and leaves the request to finish, or is seen here.
    c.entry_.busy.store(true);
    if (ec || c.stopped() || c.draining()) {
        c.closeNow();  // the client went away, or the server dropped the connection
        return;
    }
    try {
        c.ex_ = Exchange::take();
        auto space = c.ex_->buffer.prepare(idleReadSize + readSize);
        std::memcpy(space.data(), c.idleBytes_.data(), n);
        c.ex_->buffer.commit(n);
        auto executor = c.socket_.get_executor();
        asio::awaitable<void> serving = serve(self);
        asio::co_spawn(executor, std::move(serving), asio::detached);
    } catch (const std::bad_alloc&) {
        c.closeNow();  // memory exhausted: drop this connection only
    }
}

// Serves requests for as long as they arrive back to back (pipelined bytes already
// buffered are served at once), then leaves the connection idle or closes it.
asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
    Connection& c = *self;
    // The server closing a live connection lingers; a client that closed needs nothing more.
    bool linger = true;
    for (;;) {
        Exchange& ex = *c.ex_;
        Request req;
        ex.parser.emplace(req);
        // A head that came whole with the bytes read so far (most do) needs no operation.
        HeadProgress progress = c.parseBuffered();
        HeadResult head = HeadResult::Complete;
        if (!progress.complete) head = co_await c.readHead(req, std::move(progress));
        if (head != HeadResult::Complete) {
            linger = head == HeadResult::Refused;
            break;
        }
        if (c.stopped()) {  // the server is stopping: no further request is served
            linger = false;
            break;
        }
        bool again = false;
        try {
            again = co_await c.serveRequest(req);
        } catch (...) {
            again = false;  // e.g. memory exhausted: drop this connection only
        }
        if (!again || c.draining()) break;
        ex.replyStarted = false;
        ex.parser.reset();
        if (ex.buffer.size() == 0) {
            // Marked idle before the drain flag is read again: a drain that starts meanwhile
            // either closes this connection as idle or is seen here.
            c.entry_.busy.store(false);
            if (c.draining()) break;
            Exchange::give(std::move(c.ex_));
            awaitRequest(std::move(self));  // from here on another thread may serve it
            co_return;
        }
        if (ex.buffer.capacity() > keptBufferCapacity && ex.buffer.size() < keptBufferCapacity)
            ex.buffer.shrink_to_fit();
        if (ex.head.capacity() > keptBufferCapacity) ex.head.shrink_to_fit();
    }
    co_await c.closeSocket(linger && !c.stopped());
}

void Connection::start(std::shared_ptr<Connection> self) {
    if (!self->set_->add(self->entry_)) return;  // the socket closes with the connection
    error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    self->socket_.native_non_blocking(true, ignored);
    awaitRequest(std::move(self));
}

void startConnection(tcp::socket socket, std::shared_ptr<ConnectionSet> set) {
    Connection::start(std::make_shared<Connection>(std::move(socket), std::move(set)));
}

}  // namespace pf::http::server
