#include "http/client/response.hpp"

#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/chunk_limits.hpp"
#include "http/client/io_text.hpp"
#include "http/client/plain_head.hpp"
#include "http/grammar.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>

namespace pf::http::client {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t headReadSize = 16 * 1024;
constexpr std::size_t bodyReadSize = 64 * 1024;
// Room a connection's read buffer keeps after a head: what body reads need.
constexpr std::size_t keptReadCapacity = 2 * bodyReadSize;
constexpr int maxInformational = 5;
constexpr std::size_t maxQuotedLine = 4096;

std::string_view buffered(const beast::flat_buffer& b) { return {static_cast<const char*>(b.data().data()), b.size()}; }

// Replaces what `b` holds with `bytes`.
void replaceBuffered(beast::flat_buffer& b, std::string_view bytes) {
    b.consume(b.size());
    auto room = b.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(room.data()));
    b.commit(bytes.size());
}

// The status line is checked as soon as it is complete (or plainly is not one), so a peer
// that talks anything but HTTP fails the call at once instead of keeping it waiting. A
// line the header parser would refuse only for its spacing ("HTTP/1.1 200" without a
// reason phrase) is rewritten in the buffer. Returns true once the line has passed.
core::Result<bool> checkStatusLine(beast::flat_buffer& b, std::size_t& scanned) {
    std::string_view s = buffered(b);
    std::string_view prefix = "HTTP/";
    std::size_t nl = s.find('\n', scanned);  // bytes already searched are not searched again
    scanned = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto malformed = [&] {
        return core::Error(core::format("malformed HTTP response %q", line.substr(0, maxQuotedLine)));
    };
    std::size_t k = std::min(s.size(), prefix.size());
    if (s.substr(0, k) != prefix.substr(0, k)) return malformed();
    if (nl == std::string_view::npos) return false;

    auto parts = splitStatusLine(line, maxQuotedLine);
    if (!parts) return parts.error();
    const auto& [version, code, reason] = *parts;

    std::string normal = std::string(version) + " " + std::string(code) + " " + std::string(reason);
    std::string_view original = s.substr(0, nl);
    bool cr = !original.empty() && original.back() == '\r';
    if (cr) original.remove_suffix(1);
    if (original != normal) replaceBuffered(b, normal + std::string(s.substr(nl - (cr ? 1 : 0))));
    return true;
}

// Where the head ends among the buffered bytes: one past the line feed of its first empty
// line. A line ends in CRLF or in a line feed alone, as lenient clients read them; a
// carriage return anywhere else is left for the parser to refuse. The scan resumes where
// it stopped, so each byte is searched once.
struct HeadScan {
    std::size_t scanned = 0;
    std::size_t lineStart = 0;
    std::size_t bareLineFeeds = 0;  // line feeds without a carriage return before them
    std::size_t end = 0;            // once found

    bool find(std::string_view s) {
        for (std::size_t nl; (nl = s.find('\n', scanned)) != std::string_view::npos;) {
            scanned = nl + 1;
            const bool cr = nl > lineStart && s[nl - 1] == '\r';
            if (!cr) ++bareLineFeeds;
            if ((cr ? nl - 1 : nl) == lineStart) {
                end = nl + 1;
                return true;
            }
            lineStart = nl + 1;
        }
        scanned = s.size();
        return false;
    }
};

// The parser takes CRLF line ends only: a carriage return goes before each bare line feed
// of the head, the first `end` bytes. What follows the head stays as it came.
void endLinesWithCrLf(beast::flat_buffer& b, const HeadScan& head) {
    std::string_view s = buffered(b);
    std::string fixed;
    fixed.reserve(s.size() + head.bareLineFeeds);
    for (std::size_t at = 0; at < head.end;) {
        const std::size_t nl = s.find('\n', at);
        fixed.append(s.substr(at, nl - at));
        if (nl == at || s[nl - 1] != '\r') fixed += '\r';
        fixed += '\n';
        at = nl + 1;
    }
    fixed.append(s.substr(head.end));
    replaceBuffered(b, fixed);
}

core::Error headError(const error_code& ec) {
    if (ec == bhttp::error::header_limit)
        return core::Error(core::format("server response headers exceeded %d bytes; aborted", maxResponseHeadBytes));
    return core::Error("malformed HTTP response: " + ec.message());
}

// An operation whose outcome is known before it starts.
asio::awaitable<core::Result<std::size_t>> settled(core::Result<std::size_t> r) { co_return r; }

// How far the head of a response has come in the buffer.
struct HeadProgress {
    HeadScan scan;
    bool lineChecked = false;
    std::size_t scanned = 0;
};

// Looks at what is buffered: true once the whole head is, its lines ending in CRLF (bare line
// feeds are made CRLF first; `scan.end` is then its size), false while more is needed. The
// bound applies to the head as it came.
core::Result<bool> headBuffered(Connection& conn, HeadProgress& p, bool& gotBytes) {
    if (conn.buffer.size() == 0) return false;
    gotBytes = true;
    if (!p.lineChecked) {
        auto checked = checkStatusLine(conn.buffer, p.scanned);
        if (!checked) return checked.error();
        p.lineChecked = *checked;
    }
    // The status line may have been rewritten: the scan starts once it is settled.
    HeadScan& head = p.scan;
    const bool whole = p.lineChecked && head.find(buffered(conn.buffer));
    if ((whole ? head.end : conn.buffer.size()) > maxResponseHeadBytes) return headError(bhttp::error::header_limit);
    if (whole && head.bareLineFeeds != 0) {
        endLinesWithCrLf(conn.buffer, head);
        head.end += head.bareLineFeeds;
    }
    return whole;
}

// Once a head is parsed, the connection's read buffer and the field store give back the
// room they grew to for it: a pooled connection must not keep a large head's size for good,
// nor a relayed response hold it twice.
void releaseHeadRoom(Connection& conn, Headers& fields) {
    if (conn.buffer.capacity() > keptReadCapacity && conn.buffer.size() < keptReadCapacity) conn.buffer.shrink_to_fit();
    fields.shrinkToFit();
}

core::Status decideFraming(ResponseHead& head, const HeadFacts& facts, bool headRequest) {
    auto te = head.headers.values("Transfer-Encoding");
    if (te.size() > 1) return core::Error(core::format("too many transfer encodings: %q", te[0]));
    bool chunked = false;
    if (te.size() == 1) {
        if (!equalsIgnoreCase(te[0], "chunked"))
            return core::Error(core::format("unsupported transfer encoding: %q", te[0]));
        chunked = true;
        head.headers.remove("Transfer-Encoding");
        head.headers.remove("Content-Length");
        head.headers.remove("Trailer");
    }
    const auto& declared = facts.contentLength;
    bool noBody = headRequest || head.status / 100 == 1 || head.status == 204 || head.status == 304;
    if (noBody || facts.complete) {
        head.framing = ResponseHead::Framing::None;
        if (headRequest && declared)
            head.contentLength = static_cast<std::int64_t>(*declared);
        else if (headRequest)
            head.contentLength = -1;
        else
            head.contentLength = 0;
        if (head.status == 101) head.keepAlive = false;
        return {};
    }
    if (chunked) {
        head.framing = ResponseHead::Framing::Chunked;
        head.contentLength = -1;
    } else if (declared) {
        head.framing = ResponseHead::Framing::Length;
        head.length = *declared;
        head.contentLength = static_cast<std::int64_t>(*declared);
    } else {
        head.framing = ResponseHead::Framing::UntilClose;
        head.contentLength = -1;
        head.keepAlive = false;
    }
    return {};
}

// The body of a response on a connection of the pool.
class UpstreamBody final : public BodyReader, private RawBodySource {
public:
    UpstreamBody(std::shared_ptr<Connection> conn, std::shared_ptr<Pool> pool, ResponseHead& head)
        : conn_(std::move(conn)),
          pool_(std::move(pool)),
          framing_(head.framing),
          remaining_(head.length),
          reader_(std::move(head.reader)) {
        if (reader_) reader_->parser.eager(true);
    }
    ~UpstreamBody() override { close(); }

    // Not a coroutine itself: a read is the operation of the body's framing, with no frame
    // of its own around it.
    asio::awaitable<core::Result<std::size_t>> read(asio::mutable_buffer b) override {
        if (failure_) return settled(*failure_);
        if (!conn_ || b.size() == 0) return settled(std::size_t(0));
        switch (framing_) {
            case ResponseHead::Framing::Chunked:
                return readChunked(b);
            case ResponseHead::Framing::Length:
                return readRaw(b, true);
            default:
                return readRaw(b, false);
        }
    }

    std::optional<core::Result<std::size_t>> readNow(asio::mutable_buffer b) override {
        if (failure_) return *failure_;
        if (!conn_ || b.size() == 0) return std::size_t(0);
        if (framing_ == ResponseHead::Framing::Chunked) return std::nullopt;
        const bool bounded = framing_ == ResponseHead::Framing::Length;
        if (conn_->buffer.size() != 0) return takeBuffered(b, bounded);
        // A TLS session may hold the next bytes already: records that came with earlier ones.
        TlsSocket* tls = conn_->stream->tlsSocket();
        error_code ec;
        std::size_t n = 0;
        if (tls == nullptr || !tls->readNow(asio::buffer(b.data(), wanted(b, bounded)), ec, n)) return std::nullopt;
        return rawOutcome(ec, n, bounded);
    }

    void close() override {
        if (conn_) fail(core::Error("read on closed response body"));
    }
    bool atEnd() const override { return !conn_ && !failure_; }
    // Told for bodies read as they are: a chunked body's next bytes may be only part of a
    // chunk line, which would wait for the rest.
    bool readyNow() override {
        if (!conn_ || failure_ || framing_ == ResponseHead::Framing::Chunked) return false;
        return conn_->buffer.size() != 0 || conn_->stream->readable() != 0;
    }
    // A Content-Length body on a plain TCP connection, once the bytes that came with the
    // head are used up.
    RawBodySource* rawSource() override {
        if (!conn_ || failure_ || framing_ != ResponseHead::Framing::Length || conn_->buffer.size() != 0)
            return nullptr;
        return conn_->stream->plainSocket() != nullptr ? this : nullptr;
    }

private:
    asio::ip::tcp::socket& socket() override { return *conn_->stream->plainSocket(); }
    std::uint64_t remaining() const override { return remaining_; }
    core::Status taken(std::uint64_t n, const error_code& ec) override {
        remaining_ -= std::min(n, remaining_);
        if (ec) return fail(conn_->readError(ec, true));
        if (remaining_ == 0) end();
        return {};
    }

    // Content-Length bodies and bodies that run to the close are read straight into the
    // caller's buffer once the bytes buffered with the head are used up.
    asio::awaitable<core::Result<std::size_t>> readRaw(asio::mutable_buffer b, bool bounded) {
        if (conn_->buffer.size() != 0) co_return takeBuffered(b, bounded);
        auto [ec, n] = co_await readSome(*conn_, asio::buffer(b.data(), wanted(b, bounded)), asTuple);
        co_return rawOutcome(ec, n, bounded);
    }

    // What a raw read of the connection that got `n` bytes, or the error `ec`, comes to.
    core::Result<std::size_t> rawOutcome(const error_code& ec, std::size_t n, bool bounded) {
        if (ec && n == 0) {
            if (!bounded && isEndOfStream(ec)) {
                end();
                return std::size_t(0);
            }
            return fail(conn_->readError(ec, true));
        }
        if (bounded && (remaining_ -= n) == 0) end();
        return n;
    }

    // What a raw read may take into `b`: never past a Content-Length body's end.
    std::size_t wanted(asio::mutable_buffer b, bool bounded) const {
        return bounded ? static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), remaining_)) : b.size();
    }
    // A raw read served from the bytes buffered with the head (there are some).
    std::size_t takeBuffered(asio::mutable_buffer b, bool bounded) {
        const std::size_t n = asio::buffer_copy(asio::buffer(b.data(), wanted(b, bounded)), conn_->buffer.data());
        conn_->buffer.consume(n);
        if (bounded && (remaining_ -= n) == 0) end();
        return n;
    }

    asio::awaitable<core::Result<std::size_t>> readChunked(asio::mutable_buffer b) {
        auto& parser = reader_->parser;
        auto& check = reader_->chunkLine;
        auto& body = parser.get().body();
        body.data = b.data();
        body.size = b.size();
        body.more = true;
        for (;;) {
            if (conn_->buffer.size() != 0) {
                error_code ec;
                check.inputStart = static_cast<const char*>(conn_->buffer.data().data());
                check.trailerStart = nullptr;
                std::size_t used = parser.put(conn_->buffer.data(), ec);
                if (!ec && parser.is_done() && trailerTooLong(check.trailerStart, check.inputStart + used))
                    ec = bhttp::error::bad_chunk;
                conn_->buffer.consume(used);
                std::size_t produced = b.size() - body.size;
                if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
                    auto e = fail(core::Error("malformed chunked encoding"));
                    if (produced == 0) co_return e;
                    co_return produced;  // the bytes before the fault first, the error next
                }
                if (parser.is_done()) end();
                if (produced != 0 || !conn_) co_return produced;
                if (chunkPendingTooLong(buffered(conn_->buffer)))
                    co_return fail(core::Error("malformed chunked encoding"));
            }
            auto [ec, n] = co_await readSome(*conn_, conn_->buffer.prepare(bodyReadSize), asTuple);
            conn_->buffer.commit(n);
            if (ec && n == 0) co_return fail(conn_->readError(ec, true));
        }
    }

    // The body was read to its end: the connection goes back to the pool.
    void end() {
        reader_.reset();
        auto conn = std::move(conn_);
        pool_->release(std::move(conn));
    }

    core::Error fail(core::Error e) {
        failure_ = e;
        if (conn_) {
            conn_->close();
            conn_.reset();
        }
        return e;
    }

    std::shared_ptr<Connection> conn_;  // null once ended or failed
    std::shared_ptr<Pool> pool_;
    ResponseHead::Framing framing_;
    std::uint64_t remaining_;
    std::unique_ptr<ResponseReader> reader_;
    std::optional<core::Error> failure_;
};

}  // namespace

void ResponseReader::ChunkLineCheck::operator()(std::uint64_t size, std::string_view extensions, error_code& ec) {
    if (chunkLineTooLong(inputStart, extensions)) {
        ec = bhttp::error::bad_chunk;
        return;
    }
    if (size == 0) trailerStart = extensions.data() + extensions.size() + 2;  // after the line's CRLF
}

core::Result<HeadFacts> readHeadWithParser(ResponseParser& parser, std::string_view bytes, std::uint32_t headLimit,
                                           bool headRequest, Headers& fields, std::size_t& used) {
    parser.header_limit(headLimit);
    parser.body_limit(boost::none);
    if (headRequest) parser.skip(true);
    parser.collectInto(&fields);
    error_code ec;
    used = parser.put(asio::buffer(bytes), ec);
    parser.collectInto(nullptr);
    if (!parser.is_header_done()) return headError(ec ? ec : bhttp::error::bad_line_ending);
    HeadFacts facts;
    facts.status = parser.get().result_int();
    facts.keepAlive = parser.keep_alive();
    if (auto declared = parser.content_length()) facts.contentLength = *declared;
    facts.complete = parser.is_done();
    return facts;
}

asio::awaitable<core::Result<ResponseHead>> readResponseHead(Connection& conn, bool headRequest, bool& gotBytes) {
    for (int informational = 0;; ++informational) {
        ResponseHead head;
        HeadProgress progress;
        // Reads until the whole head is buffered; the read the connection kept pending while
        // idle comes first, when it has one.
        for (;;) {
            auto whole = headBuffered(conn, progress, gotBytes);
            if (!whole) co_return whole.error();
            if (*whole) break;
            error_code ec;
            std::size_t n = 0;
            if (conn.parkedForReply) {
                std::tie(ec, n) = co_await takeParkedRead(conn);
            } else {
                std::tie(ec, n) = co_await readSome(conn, conn.buffer.prepare(headReadSize), asTuple);
            }
            conn.buffer.commit(n);
            if (ec && n == 0) co_return conn.readError(ec, gotBytes || conn.buffer.size() != 0);
        }
        const HeadScan& scan = progress.scan;
        // The usual head is read in one pass; Beast's parser (kept for a chunked body) reads
        // the rest.
        std::unique_ptr<ResponseReader> reader;
        HeadFacts facts;
        if (auto plain = readPlainHead(buffered(conn.buffer).substr(0, scan.end), headRequest, head.headers)) {
            conn.buffer.consume(scan.end);
            facts = *plain;
        } else {
            reader = std::make_unique<ResponseReader>();
            std::size_t used = 0;
            auto parsed = readHeadWithParser(reader->parser, buffered(conn.buffer),
                                             static_cast<std::uint32_t>(maxResponseHeadBytes + scan.bareLineFeeds),
                                             headRequest, head.headers, used);
            conn.buffer.consume(used);
            if (!parsed) co_return parsed.error();
            facts = *parsed;
        }
        releaseHeadRoom(conn, head.headers);
        if (facts.status / 100 == 1 && facts.status != 101) {
            if (informational + 1 > maxInformational) co_return core::Error("too many 1xx informational responses");
            continue;
        }
        head.status = facts.status;
        head.keepAlive = facts.keepAlive;
        if (auto framed = decideFraming(head, facts, headRequest); !framed) co_return framed.error();
        if (head.framing == ResponseHead::Framing::Chunked) head.reader = std::move(reader);
        co_return head;
    }
}

std::unique_ptr<BodyReader> makeResponseBody(std::shared_ptr<Connection> conn, std::shared_ptr<Pool> pool,
                                             ResponseHead& head) {
    if (head.framing == ResponseHead::Framing::None) {
        conn->keepAlive = conn->keepAlive && head.keepAlive;
        pool->release(std::move(conn));
        return std::make_unique<EmptyBody>();
    }
    conn->keepAlive = conn->keepAlive && head.keepAlive;
    return std::make_unique<UpstreamBody>(std::move(conn), std::move(pool), head);
}

}  // namespace pf::http::client
