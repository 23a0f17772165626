// What the network-facing fuzz targets share: a Stream that serves a fixed byte string in
// pieces of a chosen size (then reports the end of the stream) and keeps what is written
// to it, and a runner for one coroutine on a private io_context.
#pragma once

#include "http/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace pf::fuzz {

namespace asio = boost::asio;
using boost::system::error_code;

// A failed check names its line, then traps so that the fuzzer keeps the input.
inline void require(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at %s:%d\n", file, line);
    __builtin_trap();
}

// Read sizes a target picks from with one input byte: single bytes, odd sizes that split
// lines and escapes, and everything at once.
inline std::size_t pieceSize(std::uint8_t selector) {
    constexpr std::size_t sizes[] = {1, 2, 3, 7, 64, 1000, 4097, 1u << 20};
    return sizes[selector % (sizeof sizes / sizeof sizes[0])];
}

class MemoryStream final : public http::Stream {
public:
    MemoryStream(executor_type ex, std::string_view input, std::size_t piece)
        : ex_(std::move(ex)), input_(input), piece_(piece) {}

    executor_type get_executor() override { return ex_; }
    void close() override { closed_ = true; }

    std::size_t consumed() const { return at_; }
    bool closed() const { return closed_; }
    const std::string& written() const { return written_; }

protected:
    void readSome(asio::mutable_buffer b, IoHandler h) override {
        error_code ec;
        std::size_t n = 0;
        if (closed_) {
            ec = asio::error::bad_descriptor;
        } else if (b.size() != 0 && at_ == input_.size()) {
            ec = asio::error::eof;
        } else {
            n = std::min({b.size(), piece_, input_.size() - at_});
            std::copy_n(input_.data() + at_, n, static_cast<char*>(b.data()));
            at_ += n;
        }
        complete(std::move(h), ec, n);
    }
    void writeSome(asio::const_buffer b, IoHandler h) override {
        error_code ec;
        if (closed_)
            ec = asio::error::bad_descriptor;
        else
            written_.append(static_cast<const char*>(b.data()), b.size());
        complete(std::move(h), ec, ec ? 0 : b.size());
    }

private:
    void complete(IoHandler h, error_code ec, std::size_t n) {
        asio::post(ex_, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }

    executor_type ex_;
    std::string_view input_;
    std::size_t piece_;
    std::size_t at_ = 0;
    bool closed_ = false;
    std::string written_;
};

// Runs the coroutine `make(executor)` returns to its end on a fresh io_context. An exception
// escaping it, or a coroutine left waiting when there is nothing left to run, is a failure.
template <class Make>
void runToEnd(Make make) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) {
        require(!e);
        finished = true;
    });
    io.run();
    require(finished);
}

}  // namespace pf::fuzz
