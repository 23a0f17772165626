#include "http/client/request_body.hpp"

#include "http/awaitable.hpp"
#include "http/client/connection.hpp"
#include "http/pending_completion.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

namespace pf::http::client {
namespace {

constexpr std::size_t chunkBufferSize = 32 * 1024;

}  // namespace

// The first read of the body runs in a task of its own so that the client can stop
// waiting for it; its outcome is handed over on a strand.
struct RequestBody::FirstRead : std::enable_shared_from_this<FirstRead> {
    explicit FirstRead(Strand s) : strand(std::move(s)), timer(strand) {}

    Strand strand;
    asio::steady_timer timer;                         // strand only
    std::optional<core::Result<std::size_t>> result;  // strand only until handed over
    PendingCompletion<bool> waiter;                   // strand only
    char byte = 0;
    bool consumed = false;  // by the writer, after the hand-over

    void finish(core::Result<std::size_t> r) {
        asio::post(strand, [self = shared_from_this(), r = std::move(r)]() mutable {
            self->result = std::move(r);
            self->timer.cancel();
            if (self->waiter) self->waiter.complete(true);
        });
    }

    // Completes with true once the read has finished (its outcome may then be read), or
    // with false when `limit` passed first.
    template <class Token>
    auto asyncWait(std::optional<std::chrono::milliseconds> limit, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [self = shared_from_this(), limit](auto handler) {
                asio::post(self->strand, [self, limit, h = std::move(handler)]() mutable {
                    if (self->result) return completeLater(std::move(h), true);
                    self->waiter = PendingCompletion<bool>(std::move(h));
                    if (!limit) return;
                    self->timer.expires_after(*limit);
                    self->timer.async_wait(asio::bind_executor(self->strand, [self](error_code ec) {
                        if (!ec && self->waiter) self->waiter.complete(false);
                    }));
                });
            },
            token);
    }
};

asio::awaitable<core::Result<RequestBody>> RequestBody::probe(std::shared_ptr<BodyReader> reader) {
    if (!reader) co_return RequestBody{};
    auto ex = co_await asio::this_coro::executor;
    auto first = std::make_shared<FirstRead>(strandFor(ex));
    asio::co_spawn(
        ex,
        [first, reader]() -> asio::awaitable<void> {
            core::Result<std::size_t> r = std::size_t(0);
            try {
                r = co_await reader->read(asio::buffer(&first->byte, 1));
            } catch (const std::exception& e) {
                r = core::Error(e.what());
            }
            first->finish(std::move(r));
        },
        asio::detached);
    bool ready = co_await first->asyncWait(firstByteWait, asio::use_awaitable);
    if (ready) {
        if (!*first->result) co_return first->result->error();
        if (**first->result == 0) co_return RequestBody{};  // ended at once: no body
    }
    RequestBody body;
    body.reader_ = std::move(reader);
    body.first_ = std::move(first);
    co_return body;
}

asio::awaitable<core::Status> RequestBody::writeChunked(Connection& conn) {
    // Parts are built outside the co_await expressions: g++ 12 mishandles braced
    // temporaries passed to a coroutine within co_await.
    std::array<asio::const_buffer, 3> parts;
    auto write = [&conn, &parts]() -> asio::awaitable<core::Status> {
        auto [ec, n] = co_await asio::async_write(*conn.stream, parts, asTuple);
        if (ec) co_return conn.writeError(ec);
        co_return core::Status{};
    };
    std::vector<char> buf(chunkBufferSize);
    std::size_t filled = 0;
    if (!first_->consumed) {
        co_await first_->asyncWait(std::nullopt, asio::use_awaitable);
        first_->consumed = true;
        const auto& r = *first_->result;
        if (!r) co_return r.error();
        if (*r == 0)
            endedEmpty_ = true;
        else
            buf[0] = first_->byte, filled = 1;
    }
    while (filled > 0) {
        char sizeLine[24];
        int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", filled);
        parts = {asio::buffer(sizeLine, static_cast<std::size_t>(len)), asio::buffer(buf.data(), filled),
                 asio::buffer("\r\n", 2)};
        auto st = co_await write();
        if (!st) co_return st;
        auto r = co_await reader_->read(asio::buffer(buf));
        if (!r) co_return r.error();
        filled = *r;
    }
    parts = {asio::buffer("0\r\n\r\n", 5), asio::const_buffer(), asio::const_buffer()};
    co_return co_await write();
}

}  // namespace pf::http::client
