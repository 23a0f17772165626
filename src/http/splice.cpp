#include "http/splice.hpp"

#include "core/free_list.hpp"
#include "http/awaitable.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace pf::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

using SparePipes = core::ThreadFreeList<SplicePipe, SplicePipe::spareCount>;

// Bytes asked of one splice call; the pipe may take fewer.
constexpr std::size_t spliceStep = SplicePipe::wantedCapacity;

error_code lastError() { return error_code(errno, boost::system::system_category()); }

// Moves up to `n` bytes from the pipe to a socket. A write to a socket whose peer has gone
// raises SIGPIPE unless the call asks not to (send's MSG_NOSIGNAL), which splice cannot: the
// signal is blocked on this thread for the call and, when the call may have raised it
// (it failed, or moved less than asked: the rest may have failed), taken before it is
// unblocked. The call then fails with EPIPE, at once or on the next try, and the process
// goes on.
ssize_t spliceOut(int pipeEnd, int socket, std::size_t n, unsigned flags) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t moved = ::splice(pipeEnd, nullptr, socket, nullptr, n, flags);
    const int error = errno;
    if (sigismember(&previous, SIGPIPE) == 0) {
        if (moved < 0 ? error == EPIPE : static_cast<std::size_t>(moved) < n) {
            const timespec now{};
            while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    errno = error;
    return moved;
}

}  // namespace

std::unique_ptr<SplicePipe> SplicePipe::take() {
    if (auto spare = SparePipes::take()) return spare;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    // A larger pipe moves a body in fewer calls; the kernel may refuse (a user's pipe
    // quota), and the default then serves as well.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, wantedCapacity);
    try {
        return std::make_unique<SplicePipe>(fds[0], fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
}

void SplicePipe::give(std::unique_ptr<SplicePipe> pipe) {
    if (!pipe || pipe->held != 0) return;  // closed as it goes
    SparePipes::give(std::move(pipe));
}

SplicePipe::~SplicePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

asio::awaitable<SpliceOutcome> spliceBetween(tcp::socket& from, tcp::socket& to, std::uint64_t count) {
    SpliceOutcome out;
    std::unique_ptr<SplicePipe> pipe = SplicePipe::take();
    if (!pipe) {
        out.unavailable = true;
        co_return out;
    }
    const int source = from.native_handle();
    const int destination = to.native_handle();
    constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (out.written < count) {
        // Into the pipe whatever the source has, as far as the pipe takes it, never past
        // the count. EAGAIN: the source has nothing now, or the pipe is full.
        while (!out.readError && out.read < count) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - out.read, spliceStep));
            const ssize_t n = ::splice(source, nullptr, pipe->writeEnd(), nullptr, want, flags);
            if (n > 0) {
                out.read += static_cast<std::uint64_t>(n);
                pipe->held += static_cast<std::size_t>(n);
            } else if (n == 0) {
                out.readError = asio::error::eof;
            } else if (errno != EINTR) {
                if (errno != EAGAIN) out.readError = lastError();
                break;
            }
        }
        if (pipe->held == 0) {
            // Everything read has been delivered: the end, or a source to wait for.
            if (out.readError || out.read == count) break;
            auto [ec] = co_await from.async_wait(tcp::socket::wait_read, asTuple);
            if (ec) out.readError = ec;
            continue;
        }
        const ssize_t n = spliceOut(pipe->readEnd(), destination, pipe->held, flags);
        if (n > 0) {
            out.written += static_cast<std::uint64_t>(n);
            pipe->held -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            auto [ec] = co_await to.async_wait(tcp::socket::wait_write, asTuple);
            if (ec) {
                out.writeError = ec;
                break;
            }
        } else if (n == 0 || errno != EINTR) {
            out.writeError = n == 0 ? error_code(asio::error::broken_pipe) : lastError();
            break;
        }
    }
    SplicePipe::give(std::move(pipe));
    co_return out;
}

}  // namespace pf::http
