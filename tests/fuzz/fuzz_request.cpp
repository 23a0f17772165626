// The inbound request parser, driven the way a connection drives it: bytes arrive in
// pieces (the first input byte picks the piece size and the reader's buffer size), the head
// is parsed and checked, then the body is read to its end.
//
// Checked besides memory safety: the parser never reports more bytes consumed than it was
// given; accepting or refusing (once decided), the request as understood (keep-alive
// included) and the body do not depend on how the bytes were split (a head that comes whole
// at once may be read without Beast's parser, one split in pieces never is); a head that is
// accepted, written out again from what the parser understood, parses to the same request;
// a body read to its end, sent again in chunks of our own, reads back the same.
#include "http/server/request_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using pf::http::server::Refusal;
using pf::http::server::Request;
using pf::http::server::RequestParser;
using pf::http::server::RequestTarget;

void require(bool ok) {
    if (!ok) std::abort();
}

struct Parsed {
    enum class Outcome { Incomplete, Refused, Accepted } outcome = Outcome::Incomplete;
    int status = 0;
    Request req;
    std::string expect;
    std::string hostField;
    bool keepAlive = false;
    bool bodyDone = false;
    bool bodyFailed = false;
    std::string body;
};

// Feeds `input` to a parser in pieces of `piece` bytes; body reads use `outSize` bytes.
Parsed parse(std::string_view input, std::size_t piece, std::size_t outSize) {
    Parsed p;
    RequestParser parser(p.req);
    std::string buffer;
    std::size_t offset = 0;
    auto receive = [&] {
        if (offset >= input.size()) return false;
        std::size_t n = std::min(piece, input.size() - offset);
        buffer.append(input.substr(offset, n));
        offset += n;
        return true;
    };
    // Every pass either consumes bytes or receives some: the loops are bounded by the input.
    const std::size_t passes = 2 * input.size() + 4;
    bool headDone = false;
    for (std::size_t i = 0; i < passes && !headDone; ++i) {
        if (!buffer.empty()) {
            auto step = parser.putHead(buffer);
            require(step.consumed <= buffer.size());
            buffer.erase(0, step.consumed);
            if (step.refusal) {
                p.outcome = Parsed::Outcome::Refused;
                p.status = step.refusal->status;
                return p;
            }
            if (step.complete) {
                headDone = true;
                break;
            }
            if (step.progressed) continue;
        }
        if (!receive()) return p;
    }
    require(headDone);
    RequestTarget target;
    if (auto refusal = parser.checkHead(target)) {
        p.outcome = Parsed::Outcome::Refused;
        p.status = refusal->status;
        return p;
    }
    p.outcome = Parsed::Outcome::Accepted;
    p.expect = parser.expect();
    p.hostField = parser.hostField();
    p.keepAlive = parser.keepAlive();
    std::string out(outSize, '\0');
    for (std::size_t i = 0; i < passes; ++i) {
        if (parser.done()) break;
        if (!buffer.empty()) {
            auto step = parser.putBody(buffer, boost::asio::buffer(out));
            require(step.consumed <= buffer.size() && step.produced <= out.size());
            buffer.erase(0, step.consumed);
            p.body.append(out.data(), step.produced);
            if (step.failed) {
                p.bodyFailed = true;
                break;
            }
            if (step.produced > 0 || step.progressed) continue;
        }
        if (!receive()) break;
    }
    p.bodyDone = parser.done();
    require(p.body.size() <= input.size());
    return p;
}

std::string fieldsText(const Request& req) {
    std::string text;
    for (const auto& f : req.headers) {
        text.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    return text;
}

// The head as the parser understood it; Transfer-Encoding and Content-Length come back with
// the fields, so the body is framed as before.
std::string head(const Parsed& p) {
    std::string text = p.req.method + " " + p.req.target + " HTTP/" + std::to_string(p.req.version / 10) + "." +
                       std::to_string(p.req.version % 10) + "\r\n";
    if (p.req.version >= 11 || !p.hostField.empty()) text += "Host: " + p.hostField + "\r\n";
    if (!p.expect.empty()) text += "Expect: " + p.expect + "\r\n";
    return text + fieldsText(p.req) + "\r\n";
}

bool sameRequest(const Parsed& a, const Parsed& b) {
    return a.outcome == b.outcome && a.req.method == b.req.method && a.req.target == b.req.target &&
           a.req.version == b.req.version && a.req.host == b.req.host && a.hostField == b.hostField &&
           a.expect == b.expect && a.keepAlive == b.keepAlive && fieldsText(a.req) == fieldsText(b.req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + (data[0] & 0x3f);
    const std::size_t outSize = 1 + (data[0] >> 6) * 700;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Parsed whole = parse(input, input.size() + 1, 4096);
    Parsed split = parse(input, piece, outSize);
    // A malformed line ending met only at the end of one piece may leave the head waiting
    // for more instead of refused (the head limit still bounds it), and which fault of a
    // malformed head is seen first (and so its status) may depend on the pieces; once both
    // have decided, they agree on accepting or refusing.
    const auto undecided = Parsed::Outcome::Incomplete;
    if (whole.outcome != undecided && split.outcome != undecided) require(whole.outcome == split.outcome);
    if (whole.outcome != Parsed::Outcome::Accepted || split.outcome != Parsed::Outcome::Accepted) return 0;
    require(sameRequest(whole, split));
    require(whole.bodyFailed == split.bodyFailed);
    if (!whole.bodyFailed) require(whole.body == split.body && whole.bodyDone == split.bodyDone);

    // What the parser understood, written out again, means the same.
    const std::string again = head(whole);
    Parsed reparsed = parse(again, again.size() + 1, 4096);
    require(sameRequest(whole, reparsed));

    // A body read to its end, sent again in chunks, reads back the same bytes.
    if (whole.bodyDone && !whole.bodyFailed && whole.req.headers.has("Transfer-Encoding")) {
        std::string chunked = again;
        for (std::size_t at = 0; at < whole.body.size(); at += 1000) {
            std::string_view chunk = std::string_view(whole.body).substr(at, 1000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            chunked.append(size).append(chunk).append("\r\n");
        }
        chunked += "0\r\n\r\n";
        Parsed resent = parse(chunked, piece, outSize);
        require(resent.bodyDone && !resent.bodyFailed && resent.body == whole.body);
    }
    return 0;
}
