// The pool's handoff: a request dialing a connection is served by whichever comes first, a
// connection another request releases or its own dial; the other one is not lost.
#include "http/client/pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace pf;
using namespace pf::http;
using namespace pf::http::client;

namespace {

const std::string key = "http://127.0.0.1:80";

class PoolHandoff : public ::testing::Test {
protected:
    // A connection of `key` over a real loopback socket, as a dial would give it.
    std::shared_ptr<Connection> connection() {
        tcp::socket client(io), server(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        peers.push_back(std::move(server));
        auto conn = std::make_shared<Connection>(asio::make_strand(io));
        conn->stream = std::make_unique<StreamOf<tcp::socket>>(std::move(client));
        conn->key = key;
        return conn;
    }

    // Runs the wait of `waiter` to its end (at most 5 s); the outcome is in `got`.
    void wait(const std::shared_ptr<Pool::Waiter>& waiter) {
        got.reset();
        io.restart();
        asio::co_spawn(io, waitFor(waiter), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);  // out of run_one_for, to the test
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    }
    asio::awaitable<void> waitFor(std::shared_ptr<Pool::Waiter> waiter) {
        auto r = co_await pool->wait(waiter);
        got.emplace(std::move(r));
    }

    // Runs `task` to its end (at most 5 s); false when it did not end.
    template <class T>
    bool run(asio::awaitable<T> task, std::optional<T>& out) {
        out.reset();
        io.restart();
        asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
        return out.has_value();
    }

    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<tcp::socket> peers;
    std::shared_ptr<Pool> pool = std::make_shared<Pool>();
    std::optional<core::Result<std::shared_ptr<Connection>>> got;
};

TEST_F(PoolHandoff, DialThatEndsBeforeTheWaitStartsServesIt) {
    auto waiter = pool->enqueue(key);
    auto dialedConn = connection();
    pool->dialed(waiter, dialedConn, {});
    wait(waiter);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), dialedConn);
    EXPECT_FALSE(dialedConn->reused);
    EXPECT_EQ(pool->idleCount(key), 0u);
}

TEST_F(PoolHandoff, ReleasedConnectionGoesToTheWaiterAndTheLateDialToTheIdleList) {
    auto waiter = pool->enqueue(key);
    auto released = connection();
    pool->release(released);
    EXPECT_EQ(pool->idleCount(key), 0u);  // handed over, not kept idle
    wait(waiter);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), released);
    EXPECT_TRUE(released->reused);

    pool->dialed(waiter, connection(), {});
    EXPECT_EQ(pool->idleCount(key), 1u);
}

TEST_F(PoolHandoff, FailedDialReachesTheWaiterOnlyWhenNothingServedIt) {
    auto first = pool->enqueue(key);
    pool->dialed(first, core::Error("dial tcp 127.0.0.1:80: connect: connection refused"), {});
    wait(first);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().message(), "dial tcp 127.0.0.1:80: connect: connection refused");

    auto second = pool->enqueue(key);
    pool->release(connection());
    pool->dialed(second, core::Error("dropped"), {});
    wait(second);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(pool->idleCount(key), 0u);
}

TEST_F(PoolHandoff, FaultOfTheDialIsRaisedInTheWaitingRequest) {
    auto waiter = pool->enqueue(key);
    pool->faulted(waiter, std::make_exception_ptr(std::runtime_error("out of sockets")));
    EXPECT_THROW(wait(waiter), std::runtime_error);
}

TEST_F(PoolHandoff, WaitersAreServedInTheOrderTheyCame) {
    auto a = pool->enqueue(key);
    auto b = pool->enqueue(key);
    auto forA = connection(), forB = connection();
    pool->release(forA);
    pool->release(forB);
    wait(b);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), forB);
    wait(a);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), forA);
}

}  // namespace

namespace {

using std::chrono::milliseconds;

// The pool dials through the waiting request's start, and only when the policy says so:
// the connections due back soon serve a request that comes while they are busy, unless
// they take longer than a dial.
TEST_F(PoolHandoff, KeyDialsOnlyWhenReleasesWillNotServeInTime) {
    const auto t0 = std::chrono::steady_clock::now();
    int starts = 0;
    auto count = [&](const std::shared_ptr<Pool::Waiter>&) { ++starts; };
    auto a = pool->enqueue(key, count, t0);
    EXPECT_EQ(starts, 1);  // a lone request dials at once
    auto b = pool->enqueue(key, count, t0);
    EXPECT_EQ(starts, 2);  // nothing known of the key: each uncovered request dials
    auto connA = connection(), connB = connection();
    pool->dialed(a, connA, milliseconds(5), t0 + milliseconds(5));
    pool->dialed(b, connB, milliseconds(5), t0 + milliseconds(5));
    wait(a);
    wait(b);

    auto c = pool->enqueue(key, {}, t0 + milliseconds(6));
    pool->release(connA, t0 + milliseconds(7));  // held 2 ms: the key learns its hold time
    wait(c);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), connA);

    auto d = pool->enqueue(key, count, t0 + milliseconds(7), io.get_executor());
    EXPECT_EQ(starts, 2);  // both busy connections are due back within a dial
    // They do not come back: once it has waited a dial time, the request dials.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (starts < 3 && std::chrono::steady_clock::now() < deadline) io.run_one_for(milliseconds(100));
    EXPECT_EQ(starts, 3);
    pool->release(connB, std::chrono::steady_clock::now());
    wait(d);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(got->value(), connB);
}

// A request that takes a connection nobody wanted for a while (the first of a crowd after
// a pause) makes the requests behind it wait for the key's busy connections; one taken
// straight after its release does not.
TEST_F(PoolHandoff, CrowdAfterAPauseWaitsForTheConnectionThatSatIdle) {
    struct Case {
        const char* name;
        milliseconds idle;  // how long the connection sat in the idle list
        int dials;          // by a request that comes while it is busy again
    };
    for (const Case& c :
         {Case{"idle for a second", milliseconds(1000), 0}, Case{"idle just now", milliseconds(0), 1}}) {
        SCOPED_TRACE(c.name);
        pool = std::make_shared<Pool>();
        int starts = 0;
        auto count = [&](const std::shared_ptr<Pool::Waiter>&) { ++starts; };
        // The key learns from one request that a dial takes 1 ms and a hold 2 ms.
        const auto t0 = std::chrono::steady_clock::now() - c.idle - milliseconds(3);
        auto first = pool->enqueue(key, count, t0);
        auto conn = connection();
        pool->dialed(first, conn, milliseconds(1), t0 + milliseconds(1));
        wait(first);
        pool->release(conn, t0 + milliseconds(3));
        ASSERT_EQ(pool->idleCount(key), 1u);

        std::optional<std::shared_ptr<Connection>> taken;
        ASSERT_TRUE(run(pool->acquire(key), taken));
        ASSERT_EQ(*taken, conn);
        starts = 0;
        auto next = pool->enqueue(key, count, std::chrono::steady_clock::now());
        EXPECT_EQ(starts, c.dials);
    }
}

// A request that found nothing idle, and a connection released before it joined the queue:
// it is told to take that one, and nothing dials for it.
TEST_F(PoolHandoff, RequestDoesNotQueueBesideAnIdleConnection) {
    int starts = 0;
    auto count = [&](const std::shared_ptr<Pool::Waiter>&) { ++starts; };
    auto conn = connection();
    pool->release(conn);
    EXPECT_EQ(pool->enqueue(key, count), nullptr);
    EXPECT_EQ(starts, 0);
    std::optional<std::shared_ptr<Connection>> taken;
    ASSERT_TRUE(run(pool->acquire(key), taken));
    EXPECT_EQ(*taken, conn);
    EXPECT_NE(pool->enqueue(key, count), nullptr);  // nothing idle now: it waits
}

// A dial whose request another connection served is kept only while the idle bound
// has room.
TEST_F(PoolHandoff, LateDialIsClosedWhenTheIdleListIsFull) {
    auto waiter = pool->enqueue(key);
    pool->release(connection());  // serves the waiter
    for (std::size_t i = 0; i < Pool::maxIdlePerKey; ++i) pool->release(connection());
    auto late = connection();
    auto& latePeer = peers.back();
    pool->dialed(waiter, late, {});
    EXPECT_EQ(pool->idleCount(key), Pool::maxIdlePerKey);
    latePeer.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    latePeer.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // would_block while it is kept open
}

// A socket's idle read is not called off when the connection is taken: it becomes the first
// read of the reply, and whatever the peer does meanwhile (answers, closes) reaches it.
TEST_F(PoolHandoff, IdleReadOfASocketBecomesTheReplyRead) {
    struct Case {
        const char* name;
        std::string sent;  // by the peer after the connection was taken; empty: it closes
        boost::system::error_code ec;
    };
    for (const Case& c : {Case{"reply", "HTTP/1.1 200 OK\r\n", {}}, Case{"close", "", asio::error::eof}}) {
        SCOPED_TRACE(c.name);
        peers.clear();
        pool = std::make_shared<Pool>();
        pool->release(connection());
        auto& peer = peers.back();
        std::optional<std::shared_ptr<Connection>> taken;
        ASSERT_TRUE(run(pool->acquire(key), taken));
        auto conn = *taken;
        ASSERT_TRUE(conn);
        EXPECT_TRUE(conn->parkedForReply);
        EXPECT_TRUE(conn->reused);
        if (c.sent.empty())
            peer.close();
        else
            asio::write(peer, asio::buffer(c.sent));
        std::optional<std::tuple<boost::system::error_code, std::size_t>> read;
        ASSERT_TRUE(run(takeParkedRead(*conn), read));
        conn->buffer.commit(std::get<1>(*read));
        EXPECT_EQ(std::get<0>(*read), c.ec);
        EXPECT_EQ(std::string(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size()), c.sent);
        EXPECT_FALSE(conn->parkedForReply);
    }
}

}  // namespace
