// The reply writer: framing, buffering and flushing of one reply, and where its bytes go.
#pragma once

#include "core/error.hpp"
#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pf::http::server {

namespace asio = boost::asio;

// Where the bytes of a reply go (the connection's socket, or a test double), and what the
// writer must know of the connection when it decides the reply's framing.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Writes every byte of `buffers`, in order.
    virtual asio::awaitable<core::Status> writeAll(std::span<const asio::const_buffer> buffers) = 0;
    // Writes what the connection takes of `buffers` now, without waiting, and returns the
    // bytes written; a failed write in `failed`, told as writeAll tells it. Takes nothing
    // by default.
    virtual std::size_t writeNow(std::span<const asio::const_buffer>, core::Status&) { return 0; }
    // False when what is left of the request body rules out another request on the
    // connection (too much of it, or a client still waiting for "100 Continue").
    virtual bool canReuseAfterReply() const = 0;
    // The connection's TCP socket, for body bytes written to it past the writer; null when
    // there is none to offer. Once the head has gone out through writeAll, nothing else
    // writes to the connection, so those bytes need no turn.
    virtual asio::ip::tcp::socket* rawSocket() { return nullptr; }
    // A failed write to the socket, told as writeAll tells it.
    virtual core::Error writeError(const boost::system::error_code& ec) const { return core::Error(ec.message()); }
};

// What the reply writer needs to know of the request it answers.
struct ResponseContext {
    bool isHead = false;
    unsigned version = 11;
    bool wantsClose = false;        // "Connection: close" on the request
    bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
};

// Writes one reply. The status line and header fields go out with the first body bytes
// that leave the buffer, or when the handler ends; the writer then frames the body: the
// handler's Content-Length when it set one, a length it computes itself when the handler
// ended having written at most 2 KiB, otherwise chunked (HTTP/1.1) or up to the close
// (HTTP/1.0). Writes are buffered and wait while the connection cannot take more bytes; a
// handler that is about to wait for more of its body calls flush() first, so that nothing
// it wrote is held back meanwhile.
class ResponseWriter {
public:
    // `head` and `out` are buffers the connection reuses from reply to reply.
    ResponseWriter(ResponseSink& sink, ResponseContext context, std::string& head, std::string& out);
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // The reply's header fields. Changes after writeHeader do not reach the reply.
    Headers& header() { return header_; }
    // Fixes the status and takes a snapshot of the header fields, which leaves the map
    // empty: the head holds them from then on. Later calls are ignored; 1xx statuses other
    // than 101 go out as interim replies, the map kept. Throws std::invalid_argument for a
    // status outside 100..999 (a fault of the caller).
    void writeHeader(int status);
    // Appends body bytes; sends the status 200 first when none was set. Fails when the
    // connection failed, when the status or the method allows no body, or when the bytes
    // would exceed the Content-Length the handler set.
    asio::awaitable<core::Result<std::size_t>> write(asio::const_buffer data);
    asio::awaitable<core::Result<std::size_t>> write(std::string_view data) {
        return write(asio::const_buffer(data.data(), data.size()));
    }
    // Sends what is buffered, the head first when it has not gone out yet. The head may
    // still wait for 512 body bytes when the content type is to be guessed from them.
    asio::awaitable<core::Status> flush();
    bool headerWritten() const { return wroteHeader_; }
    // Whether write() of `n` bytes would only add them to the buffer, sending nothing and
    // so waiting for nothing (false where that is not certain).
    bool holds(std::size_t n) const;
    // write() of bytes that holds() says are only buffered: the same checks and outcome,
    // without a coroutine to wait on.
    core::Result<std::size_t> writeHeld(asio::const_buffer data);
    // Body bytes sent past the writer, straight to the connection's socket (moved there
    // from another socket by the kernel). rawBody readies the reply for `n` such bytes: the
    // head goes out with what is buffered, and the socket is returned; null when the bytes
    // must go through write() instead (no socket to offer, a chunked or unframed body, a
    // head still waiting for a sample of the body, bytes past the declared length).
    asio::awaitable<core::Result<asio::ip::tcp::socket*>> rawBody(std::uint64_t n);
    // Counts `n` bytes sent that way; `ec`: the write that failed after them, then returned
    // as write() would return it.
    core::Status rawWritten(std::uint64_t n, const boost::system::error_code& ec);
    // The body cannot be completed (its source failed): what was written still goes out,
    // the framing is left unfinished so the client sees the loss, and the connection closes.
    void abort() { aborted_ = true; }

    // Used by the connection once the handler has returned: completes the reply.
    asio::awaitable<core::Status> finish();
    // finish() without a coroutine while the connection takes the rest of the reply at
    // once: its outcome; nullopt when some of it must wait, and finish() then sends that.
    std::optional<core::Status> finishNow();
    // Whether the connection must close after this reply.
    bool closeAfterReply() const { return closeAfterReply_; }
    int status() const { return status_; }

private:
    struct FieldSpan {  // a handler field the framing may drop from the head
        enum Kind { ContentLength, TransferEncoding, Connection } kind;
        std::size_t begin, end;
    };

    void snapshotFields();
    std::optional<core::Error> admit(std::size_t n);
    void commit(std::string_view sample);
    void dropFields(FieldSpan::Kind kind);
    bool needsSniffing() const;
    asio::awaitable<core::Status> send(asio::const_buffer extra = {}, bool chunk = false);
    // The buffers of a send: the head, the buffered bytes, `extra` (framed as a chunk with
    // `chunk`, its size line in `chunkHeader`); after those sent ahead by finishNow.
    using SendBuffers = std::array<asio::const_buffer, 5>;
    std::size_t gather(SendBuffers& buffers, asio::const_buffer extra, bool chunk, std::string& chunkHeader) const;
    // After a send: the buffers emptied, the first failure kept.
    core::Status sent(core::Status outcome);
    // What finish() does before its send; nothing once the connection has failed.
    void endReply();
    void appendBody(std::string_view data);

    ResponseSink& sink_;
    ResponseContext ctx_;
    std::string& head_;
    std::string& out_;
    Headers header_;
    int status_ = 0;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool handlerDone_ = false;
    bool aborted_ = false;
    bool chunked_ = false;
    bool closeAfterReply_ = false;
    bool hasDate_ = false;
    bool hasContentType_ = false;
    bool hasContentEncoding_ = false;
    std::string handlerTE_;
    std::string handlerConnection_;
    // The usual reply has one or two such fields: kept in the writer, no allocation.
    boost::container::small_vector<FieldSpan, 4> spans_;
    std::int64_t declaredLength_ = -1;
    std::int64_t written_ = 0;
    core::Status sinkStatus_;    // the first failed write to the connection, if any
    bool ending_ = false;        // finishNow ran: finish() only sends the rest
    std::size_t sentAhead_ = 0;  // bytes of the next send that finishNow wrote already
};

// The reason phrase of a status code; empty for codes without one.
std::string_view statusText(int status);

}  // namespace pf::http::server
