#include "http/send_now.hpp"
#include "support/tcp_pair.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <array>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace asio = boost::asio;
using pf::http::bytesAfter;
using pf::http::sendNow;

namespace {

std::string joined(const std::vector<asio::const_buffer>& buffers) {
    std::string out;
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

}  // namespace

TEST(SendNow, BytesAfterSkipsWholeAndPartBuffers) {
    const std::string a = "head", b = "", c = "body!";
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    const std::string all = a + b + c;
    for (std::size_t skip = 0; skip <= all.size(); ++skip)
        EXPECT_EQ(joined(bytesAfter(buffers, skip)), all.substr(skip)) << skip;
}

// Sends the buffers in order; a socket whose peer reads nothing fills up and then takes
// nothing, without an error and without waiting.
TEST(SendNow, SendsWhatTheSocketTakesAndNoMoreOnceFull) {
    asio::io_context io;
    pf::test::TcpPair p(io);
    const std::string head = "GET / HTTP/1.1\r\n\r\n", body(1000, 'x');
    const std::array<asio::const_buffer, 2> two{asio::buffer(head), asio::buffer(body)};
    boost::system::error_code ec;
    ASSERT_EQ(sendNow(p.near, two, ec), head.size() + body.size());
    ASSERT_FALSE(ec);
    std::string got(head.size() + body.size(), '\0');
    asio::read(p.far, asio::buffer(got));
    EXPECT_EQ(got, head + body);

    const std::string chunk(64 * 1024, 'y');
    const std::array<asio::const_buffer, 1> one{asio::buffer(chunk)};
    std::size_t total = 0, last = 1;
    for (int i = 0; i < 10000 && last != 0; ++i) {
        last = sendNow(p.near, one, ec);
        ASSERT_FALSE(ec) << ec.message();
        total += last;
    }
    EXPECT_EQ(last, 0u) << "the socket never filled";
    EXPECT_GT(total, 0u);
}

// A peer that is gone: the failures Asio's send reports (the reset, then a broken pipe),
// and no SIGPIPE, which would end this test process.
TEST(SendNow, ReportsAGonePeerWithoutSignal) {
    asio::io_context io;
    pf::test::TcpPair p(io);
    p.far.set_option(asio::socket_base::linger(true, 0));
    p.far.close();  // a reset
    const std::string data = "after the reset";
    const std::array<asio::const_buffer, 1> one{asio::buffer(data)};
    bool reset = false, broken = false;
    for (int i = 0; i < 100 && !broken; ++i) {
        boost::system::error_code ec;
        sendNow(p.near, one, ec);
        if (!ec) continue;
        EXPECT_EQ(ec.category(), boost::system::system_category());
        reset = reset || ec == asio::error::connection_reset;
        broken = ec == asio::error::broken_pipe;
    }
    EXPECT_TRUE(reset);
    EXPECT_TRUE(broken);
}
