// The proxy dialers against a scripted fake proxy on loopback: what goes on the wire,
// what the proxy's answers turn into, and that a CONNECT tunnel hands the bytes after the
// reply head on to the TLS handshake.
#include "http/client/proxy_dialers.hpp"
#include "http/awaitable.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using pf::core::Status;
using pf::http::asTuple;
using pf::http::Stream;
using pf::http::StreamOf;
using pf::http::withReadAhead;
using namespace pf::http::client;
using namespace std::chrono_literals;

namespace {

// One round of the fake proxy: read a fixed number of bytes, or up to a marker, then
// write the reply, then hang up when asked to.
struct Step {
    std::size_t read = 0;
    std::string until;
    std::string reply;
    bool hangUp = false;
};

struct Outcome {
    bool finished = false;
    Status status;
    bool streamOpen = false;  // right after the call returned
    std::string received;     // every byte the proxy got
    std::string after;        // what the client read after the call (see readAfter)
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

awaitable<void> serve(tcp::acceptor& acc, std::vector<Step> script, Outcome& out) {
    auto [aec, sock] = co_await acc.async_accept(asTuple);
    if (aec) co_return;
    for (const auto& st : script) {
        if (st.read > 0) {
            std::string buf(st.read, '\0');
            auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf), asTuple);
            out.received.append(buf, 0, n);
            if (ec) co_return;
        } else if (!st.until.empty()) {
            auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(out.received), st.until, asTuple);
            if (ec) co_return;
        }
        if (!st.reply.empty()) co_await asio::async_write(sock, asio::buffer(st.reply), asTuple);
        if (st.hangUp) co_return;
    }
    // Hold the connection until the client lets go of it.
    std::string rest(64, '\0');
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(rest), asTuple);
        if (ec) co_return;
        out.received.append(rest, 0, n);
    }
}

// A dialer step: on success, the bytes it read past the proxy's reply (none for SOCKS5).
using Call = std::function<awaitable<pf::core::Result<std::string>>(Stream&)>;

// Runs `call` on a fresh connection to a fake proxy that follows `script`; afterwards,
// when the call succeeded, reads `readAfter` bytes from the stream that the next layer
// would get: the connection behind the bytes the call returned. Bounded: the whole
// exchange must end within 10 s.
Outcome runAgainst(std::vector<Step> script, Call call, std::size_t readAfter = 0) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    Outcome out;
    asio::co_spawn(io, serve(acc, std::move(script), out), asio::detached);
    auto client = [&]() -> awaitable<void> {
        auto socket = std::make_unique<StreamOf<tcp::socket>>(tcp::socket(io));
        tcp::socket& raw = socket->inner();
        co_await raw.async_connect(acc.local_endpoint(), use_awaitable);
        awaitable<pf::core::Result<std::string>> op = call(*socket);
        pf::core::Result<std::string> got = co_await std::move(op);
        out.streamOpen = raw.is_open();
        if (!got) out.status = got.error();
        std::unique_ptr<Stream> s = std::move(socket);
        if (got) s = withReadAhead(std::move(s), std::move(*got));
        if (got && readAfter > 0) {
            out.after.resize(readAfter);
            auto [ec, n] = co_await asio::async_read(*s, asio::buffer(out.after), asTuple);
            out.after.resize(n);
        }
        s->close();
        out.finished = true;
    };
    asio::co_spawn(io, client(), asio::detached);
    io.run_for(10s);
    return out;
}

// A SOCKS5 handshake as a dialer step: it reads nothing past the proxy's replies.
awaitable<pf::core::Result<std::string>> noReadAhead(awaitable<Status> op) {
    Status st = co_await std::move(op);
    if (!st) co_return st.error();
    co_return std::string();
}

std::string errorText(const Status& st) { return st ? "(success)" : st.error().message(); }

// ---- SOCKS5 ----

const std::string kGreetNoAuth = bytes({5, 1, 0});
const std::string kGreetWithAuth = bytes({5, 2, 0, 2});
const std::string kReplyOkV4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});
const std::string kRequestExampleCom = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x01, 0xBB});

struct SocksCase {
    const char* name;
    std::string host;
    std::optional<ProxyCredentials> creds;
    std::vector<Step> script;
    std::string wantSent;   // every byte the proxy must have received
    std::string wantError;  // empty: success
};

TEST(Socks5Connect, HandshakeAndFailures) {
    const std::string prefix = "socks connect tcp 127.0.0.1:1080->example.com:443: ";
    ProxyCredentials creds{"user", "pa:ss"};
    const std::string auth = bytes({1, 4}) + "user" + bytes({5}) + "pa:ss";
    const std::vector<SocksCase> cases = {
        {"no credentials, target by name",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5, 0})}, {sizeof("example.com") + 6, "", kReplyOkV4}},
         kGreetNoAuth + kRequestExampleCom,
         ""},
        {"credentials, proxy asks for them, bound address by name",
         "example.com",
         creds,
         {{4, "", bytes({5, 2})},
          {auth.size(), "", bytes({1, 0})},
          {kRequestExampleCom.size(), "", bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80})}},
         kGreetWithAuth + auth + kRequestExampleCom,
         ""},
        {"credentials offered, proxy needs none",
         "example.com",
         creds,
         {{4, "", bytes({5, 0})}, {kRequestExampleCom.size(), "", kReplyOkV4}},
         kGreetWithAuth + kRequestExampleCom,
         ""},
        {"IPv4 literal",
         "10.1.2.3",
         std::nullopt,
         {{3, "", bytes({5, 0})}, {10, "", kReplyOkV4}},
         kGreetNoAuth + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}),
         ""},
        {"IPv6 literal in brackets",
         "[::1]",
         std::nullopt,
         {{3, "", bytes({5, 0})}, {22, "", kReplyOkV4}},
         kGreetNoAuth + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}),
         ""},
        {"authentication refused",
         "example.com",
         creds,
         {{4, "", bytes({5, 2})}, {auth.size(), "", bytes({1, 1})}},
         kGreetWithAuth + auth,
         prefix + "username/password authentication failed"},
        {"no acceptable method",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5, 0xFF})}},
         kGreetNoAuth,
         prefix + "no acceptable authentication methods"},
        {"asks for a password nobody offered",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5, 2})}},
         kGreetNoAuth,
         prefix + "unsupported authentication method 2"},
        {"general failure",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5, 0})}, {kRequestExampleCom.size(), "", bytes({5, 1, 0, 1})}},
         kGreetNoAuth + kRequestExampleCom,
         prefix + "unknown error general SOCKS server failure"},
        {"target refused",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5, 0})}, {kRequestExampleCom.size(), "", bytes({5, 5, 0, 1})}},
         kGreetNoAuth + kRequestExampleCom,
         prefix + "unknown error connection refused"},
        {"not a SOCKS5 server",
         "example.com",
         std::nullopt,
         {{3, "", "HTTP/1.1 400"}},
         kGreetNoAuth,
         prefix + "unexpected protocol version 72"},
        {"proxy hangs up",
         "example.com",
         std::nullopt,
         {{3, "", bytes({5}), true}},
         kGreetNoAuth,
         prefix + "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = runAgainst(
            c.script, [&](Stream& s) { return noReadAhead(socks5Connect(s, c.host, 443, c.creds, "127.0.0.1:1080")); });
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(out.received, c.wantSent);
        if (c.wantError.empty()) {
            EXPECT_TRUE(out.status) << errorText(out.status);
        } else if (c.host == "example.com") {
            EXPECT_EQ(errorText(out.status), c.wantError);
            // The reason alone is kept as the cause.
            ASSERT_EQ(out.status.error().causes().size(), 1u);
            EXPECT_EQ(out.status.error().causes()[0].message(), c.wantError.substr(prefix.size()));
        }
    }
}

TEST(Socks5Connect, ErrorNamesTargetWithBracketsAndRefusesOverlongNames) {
    auto out = runAgainst({{3, "", bytes({5, 0xFF})}}, [](Stream& s) {
        return noReadAhead(socks5Connect(s, "::1", 8443, std::nullopt, "[::1]:1080"));
    });
    EXPECT_EQ(errorText(out.status), "socks connect tcp [::1]:1080->[::1]:8443: no acceptable authentication methods");

    std::string longName(256, 'a');
    out = runAgainst({}, [&](Stream& s) { return noReadAhead(socks5Connect(s, longName, 443, std::nullopt)); });
    EXPECT_EQ(errorText(out.status), "socks connect tcp " + longName + ":443: FQDN too long");
    EXPECT_EQ(out.received, "");  // refused before anything was sent
}

// ---- CONNECT ----

const std::string kConnectHead =
    "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: pf-test/1\r\n\r\n";

auto connectTo(std::string host, std::uint16_t port, std::optional<std::string> auth = {},
               std::chrono::steady_clock::duration timeout = 60s) {
    return [=](Stream& s) { return httpConnectTunnel(s, host, port, "pf-test/1", auth, timeout); };
}

TEST(HttpConnectTunnel, SendsExactHead) {
    auto out =
        runAgainst({{0, "\r\n\r\n", "HTTP/1.1 200 Connection established\r\n\r\n"}}, connectTo("example.com", 443));
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.status) << errorText(out.status);
    EXPECT_EQ(out.received, kConnectHead);

    out = runAgainst({{0, "\r\n\r\n", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n"}},
                     connectTo("::1", 8443, "Basic dXNlcjo="));
    EXPECT_TRUE(out.status) << errorText(out.status);
    EXPECT_EQ(out.received,
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: pf-test/1\r\n"
              "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");
}

// The reply head is read in pieces, so the first bytes of the tunnel may come with it in
// one read: they must reach the next layer whole and in order, then what follows them.
TEST(HttpConnectTunnel, BytesSentWithTheReplyBeginTheTunnel) {
    std::string tls = "\x16\x03\x01";
    std::string bulk;
    for (int i = 0; bulk.size() < 100000; ++i) bulk += static_cast<char>(i * 7 + i / 256);
    std::string longHead = "HTTP/1.1 200 OK\r\n";
    while (longHead.size() < 40000) longHead += "Via: 1.1 proxy-with-a-long-name\r\n";
    struct Case {
        const char* name;
        std::string reply, tunnel;
    };
    const std::vector<Case> cases = {
        {"a few bytes", "HTTP/1.1 200 Connection established\r\n\r\n", "EXTRA"},
        {"line feeds alone end the lines", "HTTP/1.0 200 OK\nProxy-Agent: x\n\n", tls},
        {"an empty line and line ends inside the tunnel", "HTTP/1.1 200 OK\r\n\r\n", "\r\n\r\n\nHTTP/1.1 200"},
        {"more than one read of tunnel bytes", "HTTP/1.1 200 OK\r\n\r\n", bulk},
        {"a head longer than one read", longHead + "\r\n", tls + bulk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = runAgainst({{0, "\r\n\r\n", c.reply + c.tunnel}}, connectTo("example.com", 443), c.tunnel.size());
        ASSERT_TRUE(out.finished);
        EXPECT_TRUE(out.status) << errorText(out.status);
        EXPECT_TRUE(out.after == c.tunnel) << out.after.size() << " bytes of " << c.tunnel.size();
    }
}

// A stream that counts the reads made of it.
class CountingStream final : public Stream {
public:
    explicit CountingStream(Stream& inner) : inner_(inner) {}
    executor_type get_executor() override { return inner_.get_executor(); }
    void close() override { inner_.close(); }
    int reads = 0;

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override {
        ++reads;
        inner_.async_read_some(b, std::move(h));
    }
    void writeSome(asio::const_buffer b, IoHandler h) override { inner_.async_write_some(b, std::move(h)); }

private:
    Stream& inner_;
};

// A reply head of 1 MiB of short lines takes reads of many bytes each, not one per byte.
TEST(HttpConnectTunnel, ReadsALargeReplyHeadInPieces) {
    std::string reply = "HTTP/1.1 200 OK\r\n";
    while (reply.size() < (1u << 20)) reply += "X-A: b\r\n";
    reply += "\r\n";
    int reads = 0;
    auto out = runAgainst(
        {{0, "\r\n\r\n", reply + "T"}},
        [&](Stream& s) -> awaitable<pf::core::Result<std::string>> {
            CountingStream counted(s);
            const std::optional<std::string> noAuthorization;
            auto op = httpConnectTunnel(counted, "example.com", 443, "pf-test/1", noAuthorization);
            auto got = co_await std::move(op);
            reads = counted.reads;
            co_return got;
        },
        1);
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.status) << errorText(out.status);
    EXPECT_EQ(out.after, "T");
    EXPECT_LT(reads, 2000);
}

TEST(HttpConnectTunnel, RefusalsAndBadRepliesFailAndClose) {
    struct Case {
        std::string reply;
        std::string wantError;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         "Proxy Authentication Required"},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", "Bad Gateway"},
        {"HTTP/1.1 502\r\n\r\n", "unknown status code"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},  // only 200 opens a tunnel
        {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
        {"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x\""},
        {"SPDY/3 200 OK\n\n", "malformed HTTP version \"SPDY/3\""},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
        {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},  // proxy hangs up mid-head
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // A proxy whose reply is incomplete hangs up after it.
        bool hangUp = c.wantError.ends_with("EOF");
        auto out = runAgainst({{0, "\r\n\r\n", c.reply, hangUp}}, connectTo("example.com", 443));
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(errorText(out.status), c.wantError);
        EXPECT_FALSE(out.streamOpen);
    }
}

TEST(HttpConnectTunnel, SilentProxyIsCutOffAtTheDeadline) {
    auto started = std::chrono::steady_clock::now();
    auto out = runAgainst({{0, "\r\n\r\n", ""}}, connectTo("example.com", 443, {}, 300ms));
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(errorText(out.status), "proxy did not answer CONNECT within 300ms");
    EXPECT_FALSE(out.streamOpen);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// A stream that notes when two of its operations are entered at once, or when it is
// closed after the exchange using it has returned.
class WatchedStream final : public Stream {
public:
    explicit WatchedStream(tcp::socket s) : inner_(std::move(s)) {}
    executor_type get_executor() override { return inner_.get_executor(); }
    void close() override {
        Entered e(*this);
        if (returned) ++closedLate;
        inner_.close();
    }
    tcp::socket& socket() { return inner_.inner(); }
    // The exchange has returned: from here on only the owner closes the stream.
    void finish() {
        returned = true;
        Entered e(*this);
        inner_.close();
    }
    static inline std::atomic<int> overlaps{0}, closedLate{0};

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override {
        Entered e(*this);
        inner_.async_read_some(b, std::move(h));
    }
    void writeSome(asio::const_buffer b, IoHandler h) override {
        Entered e(*this);
        inner_.async_write_some(b, std::move(h));
    }

private:
    std::atomic<bool> returned{false};
    // Stays inside for a few microseconds (a busy loop, no sleep) to widen the window in
    // which an operation entered from another thread would be seen.
    struct Entered {
        WatchedStream& s;
        explicit Entered(WatchedStream& w) : s(w) {
            if (s.inside_.fetch_add(1) != 0) ++overlaps;
            for (int i = 0; i < 2000; ++i) s.spin_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Entered() { s.inside_.fetch_sub(1); }
    };
    StreamOf<tcp::socket> inner_;
    std::atomic<int> inside_{0}, spin_{0};
};

// Deadlines that expire around the time the proxy answers, on several I/O threads: the
// deadline's close must never run during another operation on the stream, nor after the
// exchange returned.
TEST(HttpConnectTunnel, DeadlineNeverRacesTheExchange) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto proxy = [&]() -> awaitable<void> {
        for (;;) {
            auto [aec, sock] = co_await acc.async_accept(asTuple);
            if (aec) co_return;
            asio::co_spawn(
                io,
                [s = std::move(sock)]() mutable -> awaitable<void> {
                    std::string in;
                    co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", asTuple);
                    co_await asio::async_write(s, asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19), asTuple);
                    char c;
                    co_await s.async_read_some(asio::buffer(&c, 1), asTuple);  // until the client closes
                },
                asio::detached);
        }
    };
    asio::co_spawn(io, proxy(), asio::detached);

    constexpr int tasks = 40, rounds = 25;
    std::atomic<int> finished{0};
    for (int t = 0; t < tasks; ++t) {
        asio::co_spawn(
            io,
            [&, t]() -> awaitable<void> {
                for (int r = 0; r < rounds; ++r) {
                    auto s = std::make_unique<WatchedStream>(tcp::socket(io));
                    auto [cec] = co_await s->socket().async_connect(acc.local_endpoint(), asTuple);
                    if (cec) break;
                    std::chrono::microseconds timeout((t * rounds + r) % 300);
                    const std::optional<std::string> noAuthorization;  // the call refers to it until it ends
                    auto op = httpConnectTunnel(*s, "example.com", 443, "pf-test/1", noAuthorization, timeout);
                    auto got = co_await std::move(op);
                    (void)got;
                    s->finish();
                    s.reset();
                }
                ++finished;
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(60s); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (finished < tasks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);  // polling a bounded wait
    io.stop();                              // the acceptor closes once the threads have stopped: its loop runs on them
    for (auto& th : threads) th.join();
    EXPECT_EQ(finished.load(), tasks);
    EXPECT_EQ(WatchedStream::overlaps.load(), 0);
    EXPECT_EQ(WatchedStream::closedLate.load(), 0);
}

TEST(HttpConnectTunnel, ControlCharactersNeverReachTheWire) {
    for (auto call :
         {connectTo("evil.com:443 HTTP/1.1\r\nX: y", 443), connectTo("example.com", 443, "Basic x\r\nX-Injected: 1")}) {
        auto out = runAgainst({}, call);
        EXPECT_FALSE(out.status);
        EXPECT_EQ(out.received, "");
    }
}

// ---- Proxy-Authorization value ----

TEST(BasicAuthorization, EncodesUserColonPasswordUnescaped) {
    struct Case {
        std::string user, password, want;
    };
    const std::vector<Case> cases = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", "", "Basic dXNlcjo="},  // an empty password still gets its colon
        {"a:b@c%d", "p@ss:w%rd", "Basic YTpiQGMlZDpwQHNzOnclcmQ="},
        {"j\xC3\xBCrgen", "p\xC3\xA4ssw\xC3\xB6rd", "Basic asO8cmdlbjpww6Rzc3fDtnJk"},
    };
    for (const auto& c : cases) EXPECT_EQ(basicAuthorization(c.user, c.password), c.want) << c.user;
}

}  // namespace
