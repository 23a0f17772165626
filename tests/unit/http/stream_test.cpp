#include "http/stream.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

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
    std::unique_ptr<Stream> client =
        std::make_unique<StreamOf<tcp::socket>>(tcp::socket(io));
    static_cast<StreamOf<tcp::socket>&>(*client).inner().connect(acc.local_endpoint());
    acc.accept(server);

    std::string got(5, '\0');
    bool done = false;
    asio::async_write(*client, asio::buffer(std::string_view("hello")),
                      [](pf::http::error_code ec, std::size_t n) {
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
