// Test doubles for the reply writer: a sink that collects the bytes, and a way to run a
// coroutine to its end.
#pragma once

#include "http/server/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <regex>
#include <string>

namespace pf::http::server::test {

class FakeSink final : public ResponseSink {
public:
    std::string bytes;
    bool reusable = true;
    bool failWrites = false;
    int writes = 0;

    boost::asio::awaitable<core::Status> writeAll(std::span<const boost::asio::const_buffer> buffers) override {
        ++writes;
        if (failWrites) co_return core::Error("write tcp: broken pipe");
        for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
        co_return core::Status();
    }
    // What writeNow takes: at most `takeNow` bytes in all (none by default), or a failure.
    std::size_t takeNow = 0;
    bool failNow = false;
    std::size_t writeNow(std::span<const boost::asio::const_buffer> buffers, core::Status& failed) override {
        if (failNow) {
            failed = core::Error("write tcp: broken pipe");
            return 0;
        }
        std::size_t taken = 0;
        for (const auto& b : buffers) {
            const std::size_t n = std::min(b.size(), takeNow - taken);
            bytes.append(static_cast<const char*>(b.data()), n);
            taken += n;
        }
        takeNow -= taken;
        return taken;
    }
    bool canReuseAfterReply() const override { return reusable; }

    boost::asio::ip::tcp::socket* socket = nullptr;  // offered for bytes sent past the writer
    boost::asio::ip::tcp::socket* rawSocket() override { return socket; }
    core::Error writeError(const boost::system::error_code& ec) const override {
        return core::Error("write tcp: " + ec.message());
    }
};

// Runs `make()` (a function returning an awaitable) to completion on a fresh io_context.
template <class MakeAwaitable>
void runToEnd(MakeAwaitable make) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, make(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

// The reply with the date value replaced by "D", so heads compare byte for byte.
inline std::string withoutDate(const std::string& reply) {
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    return std::regex_replace(reply, date, "Date: D\r\n");
}

}  // namespace pf::http::server::test
