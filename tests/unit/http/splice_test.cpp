#include "http/splice.hpp"
#include "support/tcp_pair.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using pf::http::spliceBetween;
using pf::http::SpliceOutcome;
using pf::http::SplicePipe;

namespace {

// Source -> [upstream.near | upstream.far] -> splice -> [client.near | client.far] -> sink.
struct Relay {
    asio::io_context io;
    pf::test::TcpPair upstream{io}, client{io};

    // The service's sockets are non-blocking; these, connected synchronously, are made so.
    SpliceOutcome run(std::uint64_t count) {
        upstream.far.native_non_blocking(true);
        client.near.native_non_blocking(true);
        SpliceOutcome outcome;
        bool done = false;
        asio::co_spawn(io, spliceBetween(upstream.far, client.near, count), [&](std::exception_ptr e, SpliceOutcome o) {
            if (e) std::rethrow_exception(e);
            outcome = o;
            done = true;
        });
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(done) << "the transfer did not end";
        return outcome;
    }

    // Every byte the client end holds until its peer closes it, or `n` of them.
    std::string received(std::size_t n) {
        std::string out(n, '\0');
        boost::system::error_code ec;
        std::size_t got = asio::read(client.far, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Exactly the count moves, in order, and what follows it on the source stays there for
// the next reader (the next response on a kept-alive connection).
TEST(Splice, MovesExactlyTheCountAndLeavesWhatFollows) {
    Relay r;
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    const std::string next = "HTTP/1.1 200 OK\r\n";
    std::thread writer([&] { asio::write(r.upstream.near, asio::buffer(body + next)); });
    SpliceOutcome o = r.run(body.size());
    writer.join();
    EXPECT_FALSE(o.readError);
    EXPECT_FALSE(o.writeError);
    EXPECT_EQ(o.read, body.size());
    EXPECT_EQ(o.written, body.size());
    EXPECT_EQ(r.received(body.size()), body);
    std::string rest(next.size(), '\0');
    r.upstream.far.native_non_blocking(false);
    asio::read(r.upstream.far, asio::buffer(rest));
    EXPECT_EQ(rest, next);
}

// A source that ends early: what it sent is delivered, then the end is reported.
TEST(Splice, EarlyEndOfTheSourceDeliversWhatCameFirst) {
    Relay r;
    const std::string sent = pattern(100000);
    asio::write(r.upstream.near, asio::buffer(sent));
    r.upstream.near.close();
    SpliceOutcome o = r.run(1 << 20);
    EXPECT_EQ(o.readError, asio::error::eof);
    EXPECT_FALSE(o.writeError);
    EXPECT_EQ(o.read, sent.size());
    EXPECT_EQ(o.written, sent.size());
    r.client.near.close();
    EXPECT_EQ(r.received(sent.size() + 1), sent);
}

// A destination that went away fails the transfer with a write error, whether it reset
// the connection or closed it (a write after its close raises SIGPIPE, which must not end
// the process); the bytes counted as written are at most those read.
TEST(Splice, ClosedDestinationIsAWriteError) {
    for (bool reset : {true, false}) {
        Relay r;
        if (reset) r.client.far.set_option(asio::socket_base::linger(true, 0));
        r.client.far.close();
        const std::string sent = pattern(1 << 20);
        std::thread writer([&] {
            boost::system::error_code ec;
            asio::write(r.upstream.near, asio::buffer(sent), ec);
        });
        SpliceOutcome o = r.run(sent.size());
        r.upstream.far.close();  // unread bytes: a reset, which ends the writer's wait
        writer.join();
        EXPECT_TRUE(o.writeError) << (reset ? "reset" : "closed");
        EXPECT_LE(o.written, o.read);
    }
}

// Spare pipes are reused only when empty; one that may hold bytes of a failed transfer is
// closed.
TEST(SplicePipe, OnlyEmptyPipesAreKept) {
    auto first = SplicePipe::take();
    ASSERT_TRUE(first);
    const int readFd = first->readEnd(), writeFd = first->writeEnd();
    SplicePipe::give(std::move(first));
    auto again = SplicePipe::take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->readEnd(), readFd);
    EXPECT_EQ(again->writeEnd(), writeFd);

    again->held = 1;
    SplicePipe::give(std::move(again));
    EXPECT_FALSE(isOpen(readFd));
    EXPECT_FALSE(isOpen(writeFd));
}
