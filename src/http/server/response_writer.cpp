#include "http/server/response_writer.hpp"

#include "http/send_now.hpp"

#include "http/server/handler.hpp"
#include "http/server/sniff.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/grammar.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace pf::http::server {
namespace {

// Body bytes held back before the head goes out, so that a short reply gets a length.
constexpr std::size_t bufferBeforeChunking = 2048;
// Bytes collected before a write to the connection.
constexpr std::size_t outBufferSize = 4096;
// Body bytes the content type is guessed from.
constexpr std::size_t sniffLength = 512;
// Room the head buffer keeps once its bytes are sent.
constexpr std::size_t keptHeadCapacity = 16 * 1024;

bool bodyAllowedForStatus(int status) { return !((status >= 100 && status <= 199) || status == 204 || status == 304); }

// An operation whose outcome is known before it starts.
asio::awaitable<core::Status> settled(core::Status s) { co_return s; }

// A field value as it goes on the wire: line breaks become spaces (no header injection),
// surrounding blanks are trimmed.
void appendFieldValue(std::string& out, std::string_view v) {
    v = trimBlanks(v);
    const std::size_t at = out.size();
    out += v;
    char* const value = out.data() + at;
    auto unbreak = [value](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (value[i] == '\r' || value[i] == '\n') value[i] = ' ';
    };
    // Most values hold no line break: eight bytes at a time are passed over when none of
    // them is below 0x0e (past '\r' and '\n').
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8)
        if (core::anyByteBelow(core::loadWord(value + i), 0x0e)) unbreak(i, i + 8);
    unbreak(i, v.size());
}

void appendNumber(std::string& out, std::uint64_t v, int base = 10) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    out.append(buf, r.ptr);
}

void appendStatusLine(std::string& out, unsigned version, int status) {
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    std::string_view text = statusText(status);
    if (text.empty()) {
        out += "status code ";
        appendNumber(out, static_cast<std::uint64_t>(status));
    } else {
        out += text;
    }
    out += "\r\n";
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second and thread.
std::string_view httpDate() {
    return core::perSecondText([](std::time_t now, char* out, std::size_t capacity) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        int n = std::snprintf(out, capacity, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                              months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t(0);
    });
}

void appendChunkHeader(std::string& out, std::size_t n) {
    appendNumber(out, n, 16);
    out += "\r\n";
}

}  // namespace

ResponseWriter::ResponseWriter(ResponseSink& sink, ResponseContext context, std::string& head, std::string& out)
    : sink_(sink), ctx_(context), head_(head), out_(out) {
    head_.clear();
    out_.clear();
}

void ResponseWriter::writeHeader(int status) {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    if (wroteHeader_) return;
    if (status >= 100 && status <= 199 && status != 101) {
        // An interim reply: status line and the current fields, sent ahead of the final one.
        if (ctx_.version < 11) return;
        appendStatusLine(head_, ctx_.version, status);
        header_.forEachSorted([&](const Headers::Field& f) {
            if (!isToken(f.name)) return;
            head_ += f.name;
            head_ += ": ";
            appendFieldValue(head_, f.value);
            head_ += "\r\n";
        });
        head_ += "\r\n";
        return;
    }
    wroteHeader_ = true;
    status_ = status;
    snapshotFields();
    header_ = Headers();  // the head now holds the fields; a large map is not kept twice
}

// Writes the status line and the handler's fields into the head now, so later changes to
// the map do not reach the reply; remembers where the fields the framing may drop are.
void ResponseWriter::snapshotFields() {
    // Room at once for the fields (name, value and four bytes each on the wire), the status
    // line and what commit() adds.
    head_.reserve(head_.size() + header_.storedBytes() + 4 * header_.size() + 512);
    appendStatusLine(head_, ctx_.version, status_);
    header_.forEachSorted([&](const Headers::Field& f) {
        if (!isToken(f.name)) return;
        std::size_t begin = head_.size();
        head_ += f.name;
        head_ += ": ";
        std::size_t valueAt = head_.size();
        appendFieldValue(head_, f.value);
        std::string_view value(head_.data() + valueAt, head_.size() - valueAt);
        head_ += "\r\n";
        auto remember = [&](FieldSpan::Kind k) { spans_.push_back({k, begin, head_.size()}); };
        const std::string_view n = f.name;
        if (equalsIgnoreCase(n, "Content-Length")) {
            std::int64_t v = -1;
            auto r = std::from_chars(value.data(), value.data() + value.size(), v);
            if (declaredLength_ >= 0) {
                remember(FieldSpan::ContentLength);
            } else if (r.ec != std::errc() || r.ptr != value.data() + value.size() || v < 0) {
                core::logLine(core::format("http: invalid Content-Length of %q", value));
                head_.resize(begin);
            } else {
                declaredLength_ = v;
                remember(FieldSpan::ContentLength);
            }
        } else if (equalsIgnoreCase(n, "Transfer-Encoding")) {
            if (handlerTE_.empty()) handlerTE_ = value;
            remember(FieldSpan::TransferEncoding);
        } else if (equalsIgnoreCase(n, "Connection")) {
            if (!handlerConnection_.empty()) handlerConnection_ += ", ";
            handlerConnection_ += value;
            remember(FieldSpan::Connection);
        } else if (equalsIgnoreCase(n, "Date")) {
            hasDate_ = true;
        } else if (equalsIgnoreCase(n, "Content-Type")) {
            hasContentType_ = true;
        } else if (equalsIgnoreCase(n, "Content-Encoding")) {
            hasContentEncoding_ = true;
        }
    });
}

bool ResponseWriter::needsSniffing() const {
    return !hasContentType_ && !hasContentEncoding_ && handlerTE_.empty() && bodyAllowedForStatus(status_);
}

void ResponseWriter::dropFields(FieldSpan::Kind kind) {
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
        if (it->kind != kind || it->begin == it->end) continue;
        std::size_t removed = it->end - it->begin;
        head_.erase(it->begin, removed);
        for (auto& s : spans_) {
            if (s.begin > it->begin) {
                s.begin -= removed;
                s.end -= removed;
            }
        }
        it->end = it->begin;
    }
}

// Decides the framing and completes the head: the handler's fields, then the server's own
// in the order Date, Content-Length, Content-Type, Connection, Transfer-Encoding.
void ResponseWriter::commit(std::string_view sample) {
    committed_ = true;
    const bool isHead = ctx_.isHead;
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    const bool hasTE = !handlerTE_.empty();
    std::int64_t computedLength = -1;
    if (handlerDone_ && !aborted_ && !hasTE && bodyAllowed && declaredLength_ < 0 && (!isHead || written_ > 0))
        computedLength = written_;
    const bool hasLength = declaredLength_ >= 0 || computedLength >= 0;

    std::string_view addConnection;
    if (ctx_.wants10KeepAlive && (isHead || hasLength || !bodyAllowed)) {
        if (handlerConnection_.empty()) addConnection = "keep-alive";
    } else if (ctx_.version < 11 || ctx_.wantsClose) {
        closeAfterReply_ = true;
    }
    if (listHasToken(handlerConnection_, "close")) closeAfterReply_ = true;
    if (!closeAfterReply_ && !sink_.canReuseAfterReply()) closeAfterReply_ = true;

    if (isHead || !bodyAllowed) {
        // no framing of a body
    } else if (hasLength) {
        dropFields(FieldSpan::TransferEncoding);
    } else if (ctx_.version >= 11 && !aborted_ && equalsIgnoreCase(handlerTE_, "identity")) {
        closeAfterReply_ = true;
        dropFields(FieldSpan::TransferEncoding);
    } else if (ctx_.version >= 11) {
        chunked_ = true;
        if (equalsIgnoreCase(handlerTE_, "chunked")) dropFields(FieldSpan::TransferEncoding);
        dropFields(FieldSpan::ContentLength);
    } else {
        closeAfterReply_ = true;
        dropFields(FieldSpan::TransferEncoding);
    }
    if (aborted_) closeAfterReply_ = true;
    if (closeAfterReply_ && !listHasToken(handlerConnection_, "close")) {
        dropFields(FieldSpan::Connection);
        addConnection = ctx_.version >= 11 ? "close" : "";
    }
    // After "101 Switching Protocols" the client speaks another protocol on this
    // connection: nothing after the reply may be read as a request. The reply keeps its
    // fields as they are (Connection: Upgrade).
    if (status_ == 101) closeAfterReply_ = true;

    if (!hasDate_) {
        head_ += "Date: ";
        head_ += httpDate();
        head_ += "\r\n";
    }
    if (computedLength >= 0) {
        head_ += "Content-Length: ";
        appendNumber(head_, static_cast<std::uint64_t>(computedLength));
        head_ += "\r\n";
    }
    if (needsSniffing() && !sample.empty()) {
        head_ += "Content-Type: ";
        head_ += detectContentType(sample);
        head_ += "\r\n";
    }
    if (!addConnection.empty()) {
        head_ += "Connection: ";
        head_ += addConnection;
        head_ += "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    head_ += "\r\n";

    // Body bytes held back so far sit unframed in out_.
    if (isHead || !bodyAllowed) {
        out_.clear();
    } else if (chunked_ && !out_.empty()) {
        appendChunkHeader(head_, out_.size());
        out_ += "\r\n";
    }
}

void ResponseWriter::appendBody(std::string_view data) {
    if (chunked_) appendChunkHeader(out_, data.size());
    out_ += data;
    if (chunked_) out_ += "\r\n";
}

// The buffers of one gathered write: the head, the buffered bytes and `extra` (a chunk of
// its own when `chunk`).
std::size_t ResponseWriter::gather(SendBuffers& buffers, asio::const_buffer extra, bool chunk,
                                   std::string& chunkHeader) const {
    std::size_t n = 0;
    if (!head_.empty()) buffers[n++] = asio::buffer(head_);
    if (!out_.empty()) buffers[n++] = asio::buffer(out_);
    if (extra.size() > 0) {
        if (chunk) {
            appendChunkHeader(chunkHeader, extra.size());
            buffers[n++] = asio::buffer(chunkHeader);
        }
        buffers[n++] = extra;
        if (chunk) buffers[n++] = asio::buffer("\r\n", 2);
    }
    return n;
}

core::Status ResponseWriter::sent(core::Status outcome) {
    head_.clear();
    if (head_.capacity() > keptHeadCapacity) head_.shrink_to_fit();  // a large head, sent: no longer held
    out_.clear();
    if (!outcome) {
        sinkStatus_ = outcome;
        closeAfterReply_ = true;
    }
    return outcome;
}

// Sends them, less what finishNow wrote of them already.
asio::awaitable<core::Status> ResponseWriter::send(asio::const_buffer extra, bool chunk) {
    std::string chunkHeader;
    SendBuffers buffers;
    const std::size_t n = gather(buffers, extra, chunk, chunkHeader);
    if (n == 0) co_return core::Status();
    const std::span<const asio::const_buffer> all(buffers.data(), n);
    core::Status outcome;
    if (sentAhead_ == 0) {
        outcome = co_await sink_.writeAll(all);
    } else {
        const std::vector<asio::const_buffer> rest = bytesAfter(all, sentAhead_);
        sentAhead_ = 0;
        outcome = co_await sink_.writeAll(rest);
    }
    co_return sent(outcome);
}

bool ResponseWriter::holds(std::size_t n) const {
    return sinkStatus_ && wroteHeader_ && !committed_ && out_.size() + n <= bufferBeforeChunking;
}

// What every body write checks first; counts the bytes as written when they may go.
std::optional<core::Error> ResponseWriter::admit(std::size_t n) {
    if (!sinkStatus_) return sinkStatus_.error();
    if (!wroteHeader_) writeHeader(200);
    if (!bodyAllowedForStatus(status_))
        return core::Error("http: request method or response status code does not allow body");
    if (declaredLength_ >= 0 && written_ + static_cast<std::int64_t>(n) > declaredLength_)
        return core::Error("http: wrote more than the declared Content-Length");
    written_ += static_cast<std::int64_t>(n);
    return std::nullopt;
}

core::Result<std::size_t> ResponseWriter::writeHeld(asio::const_buffer data) {
    const std::size_t n = data.size();
    if (!holds(n)) return core::Error("http: held write of bytes that must be sent");  // a fault of the caller
    if (auto refused = admit(n)) return *refused;
    out_.append(static_cast<const char*>(data.data()), n);
    return n;
}

asio::awaitable<core::Result<std::size_t>> ResponseWriter::write(asio::const_buffer data) {
    const std::size_t n = data.size();
    if (auto refused = admit(n)) co_return *refused;
    if (n == 0) co_return n;
    std::string_view bytes(static_cast<const char*>(data.data()), n);

    if (!committed_) {
        if (out_.size() + n <= bufferBeforeChunking) {
            out_ += bytes;
            co_return n;
        }
        // The head goes out now; sniff the first bytes of the body, held back or new.
        std::array<char, sniffLength> sample;
        std::size_t held = std::min(out_.size(), sample.size());
        std::copy_n(out_.data(), held, sample.data());
        std::size_t more = std::min(n, sample.size() - held);
        std::copy_n(bytes.data(), more, sample.data() + held);
        commit(std::string_view(sample.data(), held + more));
    }
    if (ctx_.isHead) co_return n;
    if (out_.size() + n < outBufferSize) {
        appendBody(bytes);
        if (out_.size() + head_.size() < outBufferSize) co_return n;
        data = {};
    }
    core::Status sent = co_await send(data, chunked_);
    if (!sent) co_return sent.error();
    co_return n;
}

asio::awaitable<core::Status> ResponseWriter::flush() {
    if (!sinkStatus_) co_return sinkStatus_;
    if (!wroteHeader_) co_return core::Status();
    if (!committed_) {
        // The head waits for a sample of the body when the type must be guessed from it.
        if (out_.empty() || (needsSniffing() && out_.size() < sniffLength)) co_return core::Status();
        commit(std::string_view(out_).substr(0, sniffLength));
    }
    co_return co_await send();
}

asio::awaitable<core::Result<asio::ip::tcp::socket*>> ResponseWriter::rawBody(std::uint64_t n) {
    asio::ip::tcp::socket* socket = sink_.rawSocket();
    if (!sinkStatus_) co_return sinkStatus_.error();
    const bool fits = declaredLength_ >= 0 && static_cast<std::uint64_t>(declaredLength_ - written_) >= n;
    if (socket == nullptr || !wroteHeader_ || aborted_ || ctx_.isHead || !bodyAllowedForStatus(status_) || !fits)
        co_return nullptr;
    if (!committed_) {
        // The head goes first; a type still to be guessed waits for the body's bytes.
        if (needsSniffing() && out_.size() < sniffLength) co_return nullptr;
        commit(std::string_view(out_).substr(0, sniffLength));
    }
    if (chunked_) co_return nullptr;
    if (auto sent = co_await send(); !sent) co_return sent.error();
    co_return socket;
}

core::Status ResponseWriter::rawWritten(std::uint64_t n, const boost::system::error_code& ec) {
    written_ += static_cast<std::int64_t>(n);
    if (!ec) return {};
    sinkStatus_ = sink_.writeError(ec);
    closeAfterReply_ = true;
    return sinkStatus_;
}

void ResponseWriter::endReply() {
    if (!sinkStatus_) return;
    if (!wroteHeader_) writeHeader(200);
    handlerDone_ = true;
    if (!committed_) commit(std::string_view(out_).substr(0, sniffLength));
    if (aborted_) {
        closeAfterReply_ = true;
        return;
    }
    if (chunked_) out_ += "0\r\n\r\n";
    if (!ctx_.isHead && declaredLength_ >= 0 && bodyAllowedForStatus(status_) && written_ != declaredLength_)
        closeAfterReply_ = true;  // the body fell short of its declared length
}

// Not a coroutine itself: the reply is completed at the call, and the write that sends it
// is the operation returned, with no frame of this function's around it.
asio::awaitable<core::Status> ResponseWriter::finish() {
    if (!ending_) {
        ending_ = true;
        endReply();
    }
    if (!sinkStatus_) return settled(sinkStatus_);
    return send();
}

std::optional<core::Status> ResponseWriter::finishNow() {
    if (ending_) return std::nullopt;
    ending_ = true;
    endReply();
    if (!sinkStatus_) return sinkStatus_;
    std::string chunkHeader;
    SendBuffers buffers;
    const std::size_t n = gather(buffers, {}, false, chunkHeader);
    if (n == 0) return core::Status();
    const std::span<const asio::const_buffer> all(buffers.data(), n);
    core::Status failed;
    const std::size_t taken = sink_.writeNow(all, failed);
    if (!failed || taken == asio::buffer_size(all)) return sent(failed);
    sentAhead_ = taken;
    return std::nullopt;
}

asio::awaitable<void> plainTextError(ResponseWriter& w, std::string_view message, int status) {
    w.header().remove("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string line;
    line.reserve(message.size() + 1);
    line += message;
    line += '\n';
    auto written = co_await w.write(line);
    (void)written;  // a client that has gone is no concern of the error reply
}

}  // namespace pf::http::server
