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

TEST_F(PoolHandoff, DialGraceOnlyWhileConnectionsOfTheKeyKeepComingBack) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pool->dialGrace(key, t0), milliseconds(0));  // nothing known

    // Three connections, each dialed in 2 ms, serving requests.
    std::vector<std::shared_ptr<Connection>> busy;
    for (int i = 0; i < 3; ++i) {
        auto waiter = pool->enqueue(key);
        pool->dialed(waiter, connection(), milliseconds(2));
        wait(waiter);
        busy.push_back(got->value());
    }
    EXPECT_EQ(pool->dialGrace(key, t0), milliseconds(0));  // none has come back yet

    pool->release(busy[0], t0);
    pool->release(busy[1], t0 + milliseconds(1));  // one release per millisecond
    auto first = pool->enqueue(key);
    EXPECT_EQ(pool->dialGrace(key, t0 + milliseconds(1)), milliseconds(2));  // about one dial
    EXPECT_EQ(pool->dialGrace(key, t0 + milliseconds(4)), milliseconds(2));
    EXPECT_EQ(pool->dialGrace(key, t0 + milliseconds(5)), milliseconds(0));  // releases stopped
    EXPECT_EQ(pool->dialGrace("http://other:80", t0 + milliseconds(1)), milliseconds(0));

    // A slow dial raises the expected dial time; the wait stays bounded.
    pool->dialed(first, connection(), milliseconds(400));
    EXPECT_EQ(pool->dialGrace(key, t0 + milliseconds(1)), Pool::maxDialGrace);

    // With every connection of the key idle or closed, nothing is coming back.
    wait(first);
    pool->release(got->value(), t0 + milliseconds(2));
    pool->release(busy[2], t0 + milliseconds(2));
    auto second = pool->enqueue(key);
    EXPECT_EQ(pool->dialGrace(key, t0 + milliseconds(2)), milliseconds(0));
}

}  // namespace
