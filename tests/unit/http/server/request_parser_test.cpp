/*
 * Drives the request parser as a connection would, feeding it raw bytes in pieces of a chosen
 * size. The caller owns the buffer and erases what each step reports as consumed, so bytes left
 * after the head become the start of the body. The calls go in a fixed order: putHead until the
 * head is complete or refused, then checkHead, then putBody until the parser is done. One helper
 * condenses such a run into a result that tables can compare, and the last test compares two runs
 * over the same head.
 */
#include "http/server/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pf::http::server;

namespace {

struct Outcome {
    // Positive values are the status of a refusal. -1 means the input ended inside the head and -2
    // that the body failed, so neither can be mistaken for an HTTP status.
    int status = 0;  // 0: accepted
    std::string detail;
    std::string host;
    std::string body;
};

// Parses `bytes` given `piece` bytes at a time, as reads from a socket deliver them.
Outcome parse(std::string_view bytes, std::size_t piece = 1) {
    Request req;
    RequestParser parser(req);
    std::string buffer;
    std::size_t offset = 0;
    // Returns false once the input is used up, which is how the loops below learn that waiting for
    // more is useless.
    auto receive = [&] {
        if (offset >= bytes.size()) return false;
        buffer.append(bytes.substr(offset, piece));
        offset += std::min(piece, bytes.size() - offset);
        return true;
    };
    for (;;) {
        auto step = parser.putHead(buffer);
        buffer.erase(0, step.consumed);
        if (step.refusal) return {step.refusal->status, std::string(step.refusal->detail), {}, {}};
        if (step.complete) break;
        // More input is fetched only when a step made no progress, since the buffer may still hold
        // bytes the parser can use.
        if (!step.progressed && !receive()) return {-1, "incomplete head", {}, {}};
    }
    RequestTarget target;
    if (auto refusal = parser.checkHead(target)) return {refusal->status, std::string(refusal->detail), {}, {}};
    Outcome out{0, {}, req.host, {}};
    // Three bytes are too few for "hello", so the body has to come out over several steps.
    char scratch[3];
    while (!parser.done()) {
        auto step = parser.putBody(buffer, boost::asio::buffer(scratch));
        buffer.erase(0, step.consumed);
        // Output is kept before the failure check, so a broken body still shows what was decoded
        // ahead of the error.
        out.body.append(scratch, step.produced);
        if (step.failed) return {-2, step.error.message(), {}, out.body};
        // Reached with no output, no progress and no input left. A body cut short ends here with
        // status 0 and whatever was read.
        if (step.produced == 0 && !step.progressed && !receive()) break;
    }
    return out;
}

TEST(RequestParser, HeadsAcceptedAndRefused) {
    // The value alone is as long as the limit, so the request line and field names push the head
    // past it.
    const std::string big(maxRequestHead, 'a');
    // A host in the target wins over the Host field, and HTTP/1.0 may go without one. "GET /x y
    // HTTP/2.0" expects 400 and not 505, so a malformed request line counts before an unsupported
    // version.
    struct Case {
        std::string head;
        int status;
        std::string detail;  // or the host of an accepted request
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", 0, "a.test"},
        {"GET http://b.test:8080/x HTTP/1.1\r\nHost: a.test\r\n\r\n", 0, "b.test:8080"},
        {"GET /x HTTP/1.0\r\n\r\n", 0, ""},
        {"GET /x HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
        {"GET /x HTTP/1.1\r\nHost: a<b\r\n\r\n", 400, "malformed Host header"},
        {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
        {"GET /x HTTP/1.x\r\nHost: a\r\n\r\n", 400, ""},
        {"GET /x y HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        {"GET /x y HTTP/2.0\r\nHost: a\r\n\r\n", 400, ""},
        {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
        {"GET /x HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", 431, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 60));
        // The outcome must not depend on how the bytes are split: singly, in sevens or all at
        // once.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.head.size()}) {
            Outcome o = parse(c.head, piece);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(c.status == 0 ? o.host : o.detail, c.detail);
        }
    }
}

TEST(RequestParser, BodiesReadInSmallPieces) {
    const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n";
    // "NEXT" lies beyond the five announced bytes and must stay out of the body.
    EXPECT_EQ(parse(head + "Content-Length: 5\r\n\r\nhelloNEXT", 2).body, "hello");
    // The chunk extension ";x=y" and the trailer "T: v" are read past without reaching the body.
    EXPECT_EQ(parse(head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nT: v\r\n\r\n", 4).body,
              "hello");
    Outcome broken = parse(head + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\nzz\r\n", 4);
    EXPECT_EQ(broken.status, -2);
    EXPECT_EQ(broken.body, "hel");
}

}  // namespace

// A head that arrives whole may be read in one pass without Beast's parser; split in pieces
// it always goes through Beast's. Both must understand it alike.
TEST(RequestParser, AHeadReadWholeReadsAsTheSameHeadInPieces) {
    struct Seen {
        bool complete = false;
        std::string method, target, hostField, fields;
        unsigned version = 0;
        bool keepAlive = false, done = false;
        std::optional<std::uint64_t> remaining;
        // The defaulted comparison covers each member, so a field added here is compared as well.
        bool operator==(const Seen&) const = default;
    };
    auto read = [](std::string_view head, std::size_t piece) {
        Request req;
        RequestParser parser(req);
        std::string buffer;
        Seen seen;
        // The position may step past the end, but the loop condition stops before substr could
        // throw for it.
        for (std::size_t at = 0; at < head.size() && !seen.complete;) {
            buffer.append(head.substr(at, piece));
            at += piece;
            for (;;) {
                auto step = parser.putHead(buffer);
                buffer.erase(0, step.consumed);
                seen.complete = step.complete;
                if (step.complete || step.refusal || !step.progressed) break;
            }
        }
        // Two incomplete heads would both return this nearly empty value and compare equal, which
        // is why the caller also checks for completeness.
        if (!seen.complete) return seen;
        seen.method = req.method;
        seen.target = req.target;
        seen.version = req.version;
        seen.hostField = parser.hostField();
        for (const auto& f : req.headers) seen.fields.append(f.name).append(": ").append(f.value).append("\n");
        seen.keepAlive = parser.keepAlive();
        seen.done = parser.done();
        seen.remaining = parser.contentLengthRemaining();
        return seen;
    };
    // checkHead is not called on these, so heads with no Host or with two can still be read to
    // their end.
    const std::string heads[] = {
        "GET /x HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-Proto: http\r\n\r\n",
        "HEAD http://b.test/y?q=1 HTTP/1.0\r\nconnection: Keep-Alive\r\nACCEPT:  */* \r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nx-a: \xc3\xa9\t\r\nEmpty:\r\n\r\n",
        "GET /x HTTP/1.0\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: a\r\nFolded: a\r\n b\r\n\r\n",
        "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        const Seen whole = read(head, head.size());
        EXPECT_TRUE(whole.complete);
        EXPECT_EQ(whole, read(head, 5));
    }
}
