// A connected pair of TCP sockets on loopback, connected synchronously on `io`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pf::test {

struct TcpPair {
    explicit TcpPair(boost::asio::io_context& io) : near(io), far(io) {
        using boost::asio::ip::tcp;
        tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        near.connect(acc.local_endpoint());
        acc.accept(far);
    }
    boost::asio::ip::tcp::socket near, far;
};

}  // namespace pf::test
