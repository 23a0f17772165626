/*
 * Runs a real server over loopback and talks to it through plain blocking sockets, writing the
 * request bytes by hand so that pipelined, broken and cut-off input can be sent. RunningServer
 * owns the server and its threads; readReply() takes one reply at a time from the stream, while
 * readToClose() suits replies that end with the connection. Handlers run on the server's threads,
 * so tests follow their progress through promises and atomics. Client reads and waits on futures
 * have time limits, which turns a silent server into a failed test.
 */
#include "http/server/server.hpp"
#include "http/awaitable.hpp"
#include "http/server/connection.hpp"
#include "http/server/request_parser.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

using namespace pf::http::server;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using pf::http::asTuple;

namespace {

// A server on a system-chosen port, run by two threads, closed and joined at the end.
class RunningServer {
public:
    // Listening happens in the coroutine, so a failure to listen comes out through result_, not
    // from here. The threads start last, when the members they use exist.
    explicit RunningServer(Handler h, std::string address = ":0")
        : work_(asio::make_work_guard(io_)), server_(io_.get_executor(), std::move(address), std::move(h)) {
        asio::co_spawn(io_, server_.listenAndServe(),
                       [this](std::exception_ptr, pf::core::Status s) { result_.set_value(std::move(s)); });
        for (int i = 0; i < 2; ++i) {
            // Each thread takes over its promise and fulfils it when io_.run() returns, which is
            // what drain() waits for. The futures were fetched by the member initialisers, before
            // the promises are moved from here.
            threads_.emplace_back(
                [this, done = std::make_shared<std::promise<void>>(std::move(ran_[static_cast<std::size_t>(i)]))] {
                    io_.run();
                    done->set_value();
                });
        }
    }
    // Stopping the context drops what is still queued, so the joins return even if a handler is
    // waiting on a timer. The threads must be gone before the members they use are destroyed.
    ~RunningServer() {
        if (!closed_) (void)server_.close();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    // Waits (bounded) until the server listens; returns its port.
    std::uint16_t port() {
        // Up to 1000 waits of 10 ms. The wait is on the listener's result, so a failed listen ends
        // the loop early and does not cost the full 10 s.
        for (int i = 0; i < 1000 && server_.localPort() == 0; ++i) {
            if (result_future_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
        }
        return server_.localPort();
    }
    pf::core::Status close() {
        closed_ = true;
        return server_.close();
    }
    // After close(): lets the threads run out of work, so that everything the server still
    // had to do has been done; false when that takes over 10 s.
    bool drain() {
        // The guard keeps run() from returning when idle. Without a close() before this, the
        // pending accept would do the same and the wait would time out.
        work_.reset();
        for (auto& f : ranFutures_)
            if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
        return true;
    }
    // The listener's result, waited for at most 10 s.
    std::optional<pf::core::Status> result() {
        if (result_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
        // A future gives its value once: after this, result() may not be called again, nor port(),
        // which may wait on the same future.
        return result_future_.get();
    }

private:
    // First member, so destroyed last: the guard and the server refer to it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Server server_;
    std::promise<pf::core::Status> result_;
    std::future<pf::core::Status> result_future_ = result_.get_future();
    std::array<std::promise<void>, 2> ran_;
    std::array<std::future<void>, 2> ranFutures_{ran_[0].get_future(), ran_[1].get_future()};
    std::vector<std::thread> threads_;
    bool closed_ = false;
};

// A blocking client socket whose reads give up after 10 s.
tcp::socket connectTo(asio::io_context& io, std::uint16_t port) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// One read of at most `n` bytes, given up after the socket's 10 s receive timeout
// (Asio's own reads would wait on past it). Zero at the end, on an error or a timeout.
std::size_t recvSome(tcp::socket& s, char* buf, std::size_t n) {
    ssize_t r = ::recv(s.native_handle(), buf, n, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

// What arrives until the server ends the connection; a marker is appended when it has not
// ended it within 10 s.
std::string readToClose(tcp::socket& s) {
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (r > 0) {
            all.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        // A timeout shows as EAGAIN. The marker makes a comparison fail even when the expected
        // bytes came but the server left the connection open. An orderly end and a reset both just
        // return what was read.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) all += "<still open after 10 s>";
        return all;
    }
}

struct ClientReply {
    int status = 0;
    std::string body;
    bhttp::fields fields;
};

// Reads one reply; `pending` keeps bytes that arrived beyond it.
ClientReply readReply(tcp::socket& s, std::string& pending) {
    bhttp::response_parser<bhttp::string_body> p;
    // Lets one put() go through head and body together; otherwise it would stop after the head.
    p.eager(true);
    boost::system::error_code ec;
    for (;;) {
        if (!pending.empty()) {
            std::size_t used = p.put(asio::buffer(pending), ec);
            // What is left belongs to the next reply and stays for the next call, so a test must
            // pass the same string for one connection throughout.
            pending.erase(0, used);
            if (p.is_done()) break;
            // need_more means an incomplete head: its bytes stay in pending, and the next put()
            // sees them together with the new ones.
            if (ec && ec != bhttp::error::need_more) return {};
        }
        char buf[4096];
        std::size_t n = recvSome(s, buf, sizeof buf);
        if (n == 0) {
            // The end of the stream completes a body framed by the close, and is a failure for one
            // with a length or chunks still owed.
            p.put_eof(ec);
            if (!p.is_done()) return {};
            break;
        }
        pending.append(buf, n);
    }
    auto res = p.release();
    return {static_cast<int>(res.result_int()), res.body(), res.base()};
}

// Echoes the request: method, target, host, the field names it saw, and the body.
Handler echo() {
    return [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        std::string body = req.method + " " + req.target + " host=" + req.host + " fields=";
        for (const auto& f : req.headers) (body += f.name) += ",";
        body += " body=";
        // Smaller than some of the test bodies, so that reading takes several rounds: the 11 bytes
        // of hello world need at least two.
        char buf[7];
        for (;;) {
            auto n = co_await req.body->read(asio::buffer(buf));
            if (!n) {
                // Puts the failure into the reply, where the comparison in the test will show it.
                body += "<" + n.error().message() + ">";
                break;
            }
            if (*n == 0) break;
            body.append(buf, *n);
        }
        w.header().set("Content-Type", "text/plain");
        auto written = co_await w.write(body);
        (void)written;
    };
}

}  // namespace

TEST(Server, PipelinedRequestsAreAnsweredInOrderWithTheirBodies) {
    RunningServer srv(echo());
    asio::io_context io;
    auto s = connectTo(io, srv.port());
    // One write, so the server has to find the end of each request by its framing. Chunks of 5 and
    // 3 bytes join to chunked!, and the host in a full URL takes precedence over the Host field.
    asio::write(
        s, asio::buffer(std::string(
               "POST /a HTTP/1.1\r\nhost: h1\r\nx-forwarded-proto: http\r\ncontent-length: 11\r\n\r\nhello world"
               "POST /b HTTP/1.1\r\nHost: h2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n3\r\ned!\r\n0\r\n\r\n"
               "GET http://other:81/c?q HTTP/1.1\r\nHost: ignored\r\n\r\n"
               "PUT /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz")));
    std::string buffer;
    auto r1 = readReply(s, buffer);
    // Names come back in canonical case, and Host is not in the list but in req.host.
    EXPECT_EQ(r1.body, "POST /a host=h1 fields=X-Forwarded-Proto,Content-Length, body=hello world");
    auto r2 = readReply(s, buffer);
    EXPECT_EQ(r2.body, "POST /b host=h2 fields=Transfer-Encoding, body=chunked!");
    auto r3 = readReply(s, buffer);
    EXPECT_EQ(r3.body, "GET http://other:81/c?q host=other:81 fields= body=");
    auto r4 = readReply(s, buffer);
    EXPECT_EQ(r4.status, 200);
}

TEST(Server, UnreadBodiesAreDrainedOrEndTheConnection) {
    Handler ignoreBody = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        auto r = co_await w.write("ok");
        (void)r;
    };
    RunningServer srv(ignoreBody);
    asio::io_context io;
    auto s = connectTo(io, srv.port());
    std::string buffer;
    // Left in the stream, the unread 12345 would be taken for the start of the next request line,
    // and the second reply would be an error.
    asio::write(s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n12345"
                                            "GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_EQ(readReply(s, buffer).body, "ok");
    EXPECT_EQ(readReply(s, buffer).body, "ok");

    // Too much left to drain: the reply says so and the connection ends.
    std::string big = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'x');
    asio::write(s, asio::buffer(big));
    auto r = readReply(s, buffer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.fields["Connection"], "close");
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
    RunningServer srv(echo());
    asio::io_context io;
    auto s = connectTo(io, srv.port());
    asio::write(
        s,
        asio::buffer(std::string("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")));
    // 25 is the exact length of the interim reply. The body is not sent before it arrives, so a
    // server that waited for the body first would run into the receive timeout.
    std::string interim(25, '\0');
    EXPECT_EQ(recvSome(s, interim.data(), interim.size()), interim.size());
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(s, asio::buffer(std::string("ok")));
    std::string buffer;
    EXPECT_EQ(readReply(s, buffer).body, "POST /e host=h fields=Content-Length, body=ok");

    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n")));
    auto r = readReply(s, buffer);
    EXPECT_EQ(r.status, 417);
    EXPECT_EQ(r.fields["Connection"], "close");
}

TEST(Server, RefusesBadHeadsWithTheirOwnReplies) {
    RunningServer srv(echo());
    auto port = srv.port();
    // These refusals carry no Date and no Content-Length; their body ends with the connection,
    // which is why they are read with readToClose().
    const std::string errorHead = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::string limitHead = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The limit covers the whole head: the fixed start, the filler and the 4 bytes of the two
    // closing line ends. One x more must bring 431; this many must be served.
    const std::size_t atLimit = maxRequestHead - limitHead.size() - 4;
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request: missing required Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request: too many Host headers"},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request: malformed Host header"},
        {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request"},
        {"GET / HTTP/1.1\r\nBad Field: x\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request"},
        {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + errorHead + "400 Bad Request"},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported" + errorHead +
                                                  "505 HTTP Version Not Supported: unsupported protocol version"},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented" + errorHead + "Unsupported transfer encoding"},
        {limitHead + std::string(atLimit + 1, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large" + errorHead + "431 Request Header Fields Too Large"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto s = connectTo(io, port);
        asio::write(s, asio::buffer(c.request));
        EXPECT_EQ(readToClose(s), c.reply) << c.request.substr(0, 60);
    }
    // A head of exactly the limit is served; HTTP/1.0 needs no Host.
    for (const std::string& ok :
         {limitHead + std::string(atLimit, 'x') + "\r\n\r\n", std::string("GET /ten HTTP/1.0\r\n\r\n")}) {
        auto s = connectTo(io, port);
        asio::write(s, asio::buffer(ok));
        std::string buffer;
        EXPECT_EQ(readReply(s, buffer).status, 200) << ok.substr(0, 40);
    }
}

TEST(Server, AfterARefusalTheConnectionClosesEvenIfTheClientStaysQuiet) {
    RunningServer srv(echo());
    asio::io_context io;
    auto s = connectTo(io, srv.port());
    asio::write(s, asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
    EXPECT_TRUE(readToClose(s).starts_with("HTTP/1.1 400 Bad Request"));
    // The client keeps its side open. Once the server has closed the socket for good, a
    // byte sent to it is answered with a reset.
    bool reset = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A byte may still be accepted before the full close, so the send is repeated. MSG_NOSIGNAL
    // turns a write to a dead socket into an error, where a SIGPIPE would end the test program.
    while (!reset && std::chrono::steady_clock::now() < deadline) {
        ::send(s.native_handle(), "x", 1, MSG_NOSIGNAL);
        // No events are asked for: poll() reports errors and hang-ups regardless.
        pollfd p{s.native_handle(), 0, 0};
        ::poll(&p, 1, 50);  // bounded wait for the reset
        reset = (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    EXPECT_TRUE(reset);
}

TEST(Server, FaultsAndVanishingClientsEndOnlyTheirConnection) {
    Handler faulty = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        // Thrown before anything was written, so the client sees the connection end without a
        // byte.
        if (req.target == "/fault") throw std::runtime_error("boom");
        char b[4];
        for (;;) {  // a client that vanishes mid-body ends this loop with an error
            auto n = co_await req.body->read(asio::buffer(b));
            if (!n || *n == 0) break;
        }
        auto r = co_await w.write("fine");
        (void)r;
    };
    RunningServer srv(faulty);
    asio::io_context io;
    auto s = connectTo(io, srv.port());
    asio::write(s, asio::buffer(std::string("GET /fault HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_EQ(readToClose(s), "");
    // Cut at three depths: 3 of 10 body bytes, 2 bytes into a chunk of 5, and within a field name.
    // The new connection below shows that the server outlives them.
    for (std::string cut : {"POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
                            "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
                            "GET /half-a-head HTTP/1.1\r\nHost: h\r\nX-"}) {
        auto gone = connectTo(io, srv.port());
        asio::write(gone, asio::buffer(cut));
        gone.close();
    }
    auto t = connectTo(io, srv.port());
    asio::write(t, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    std::string buffer;
    EXPECT_EQ(readReply(t, buffer).body, "fine");
}

TEST(Server, CloseDropsIdleAndBusyConnectionsAtOnce) {
    std::promise<void> started;
    Handler stuck = [&started](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        if (req.target != "/stuck") {
            auto r = co_await w.write("served");
            (void)r;
            co_return;
        }
        // An hour is far beyond the client's 10 s limit, so if the busy connection ends in time,
        // close() has cut the handler off and not waited for it.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        // A promise can be set once, so the test may send just one /stuck request.
        started.set_value();
        co_await never.async_wait(asTuple);
    };
    RunningServer srv(stuck);
    auto port = srv.port();
    asio::io_context io;
    auto idle = connectTo(io, port);
    // Idle again after a reply: the connection keeps nothing but a pending read.
    auto servedOnce = connectTo(io, port);
    asio::write(servedOnce, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    std::string pending;
    EXPECT_EQ(readReply(servedOnce, pending).body, "served");
    auto busy = connectTo(io, port);
    asio::write(busy, asio::buffer(std::string("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n")));
    // Closing before the handler runs would test one more idle connection and not a busy one.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(srv.close());
    EXPECT_EQ(readToClose(busy), "");
    EXPECT_EQ(readToClose(idle), "");
    EXPECT_EQ(readToClose(servedOnce), "");
    auto result = srv.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);  // closed, not failed
    boost::system::error_code ec;
    tcp::socket late(io);
    late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec);
}

// A handler may leave a read of the body running in a task of its own (the upstream client
// probes the body that way): the connection ends that read before it goes on, then closes.
TEST(Server, ABodyReadLeftRunningIsEndedBeforeTheConnectionGoesOn) {
    // Shared, because the detached task can outlast the handler that started it.
    auto ended = std::make_shared<std::promise<bool>>();
    Handler h = [ended](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        auto body = req.body;
        // The executor is fetched on its own: g++ 12 destroys a lambda's captures twice when
        // the lambda is a temporary in a full expression that also holds a co_await.
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [body, ended]() -> asio::awaitable<void> {
                char b[8];
                auto first = co_await body->read(asio::buffer(b));
                auto second = co_await body->read(asio::buffer(b));  // refused: the request is over
                ended->set_value(!first && !second);
            },
            asio::detached);
        w.header().set("Content-Type", "text/plain");
        // The reply is written while the first read is still waiting, since the client does not
        // send its 5 bytes.
        auto r = co_await w.write("replied");
        (void)r;
    };
    RunningServer srv(h);
    asio::io_context io;
    auto c = connectTo(io, srv.port());
    // The body never comes.
    asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n")));
    std::string all = readToClose(c);
    EXPECT_NE(all.find("\r\n\r\nreplied"), std::string::npos) << all;
    EXPECT_EQ(all.find("<still open"), std::string::npos) << all;
    auto result = ended->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

// A request already in the connection's buffer when the stop begins is never served,
// although the reply before it went out whole.
TEST(Server, NoRequestIsServedOnceTheStopBegins) {
    std::promise<void> replied;
    std::atomic<bool> stopping = false;
    std::atomic<int> served = 0;
    Handler h = [&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        if (req.target != "/first") {
            ++served;
            co_return;
        }
        w.header().set("Content-Length", "2");
        // With length and type set, flush() can send at once. Without a type the two bytes would
        // wait for a sample of 512, and the promise would announce a reply that had not gone out.
        w.header().set("Content-Type", "text/plain");
        auto r = co_await w.write("ok");
        auto f = co_await w.flush();
        EXPECT_TRUE(r && f);
        replied.set_value();
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && !stopping; ++i) {  // returns once the stop has begun
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(asTuple);
        }
    };
    RunningServer srv(h);
    asio::io_context io;
    auto c = connectTo(io, srv.port());
    // Both requests go in one write, so that the second is already at hand when the first handler
    // returns.
    asio::write(c, asio::buffer(std::string("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
                                            "GET /second HTTP/1.1\r\nHost: h\r\n\r\n")));
    ASSERT_EQ(replied.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(srv.close());
    // Set after close(), so that the handler returns, and the connection could turn to /second,
    // with the stop already under way.
    stopping = true;
    // Without this the count could be read before the server had its chance to serve the second
    // request, and 0 would prove nothing.
    ASSERT_TRUE(srv.drain());
    EXPECT_EQ(served.load(), 0);
}

TEST(Server, ListenFailuresAreReported) {
    RunningServer first(echo());
    auto port = first.port();
    ASSERT_NE(port, 0);
    struct Case {
        std::string address;
        std::string error;
    };
    // Blanks are not trimmed: the port with a trailing space is looked up as a service name, space
    // included. 65536 is one past the largest port. The port in the first row is held by the
    // server above.
    const Case cases[] = {
        {":" + std::to_string(port), "listen tcp :" + std::to_string(port) + ": bind: Address already in use"},
        {":8080 ", "listen tcp :8080 : lookup tcp/8080 : unknown port"},
        {":no-such-service", "listen tcp :no-such-service: lookup tcp/no-such-service: unknown port"},
        {":65536", "listen tcp :65536: invalid port \"65536\""},
        {":127.0.0.1:80", "listen tcp :127.0.0.1:80: address :127.0.0.1:80: too many colons in address"},
    };
    for (const auto& c : cases) {
        RunningServer second(echo(), c.address);
        auto result = second.result();
        ASSERT_TRUE(result.has_value()) << c.address;
        ASSERT_FALSE(*result) << c.address;
        EXPECT_EQ(result->error().message(), c.error);
    }
    // A service name resolves too, here to its well-known number.
    auto http = resolveListenPort("http");
    ASSERT_TRUE(http);
    EXPECT_EQ(*http, 80);
}
