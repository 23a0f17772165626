// The response side of an exchange: the head, read and checked, with the framing of its
// body decided; and the body, handed to the caller as a stream that gives the connection
// back to its pool once read to the end.
#pragma once

#include "core/error.hpp"
#include "http/body.hpp"
#include "http/client/connection.hpp"
#include "http/client/plain_head.hpp"
#include "http/client/pool.hpp"
#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace pf::http::client {

// Beast's response parser, with the head's fields going straight into a Headers (names in
// canonical form) instead of into a container of the parser's own: a large head then costs
// no allocation per field, and nothing of it stays with a parser kept for the body. Trailer
// fields are dropped.
class ResponseParser final : public boost::beast::http::response_parser<boost::beast::http::buffer_body> {
public:
    // Where the fields of the head go; null: nowhere.
    void collectInto(Headers* fields) { fields_ = fields; }

private:
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        if (fields_ == nullptr || is_header_done()) return;
        fields_->addCanonical(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }

    Headers* fields_ = nullptr;
};

inline constexpr std::uint32_t maxResponseHeadBytes = 10u << 20;

// The parser of one response, with the check it runs on every chunk-size line: a line
// longer than the bound fails the body. The reader of the body points `inputStart` at
// what it gives the parser; the check notes where the trailer section begins.
struct ResponseReader {
    struct ChunkLineCheck {
        const char* inputStart = nullptr;
        const char* trailerStart = nullptr;  // set once the last chunk's line is parsed
        void operator()(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec);
    };

    ResponseReader() { parser.on_chunk_header(chunkLine); }
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    ResponseParser parser;
    ChunkLineCheck chunkLine;
};

struct ResponseHead {
    enum class Framing { None, Length, Chunked, UntilClose };

    int status = 0;
    Headers headers;                  // canonical names; framing fields removed where consumed
    std::int64_t contentLength = -1;  // as reported to the caller; -1 unknown
    Framing framing = Framing::None;
    std::uint64_t length = 0;  // for Framing::Length
    bool keepAlive = true;
    std::unique_ptr<ResponseReader> reader;  // for Framing::Chunked
};

// Beast's parser reads the head at the start of `bytes` (the heads readPlainHead declines), the
// fields going to `fields`; `used` is set to the bytes it took. A head over `headLimit`
// bytes fails.
core::Result<HeadFacts> readHeadWithParser(ResponseParser& parser, std::string_view bytes, std::uint32_t headLimit,
                                           bool headRequest, Headers& fields, std::size_t& used);

// Reads the head of the next final response on `conn` (informational ones skipped).
// `gotBytes` turns true as soon as any byte of a response has arrived.
boost::asio::awaitable<core::Result<ResponseHead>> readResponseHead(Connection& conn, bool headRequest, bool& gotBytes);

// The body reader for `head`. A response without body gives its connection back at once.
std::unique_ptr<BodyReader> makeResponseBody(std::shared_ptr<Connection> conn, std::shared_ptr<Pool> pool,
                                             ResponseHead& head);

}  // namespace pf::http::client
