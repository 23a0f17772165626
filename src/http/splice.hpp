// Moving bytes from one TCP socket to another inside the kernel: splice(2) from the source
// into a pipe, and from the pipe to the destination, with no copy through user space. The
// relay uses it for the length-framed bodies of plain TCP responses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pf::http {

// Below this many bytes a body is relayed through user space: setting up the transfer
// costs more than the copies it saves.
inline constexpr std::uint64_t minSpliceBytes = 16 * 1024;

// A pipe the transfers pass through, taken from a short list of the calling thread and
// given back empty. A pipe that may still hold bytes is closed instead: they belong to a
// transfer that failed midway and must never reach the next one.
class SplicePipe {
public:
    // Spare pipes a thread keeps at most.
    static constexpr std::size_t spareCount = 16;
    // The capacity asked of a new pipe; the kernel's default stays when it refuses.
    static constexpr int wantedCapacity = 256 * 1024;

    // A spare pipe of the calling thread, or a new one; null when the system has none to
    // give (descriptors exhausted).
    static std::unique_ptr<SplicePipe> take();
    // Back to the calling thread's spares when it is empty; closed otherwise.
    static void give(std::unique_ptr<SplicePipe> pipe);

    SplicePipe(int readFd, int writeFd) : fds_{readFd, writeFd} {}
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe();

    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    // Bytes put in and not yet taken out, as the transfer counts them.
    std::size_t held = 0;

private:
    int fds_[2];
};

// What a transfer did: the bytes taken from the source and those that reached the
// destination (the same unless the destination failed), and the error that ended it early.
struct SpliceOutcome {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    boost::system::error_code readError;   // the source failed or ended (asio eof) early
    boost::system::error_code writeError;  // the destination failed
    bool unavailable = false;              // no pipe could be had: nothing was moved
};

// Moves exactly `count` bytes from `from` to `to`, never reading past them, waiting on
// either socket as needed. Bytes read before a source failure are delivered before the
// transfer ends. Both sockets must be non-blocking, as Asio leaves a socket it has run an
// asynchronous operation on: the transfer tries each step and waits only on EAGAIN.
boost::asio::awaitable<SpliceOutcome> spliceBetween(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, std::uint64_t count);

}  // namespace pf::http
