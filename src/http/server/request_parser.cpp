#include "http/server/request_parser.hpp"

#include "core/text.hpp"
#include "http/chunk_limits.hpp"
#include "http/grammar.hpp"
#include "http/headers.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace pf::http::server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Bytes a Host value may hold (registered names, IP literals with brackets and zones, port).
bool validHost(std::string_view host) {
    for (unsigned char c : host) {
        bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                  std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Whether the request line is well formed (method, target and version, one space apart,
// ended by CRLF) with a version other than 1.0 and 1.1, which the parser refuses like a malformed line.
bool otherHttpVersion(std::string_view head) {
    const std::size_t end = head.find_first_of("\r\n");
    if (end == std::string_view::npos || head.substr(end, 2) != "\r\n") return false;
    std::string_view line = head.substr(0, end);
    std::string_view v = line.substr(line.rfind(' ') + 1);
    return std::count(line.begin(), line.end(), ' ') == 2 && isHttpVersion(v) && v != "HTTP/1.0" && v != "HTTP/1.1";
}

}  // namespace

RequestParser::RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(maxRequestHead));
    body_limit(boost::none);
    eager(false);
}

RequestParser::HeadStep RequestParser::putHead(std::string_view input) {
    HeadStep step;
    error_code ec;
    step.consumed = put(asio::buffer(input.data(), input.size()), ec);
    headBytes_ += step.consumed;
    const std::size_t left = input.size() - step.consumed;
    // Beast limits the request line and the fields each on their own; the limit here is on
    // the whole head, final blank line included.
    const bool tooLong = is_header_done() ? headBytes_ > maxRequestHead : headBytes_ + left > maxRequestHead;
    if (tooLong || ec == bhttp::error::header_limit) {
        step.refusal = Refusal{431, {}};
    } else if (is_header_done()) {
        req_.headers.shrinkToFit();  // no room kept beyond the fields while the request is served
        step.complete = true;
    } else if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::bad_version && otherHttpVersion(input.substr(step.consumed)))
            step.refusal = Refusal{505, "unsupported protocol version"};
        else if (unsupportedTransferEncoding_)
            step.refusal = Refusal{501, {}};
        else
            step.refusal = Refusal{400, {}};
    } else {
        step.progressed = !ec && step.consumed > 0;
    }
    return step;
}

std::optional<Refusal> RequestParser::checkHead(RequestTarget& target) {
    if (hostCount_ > 1) return Refusal{400, "too many Host headers"};
    const bool connect = req_.method == "CONNECT";
    auto split = splitTarget(req_.target, connect);
    if (!split) return Refusal{400, {}};
    target = *split;
    if (req_.version >= 11 && hostCount_ == 0 && !connect) return Refusal{400, "missing required Host header"};
    if (!validHost(hostValue_)) return Refusal{400, "malformed Host header"};
    const bool urlHasHost =
        target.form == RequestTarget::Form::Absolute || target.form == RequestTarget::Form::Authority;
    if (urlHasHost && !target.host.empty())
        req_.host = target.host;
    else
        req_.host = hostValue_;
    return std::nullopt;
}

RequestParser::BodyStep RequestParser::putBody(std::string_view input, asio::mutable_buffer out) {
    BodyStep step;
    if (broken_) {
        step.failed = true;
        step.error = bhttp::error::bad_chunk;
        return step;
    }
    out_ = out;
    produced_ = 0;
    inputStart_ = input.data();
    trailerStart_ = nullptr;
    error_code ec;
    step.consumed = put(asio::buffer(input.data(), input.size()), ec);
    step.produced = produced_;
    // A chunk line or a trailer section is held whole before the parser takes it: one that
    // runs past its bound, or whose bytes so far already do, breaks the body. Body bytes of
    // this step still go to the reader; the next step reports the failure.
    const bool waiting = ec == bhttp::error::need_more && chunked();
    if ((is_done() && trailerTooLong(trailerStart_, input.data() + step.consumed)) ||
        (waiting && chunkPendingTooLong(input.substr(step.consumed)))) {
        broken_ = true;
        ec = bhttp::error::bad_chunk;
    }
    if (produced_ == 0 && !done()) {
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
            step.failed = true;
            step.error = ec;
        } else {
            step.progressed = step.consumed > 0 && step.consumed < input.size();
        }
    }
    out_ = {};
    return step;
}

// The extensions lie in the input right after the size's hex digits.
void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, error_code& ec) {
    std::string_view ext(extensions.data(), extensions.size());
    if (chunkLineTooLong(inputStart_, ext)) {
        ec = bhttp::error::bad_chunk;
        return;
    }
    if (size == 0) trailerStart_ = ext.data() + ext.size() + 2;  // after the line's CRLF
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code&) {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code& ec) {
    if (is_header_done()) return;  // trailer fields of a chunked body are dropped
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::host) {
        ++hostCount_;
        hostValue_ = v;
        return;
    }
    if (f == bhttp::field::transfer_encoding && !equalsIgnoreCase(v, "chunked")) {
        unsupportedTransferEncoding_ = true;
        ec = bhttp::error::bad_transfer_encoding;
        return;
    }
    if (f == bhttp::field::expect) {
        expect_ = v;
        return;
    }
    req_.headers.addCanonical(std::string_view(name.data(), name.size()), v);
}

// Body bytes go to the reader's buffer; when it is full the parser stops until the next read.
std::size_t RequestParser::take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(out_.size(), body.size());
    if (n == 0) {
        ec = bhttp::error::need_buffer;
        return 0;
    }
    std::memcpy(out_.data(), body.data(), n);
    out_ += n;
    produced_ += n;
    return n;
}

}  // namespace pf::http::server
