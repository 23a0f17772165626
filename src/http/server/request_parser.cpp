#include "http/server/request_parser.hpp"

#include "core/text.hpp"
#include "http/chunk_limits.hpp"
#include "http/grammar.hpp"
#include "http/head_lines.hpp"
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

// The longest head read without Beast's parser: far below every bound of the head.
constexpr std::size_t maxPlainHead = 64 * 1024;

// A byte of a request target as Beast's parser takes it: no control byte, space or DEL.
bool targetByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
}

// "METHOD SP target SP HTTP/1.x": the method, the target and the version's minor digit.
bool requestLine(std::string_view line, std::string_view& method, std::string_view& target, bool& http11) {
    std::size_t at = 0;
    while (at < line.size() && inClass(line[at], tokenChar)) ++at;
    if (at == 0 || at >= line.size() || line[at] != ' ') return false;
    method = line.substr(0, at);
    const std::size_t targetAt = ++at;
    while (at < line.size() && targetByte(line[at])) ++at;
    if (at == targetAt || at >= line.size() || line[at] != ' ') return false;
    target = line.substr(targetAt, at - targetAt);
    const std::string_view version = line.substr(at + 1);
    http11 = version == "HTTP/1.1";
    return http11 || version == "HTTP/1.0";
}

}  // namespace

RequestParser::RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(maxRequestHead));
    body_limit(boost::none);
    eager(false);
}

// A head that came whole in the first step is read in one pass when it is plain: a request
// line of a token method, a target of visible bytes and HTTP/1.0 or HTTP/1.1, plain field
// lines (see HeadLines), no Content-Length, Transfer-Encoding, Expect or Upgrade, and
// Connection fields of "close" or "keep-alive" alone. Such a head reads as Beast's parser
// reads it (the request fuzz target compares whole and split input, which take both ways);
// any other head goes to Beast's parser.
bool RequestParser::putPlainHead(std::string_view input, HeadStep& step) {
    const std::size_t end = input.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 > maxPlainHead) return false;
    HeadLines lines(input.substr(0, end + 4));
    std::string_view line, method, target;
    bool http11 = false;
    if (!lines.startLine(line) || !requestLine(line, method, target, http11)) return false;
    ConnectionTokens connection;
    bool plain = false;
    HeadLines::Field f;
    for (;;) {
        if (lines.atEmptyLine()) {
            plain = lines.finish();
            break;
        }
        if (!lines.field(f)) break;
        const FieldKind kind = kindOf(f.name);
        if (kind == FieldKind::Host) {
            ++hostCount_;
            hostValue_ = f.value;
            continue;
        }
        if (kind == FieldKind::Connection) {
            if (!connection.note(f.value)) break;
        } else if (kind != FieldKind::Other) {
            break;  // a body, an expectation or an upgrade: Beast's parser reads such a head
        }
        addField(req_.headers, f);
    }
    if (!plain) {
        req_.headers.clear();
        hostCount_ = 0;
        hostValue_.clear();
        return false;
    }
    req_.method = method;
    req_.target = target;
    req_.version = http11 ? 11 : 10;
    req_.headers.shrinkToFit();
    plain_ = true;
    plainKeepAlive_ = connection.keptAlive(http11);
    headBytes_ = end + 4;
    step.consumed = end + 4;
    step.complete = true;
    return true;
}

RequestParser::HeadStep RequestParser::putHead(std::string_view input) {
    HeadStep step;
    if (firstStep_) {
        firstStep_ = false;
        if (putPlainHead(input, step)) return step;
    }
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
    if (plain_) return step;  // no body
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
