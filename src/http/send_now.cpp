/*
 * Gathers buffers into one direct sendmsg call, then lists what that call left over: the count
 * sendNow returns is the skip bytesAfter takes.
 */
#include "http/send_now.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

namespace pf::http {

std::size_t sendNow(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                    boost::system::error_code& ec) {
    ec.clear();
    std::array<iovec, 16> iov;
    std::size_t count = 0;
    for (const auto& b : buffers) {
        if (count == iov.size()) break;
        // Empty buffers use up none of the 16 slots.
        if (b.size() == 0) continue;
        iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal interrupted the call before any byte was sent, so repeating it sends nothing
        // twice.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

std::vector<boost::asio::const_buffer> bytesAfter(std::span<const boost::asio::const_buffer> buffers,
                                                  std::size_t skip) {
    std::vector<boost::asio::const_buffer> rest;
    for (const auto& b : buffers) {
        // Sizes 10 and 5 with a skip of 12: the first buffer is dropped, leaving 2, and the second
        // keeps its last 3 bytes.
        if (skip >= b.size()) {
            skip -= b.size();
            continue;
        }
        rest.push_back(b + skip);
        skip = 0;
    }
    return rest;
}

}  // namespace pf::http
