// The upstream response: head, body framing (Content-Length, chunked with its chunk-line
// and trailer bounds, to the close) and gzip decoding, read through the client's own code
// from an in-memory stream.
//
// Input: one byte of options (bit 0: the request was HEAD; bit 1: gzip bodies are decoded;
// bits 2-4: the size of each read), then the bytes the server sends.
//
// Checked: every failure is a clean error; a chunked body that was accepted kept every
// chunk-size line and its trailer section within their bounds; what was accepted, written
// again in a plain form (our own status line, the fields as understood, the body bytes as
// decoded, re-encoded with our own chunking or gzip), reads back to the same status,
// fields, framing and body; and the heads of an accepted reply, their CRLF line ends
// made line feeds alone, read the same with the same body bytes after them. Besides, the
// input up to its first empty line, when the one-pass reader of plain heads takes it, reads
// the same through Beast's parser: status, keep-alive, length, completeness and fields.
#include "http/client/gzip_body.hpp"
#include "http/client/plain_head.hpp"
#include "http/client/response.hpp"
#include "http/headers.hpp"
#include "http/strand.hpp"
#include "memory_stream.hpp"

#include <zlib.h>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace pf::http::client;
using pf::fuzz::require;
using pf::http::equalsIgnoreCase;
using Framing = ResponseHead::Framing;

constexpr std::size_t maxDecoded = 1u << 20;  // a gzip bomb is cut off here; no round trip then
constexpr std::size_t maxChunkLine = 4096;
constexpr std::size_t maxTrailerSection = 4096;

struct Options {
    bool headRequest = false;
    bool gzip = false;
    std::size_t piece = 1;
};

struct Outcome {
    bool headOk = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    Framing framing = Framing::None;
    std::int64_t contentLength = -1;
    std::size_t bodyStart = 0;  // offset of the first byte after the head in the input
    bool decoded = false;       // the body went through the gzip decoder
    std::string body;           // bytes read before the end or the failure
    bool bodyOk = false;        // read to its end without an error
    bool cut = false;           // stopped at maxDecoded
};

boost::asio::awaitable<void> exchange(boost::asio::any_io_executor ex, std::string_view input, Options opt,
                                      Outcome& out) {
    auto conn = std::make_shared<Connection>(pf::http::makeStrand(ex));
    auto stream = std::make_unique<pf::fuzz::MemoryStream>(ex, input, opt.piece);
    auto* mem = stream.get();
    conn->stream = std::move(stream);
    conn->keepAlive = false;  // the pool closes it on release instead of parking a read on it
    bool gotBytes = false;
    auto head = co_await readResponseHead(*conn, opt.headRequest, gotBytes);
    if (!head) {
        require(!head.error().message().empty());
        co_return;
    }
    out.headOk = true;
    out.status = head->status;
    for (const auto& f : head->headers) out.fields.emplace_back(f.name, f.value);
    out.framing = head->framing;
    out.contentLength = head->contentLength;
    out.bodyStart = mem->consumed() - conn->buffer.size();

    auto encoding = head->headers.get("Content-Encoding");
    out.decoded =
        opt.gzip && head->framing != Framing::None && encoding && pf::http::equalsIgnoreCase(*encoding, "gzip");
    auto pool = std::make_shared<Pool>();
    auto body = makeResponseBody(conn, pool, *head);
    if (out.decoded) body = makeGzipBody(std::move(body));
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto n = co_await body->read(boost::asio::buffer(buf));
        if (!n) {
            require(!n.error().message().empty());
            break;
        }
        if (*n == 0) {
            out.bodyOk = true;
            break;
        }
        require(*n <= buf.size());
        out.body.append(buf.data(), *n);
        if (out.body.size() > maxDecoded) {
            out.cut = true;
            body->close();
            break;
        }
    }
}

Outcome run(std::string_view input, Options opt) {
    Outcome out;
    pf::fuzz::runToEnd([&](boost::asio::any_io_executor ex) { return exchange(ex, input, opt, out); });
    return out;
}

// Our own chunking: chunk sizes taken from the bytes themselves, so that a round trip sees
// many shapes; one chunk with an extension, and a trailer field.
std::string chunked(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + static_cast<unsigned char>(bytes[at]) % 97);
        std::string size;
        for (std::size_t v = n; v != 0; v >>= 4) size.insert(size.begin(), hex[v & 15]);
        out += size + (at == 0 ? ";x=1" : "") + "\r\n";
        out.append(bytes.substr(at, n));
        out += "\r\n";
        at += n;
    }
    return out + "0\r\nX-Trailer: t\r\n\r\n";
}

std::string gzipped(std::string_view bytes) {
    z_stream z{};
    require(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    require(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A chunked body the client accepted, walked again by hand: every chunk-size line (size
// and extensions) and the trailer section stay within the bounds the client enforces.
void checkChunkBounds(std::string_view body) {
    std::size_t at = 0;
    for (;;) {
        std::size_t eol = body.find("\r\n", at);
        require(eol != std::string_view::npos);
        require(eol - at <= maxChunkLine);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (; at + digits < eol; ++digits) {
            char c = body[at + digits];
            int v = c >= '0' && c <= '9'                     ? c - '0'
                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                             : -1;
            if (v < 0) break;
            size = size * 16 + static_cast<unsigned>(v);
        }
        require(digits != 0);
        at = eol + 2;
        if (size == 0) break;
        require(size <= body.size() - at);
        at += size + 2;
    }
    std::size_t end = at;  // the trailer fields, each with its line end, then the empty line
    for (;;) {
        std::size_t eol = body.find("\r\n", end);
        require(eol != std::string_view::npos);
        bool empty = eol == end;
        end = eol + 2;
        if (empty) break;
    }
    require(end - at <= maxTrailerSection + 2);
}

// The fields as understood; without Content-Length where it framed the body (a rewritten
// body may differ in length: gzip output is not the peer's).
std::vector<std::pair<std::string, std::string>> withoutLength(const Outcome& o) {
    auto fields = o.fields;
    if (o.framing == Framing::Length)
        std::erase_if(fields, [](const auto& f) { return equalsIgnoreCase(f.first, "Content-Length"); });
    return fields;
}

// The head as understood and the body as decoded, written again in a plain form.
std::string rewrite(const Outcome& o) {
    char status[4];
    std::snprintf(status, sizeof status, "%03d", o.status);
    std::string out = "HTTP/1.1 " + std::string(status) + " R\r\n";
    std::string body = o.decoded ? gzipped(o.body) : o.body;
    for (const auto& [name, value] : o.fields) {
        if (o.framing == Framing::Length && equalsIgnoreCase(name, "Content-Length")) continue;
        out += name + ": " + value + "\r\n";
    }
    if (o.framing == Framing::Length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (o.framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (o.framing == Framing::Chunked)
        out += chunked(body);
    else if (o.framing != Framing::None)
        out += body;
    return out;
}

std::vector<std::pair<std::string, std::string>> listOf(const pf::http::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : h) out.emplace_back(f.name, f.value);
    return out;
}

void checkPlainHead(std::string_view input, bool headRequest) {
    const std::size_t end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const std::string_view head = input.substr(0, end + 4);
    pf::http::Headers plainFields;
    auto plain = readPlainHead(head, headRequest, plainFields);
    if (!plain) {
        require(plainFields.empty());
        return;
    }
    ResponseReader reader;
    pf::http::Headers beastFields;
    std::size_t used = 0;
    auto beast = readHeadWithParser(reader.parser, head, maxResponseHeadBytes, headRequest, beastFields, used);
    require(beast.has_value() && used == head.size());
    require(plain->status == beast->status && plain->keepAlive == beast->keepAlive);
    require(plain->contentLength == beast->contentLength && plain->complete == beast->complete);
    require(listOf(plainFields) == listOf(beastFields));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Options opt;
    opt.headRequest = (data[0] & 1) != 0;
    opt.gzip = (data[0] & 2) != 0;
    opt.piece = pf::fuzz::pieceSize(static_cast<std::uint8_t>(data[0] >> 2));
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    checkPlainHead(input, opt.headRequest);

    Outcome first = run(input, opt);
    if (!first.headOk || first.cut) return 0;
    if (first.framing == Framing::Chunked && first.bodyOk) checkChunkBounds(input.substr(first.bodyStart));

    // Line ends of the heads (any informational ones included) as bare line feeds; the
    // body bytes stay as they came.
    std::string bare;
    for (std::string_view heads = input.substr(0, first.bodyStart); !heads.empty();) {
        std::size_t crlf = heads.find("\r\n");
        bare.append(heads.substr(0, crlf));
        if (crlf == std::string_view::npos) break;
        bare += '\n';
        heads.remove_prefix(crlf + 2);
    }
    bare.append(input.substr(first.bodyStart));
    Outcome lf = run(bare, opt);
    require(lf.headOk && lf.status == first.status && lf.fields == first.fields && lf.framing == first.framing);
    require(lf.contentLength == first.contentLength && lf.bodyOk == first.bodyOk);
    // A body that fails may fail after other bytes: its pieces are split elsewhere now.
    require(!first.bodyOk || lf.body == first.body);

    // A body that ended early cannot be written again with the same framing (a length of
    // zero is no body at all); only whole replies make the round trip.
    if (!first.bodyOk) return 0;
    const std::string again = rewrite(first);
    Outcome second = run(again, opt);
    require(second.headOk);
    require(second.status == first.status);
    require(second.framing == first.framing);
    require(withoutLength(second) == withoutLength(first));
    if (first.framing != Framing::Length) require(second.contentLength == first.contentLength);
    require(second.decoded == first.decoded);
    require(second.bodyOk);
    require(second.body == first.body);
    return 0;
}
