#include "http/stream.hpp"
#include "http/deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <chrono>
#include <memory>

namespace asio = boost::asio;
using asio::ip::tcp;
using pf::http::Stream;
using pf::http::StreamOf;

// A type-erased TCP stream carries bytes both ways and works with Asio's composed
// operations (async_write / async_read), which is what TLS and the parsers build on.
TEST(Stream, ErasedTcpStreamWorksWithComposedOperations) {
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket server(io);
    std::unique_ptr<Stream> client = std::make_unique<StreamOf<tcp::socket>>(tcp::socket(io));
    static_cast<StreamOf<tcp::socket>&>(*client).inner().connect(acc.local_endpoint());
    acc.accept(server);

    std::string got(5, '\0');
    bool done = false;
    asio::async_write(*client, asio::buffer(std::string_view("hello")), [](pf::http::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 5u);
    });
    asio::async_read(server, asio::buffer(got), [&](pf::http::error_code ec, std::size_t) {
        EXPECT_FALSE(ec);
        done = true;
    });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    EXPECT_EQ(got, "hello");

    client->close();
    std::array<char, 1> one;
    pf::http::error_code ec;
    server.read_some(asio::buffer(one), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

// The action runs once when the time runs out, and never once the operation is finished
// or the Deadline is gone, even though the timer's time passes later.
TEST(Deadline, ActsOnlyWhenTheTimeRunsOutFirst) {
    using namespace std::chrono_literals;
    asio::io_context io;
    int late = 0, finished = 0, destroyed = 0;
    pf::http::Deadline expiring(io.get_executor(), 1ms, [&] { ++late; });
    pf::http::Deadline finishing(io.get_executor(), 1ms, [&] { ++finished; });
    finishing.finish();
    {
        pf::http::Deadline gone(io.get_executor(), 1ms, [&] { ++destroyed; });
    }
    // Bounded by the io_context running out of work: every timer above completes.
    asio::steady_timer after(io, 20ms);
    after.async_wait([](pf::http::error_code) {});
    io.run_for(10s);
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(expiring.expired());
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(finishing.expired());
    EXPECT_EQ(destroyed, 0);
}

// A timer that has run out before finish() may have its handler queued already, where
// cancelling cannot reach it: the handler still runs, and must not act. A timer set in
// the past runs out in the same pass as the Deadline's, and its handler comes first.
TEST(Deadline, AQueuedHandlerDoesNotActAfterFinishOrDestruction) {
    for (bool destroy : {false, true}) {
        asio::io_context io;
        int acted = 0;
        auto deadline =
            std::make_unique<pf::http::Deadline>(io.get_executor(), std::chrono::nanoseconds(0), [&] { ++acted; });
        asio::steady_timer first(io, std::chrono::steady_clock::now() - std::chrono::hours(1));
        bool ranFirst = false;
        first.async_wait([&](pf::http::error_code) {
            ranFirst = true;
            if (destroy)
                deadline.reset();
            else
                deadline->finish();
        });
        io.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(ranFirst) << destroy;
        EXPECT_EQ(acted, 0) << destroy;
        if (!destroy) {
            EXPECT_FALSE(deadline->expired());
        }
    }
}
