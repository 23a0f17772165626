// The inbound request parser: the request line and fields of a head (bounded in size as a
// whole), the rules a head must meet before any handler sees it, and the body's framing
// (Content-Length or chunked). It works on bytes alone: the connection feeds it what it
// read, and it can be driven without a socket.
#pragma once

#include "http/server/handler.hpp"
#include "http/server/target.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http::server {

// The longest request head (request line and fields) accepted: 1 MiB of fields plus 4 KiB.
inline constexpr std::size_t maxRequestHead = 1048576 + 4096;

// A request the server answers itself, before any handler, and then closes the connection.
struct Refusal {
    int status;               // 400, 431, 501 or 505 (417 is the connection's own)
    std::string_view detail;  // after ": " in the reply body, when not empty
};

// Parses one request into `req`. Fields go into `req.headers` (Host and Expect are kept
// apart); body bytes go into the buffer the current reader supplied.
class RequestParser final : private boost::beast::http::basic_parser<true> {
    using Base = boost::beast::http::basic_parser<true>;

public:
    explicit RequestParser(Request& req);

    // One step of reading the head from `input`, which holds the unconsumed bytes received
    // so far. `consumed` bytes are taken from the front.
    struct HeadStep {
        std::size_t consumed = 0;
        bool complete = false;           // the head is whole; the body (if any) follows
        std::optional<Refusal> refusal;  // the head can never be accepted
        bool progressed = false;         // parsing moved on: step again before reading more
    };
    HeadStep putHead(std::string_view input);

    // Once the head is complete: the checks that do not depend on framing (one Host, a
    // well-formed target and Host value). Sets `req.host` and `target` (views into
    // `req.target`) when the request passes.
    std::optional<Refusal> checkHead(RequestTarget& target);

    // One step of reading the body from `input` into `out`.
    struct BodyStep {
        std::size_t consumed = 0;
        std::size_t produced = 0;  // bytes written to `out`
        bool failed = false;       // the framing is broken; `error` says how
        boost::system::error_code error;
        bool progressed = false;  // input was consumed and some is left: step again
    };
    BodyStep putBody(std::string_view input, boost::asio::mutable_buffer out);

    // Whether the request (head and body) has been read to its end.
    bool done() const { return plain_ || (is_done() && !broken_); }
    bool keepAlive() const { return plain_ ? plainKeepAlive_ : keep_alive(); }
    std::optional<std::uint64_t> contentLengthRemaining() const {
        if (plain_) return std::nullopt;
        auto left = content_length_remaining();
        return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
    }
    const std::string& expect() const { return expect_; }
    // The value of the (last) Host field, as sent; empty when there was none.
    const std::string& hostField() const { return hostValue_; }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, boost::system::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
        return take(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(boost::system::error_code&) override {}
    std::size_t take(boost::beast::string_view body, boost::system::error_code& ec);
    bool putPlainHead(std::string_view input, HeadStep& step);

    Request& req_;
    std::size_t headBytes_ = 0;
    std::size_t hostCount_ = 0;
    std::string hostValue_;
    std::string expect_;
    bool unsupportedTransferEncoding_ = false;
    boost::asio::mutable_buffer out_;
    std::size_t produced_ = 0;
    // Where the input of the current step begins, and where the trailer section begins
    // once the last chunk's line is parsed: what the chunk bounds are measured against.
    const char* inputStart_ = nullptr;
    const char* trailerStart_ = nullptr;
    // A chunk line or the trailer section ran past its bound; the body reads no further.
    bool broken_ = false;
    // The usual head, whole in the first step and without a body, is read in one pass without
    // Beast's parser (see putPlainHead); the request then has no body, and the parser's own
    // state is left untouched.
    bool firstStep_ = true;
    bool plain_ = false;
    bool plainKeepAlive_ = false;
};

}  // namespace pf::http::server
