// Writing to a TCP socket without an operation: one non-blocking send of as much as the
// socket takes now. A write that finds room (most request heads and small replies) then
// needs no operation, no trip through the scheduler and no resumption of its caller; what
// the socket did not take goes through Asio's write as before.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace pf::http {

// Sends what the socket takes now of `buffers` (of the first 16 of them), never waiting and
// never raising SIGPIPE, and returns the bytes sent. A full socket sends nothing and is no
// failure; any other failure sets `ec` as Asio's own send would.
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                    boost::system::error_code& ec);

// The bytes of `buffers` after the first `skip`.
std::vector<boost::asio::const_buffer> bytesAfter(std::span<const boost::asio::const_buffer> buffers, std::size_t skip);

}  // namespace pf::http
