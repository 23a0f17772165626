// One outbound connection: its stream, its reusable read buffer, and what the pool keeps
// about it (its key, whether it served a request before, the read it parks while idle).
#pragma once

#include "core/error.hpp"
#include "http/pending_completion.hpp"
#include "http/stream.hpp"
#include "http/tls_socket.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace pf::http::client {

namespace beast = boost::beast;
// A strand (see http/strand.hpp) held as an any_io_executor.
using Strand = asio::any_io_executor;

// A fresh strand on the I/O context behind `ex` (which may itself be a strand), so that
// work serialised on it never waits for the unrelated work of `ex`.
Strand strandFor(const asio::any_io_executor& ex);

class Connection {
public:
    explicit Connection(Strand strand) : strand(std::move(strand)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the transport at once; pending operations complete with an error.
    void close();

    // "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer"; an end of
    // stream reads "EOF" before any byte of a response and "unexpected EOF" within one.
    core::Error readError(const error_code& ec, bool withinMessage) const;
    core::Error writeError(const error_code& ec) const;

    std::unique_ptr<Stream> stream;
    beast::flat_buffer buffer;  // bytes read and not yet consumed; reused for every exchange
    std::string key;            // the pool it belongs to
    std::string local, remote;  // endpoint texts of its TCP hop
    bool reused = false;        // true once taken from the pool
    bool keepAlive = true;      // false once the exchange decided to close it
    // Held while the connection serves a request: the pool learns from it since when, to
    // tell how soon the connection should come back (see DialPolicy).
    std::shared_ptr<void> busy;
    const Strand strand;  // runs the idle-time read and everything touching it

    // Where the connection stands in its pool; guarded by the pool's mutex.
    enum class Slot { InUse, Idle, Reclaiming, Dropped };
    Slot slot = Slot::InUse;
    std::chrono::steady_clock::time_point idleSince{};  // when it last went to the idle list

    // Taken from the pool with the read it parked while idle still pending (a socket that
    // reads beside writes): that read becomes the first read of the reply, see
    // takeParkedRead. Set by the pool before the connection is handed out.
    bool parkedForReply = false;

    // The read parked while idle; touched only on `strand`.
    struct Parked {
        bool pending = false;
        std::optional<std::pair<error_code, std::size_t>> result;
        PendingCompletion<error_code, std::size_t> reclaimer;
        asio::cancellation_signal cancel;
    } parked;
};

// A read of some bytes, and a write of all of `b`, on the connection's transport. A bare TCP
// socket (no TLS, nothing read ahead) and TLS straight on one get the caller's handler as it
// is; any other transport takes it through the Stream, which erases its type.
template <class Token>
auto readSome(Connection& c, asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Stream* s, asio::mutable_buffer b) {
            if (auto* socket = s->plainSocket())
                socket->async_read_some(b, std::move(handler));
            else if (auto* tls = s->tlsSocket())
                tls->async_read_some(b, std::move(handler));
            else
                s->async_read_some(b, std::move(handler));
        },
        token, c.stream.get(), b);
}
template <class Token>
auto writeAll(Connection& c, asio::const_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Stream* s, asio::const_buffer b) {
            if (auto* socket = s->plainSocket())
                asio::async_write(*socket, b, std::move(handler));
            else if (auto* tls = s->tlsSocket())
                asio::async_write(*tls, b, std::move(handler));
            else
                asio::async_write(*s, b, std::move(handler));
        },
        token, c.stream.get(), b);
}

// The outcome of the read `conn` parked while idle, as the first read of its reply: the
// bytes are in `conn.buffer`'s prepared area, for the caller to commit. Call once, only
// when `conn.parkedForReply` (with no parked read, it completes with would_block).
boost::asio::awaitable<std::tuple<error_code, std::size_t>> takeParkedRead(Connection& conn);

}  // namespace pf::http::client
