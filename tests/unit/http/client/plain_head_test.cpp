/*
 * Runs readPlainHead over a table of response heads and checks which it takes and which it
 * declines. A head it takes is read again by readHeadWithParser, and both must agree on the
 * status, the connection's reuse, the length, the completeness and the fields. A declined head
 * must leave its field store empty. A second test pins exact values for one head, because a
 * comparison alone would miss a mistake that both readers share.
 */
#include "http/client/plain_head.hpp"
#include "http/client/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace pf::http;
using namespace pf::http::client;
using namespace std::string_literals;

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Nothing is sorted or merged here, so the order of the fields and repeated names count when two
// lists are compared.
FieldList listOf(const Headers& h) {
    FieldList out;
    for (const auto& f : h) out.emplace_back(f.name, f.value);
    return out;
}

}  // namespace

// Every head the one-pass reader takes must read the same through Beast's parser; the heads
// it declines go to Beast's parser, and it leaves nothing behind in the field store.
TEST(PlainHead, TakesTheUsualHeadsAsBeastReadsThemAndDeclinesTheRest) {
    struct Case {
        std::string head;
        bool headRequest;
        bool taken;
    };
    // The NUL row needs the s suffix: without it the string would end at the NUL, and the head
    // would be declined for lacking its end instead. The letters after the hex escapes are not hex
    // digits, or they would be read as part of the escape. For Content-Length the number of digits
    // matters as well as the value: a padded 12 is taken, while a longer padded 1 is declined.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n"
         "Connection: keep-alive\r\n\r\n",
         false, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, true},
        {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false, true},  // to the close
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, true},
        {"HTTP/1.1 200 OK\r\n\r\n", true, true},
        {"HTTP/1.1 200 \r\nx-lower-case: a\r\nEmpty:\r\nSpaced:  \t v a l \t \r\nObs: caf\xc3\xa9\r\n"
         "Content-Length: 0\r\n\r\n",
         false, true},
        {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nPROXY-CONNECTION: CLOSE\r\nContent-Length: 1\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 000000000000000012\r\n\r\n", false, true},
        {"HTTP/1.1 599 x\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\n", false, true},

        {"HTTP/1.1 100 Continue\r\n\r\n", false, false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000001\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Upgrade\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nFolded: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nBad Name: a\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nName : a\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n: a\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nCtl: a\x01z\r\nContent-Length: 0\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nNul: a\0z\r\n\r\n"s, false, false},
        {"HTTP/1.1 200 OK\r\nDel: a\x7fz\r\n\r\n", false, false},
        // Past the first eight bytes of a long value, where it is scanned a word at a time.
        {"HTTP/1.1 200 OK\r\nLong: abcdefghijklmnop\x7fqrstuvwx\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nLong: abcdefghijklmnopq\x01rstuvwxyz\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nLong: abcdefghijklmnopqrstuvw\tx\xff\x80yz\r\nContent-Length: 0\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nLf: a\nb\r\n\r\n", false, false},
        {"HTTP/2.0 200 OK\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\tTab\r\n\r\n", false, false},
        {"HTTP/1.1 600 Odd\r\n\r\n", false, false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\nX: a\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n\r\nextra", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // New for each row, so fields of an earlier head cannot hide in the checks.
        Headers plainFields;
        auto plain = readPlainHead(c.head, c.headRequest, plainFields);
        // A mismatch ends the whole test here, so the rows after it do not run.
        ASSERT_EQ(plain.has_value(), c.taken);
        if (!plain) {
            // Some heads go wrong only after a good field, such as the second of two
            // Content-Length lines. The first must not stay behind, or reading the head again into
            // the same store would double it.
            EXPECT_TRUE(plainFields.empty());
            continue;
        }
        // A Beast parser reads one message, so each head gets its own reader.
        ResponseReader reader;
        Headers beastFields;
        std::size_t used = 0;
        // Gets the same headRequest flag as the plain reader, since a reply to HEAD has no body
        // whatever its Content-Length says.
        auto beast = readHeadWithParser(reader.parser, c.head, maxResponseHeadBytes, c.headRequest, beastFields, used);
        // The message is built only when the check fails, so error() is not called on a success.
        ASSERT_TRUE(beast) << beast.error().message();
        // Each head taken ends with its blank line, so the parser must use up every byte.
        EXPECT_EQ(used, c.head.size());
        EXPECT_EQ(plain->status, beast->status);
        EXPECT_EQ(plain->keepAlive, beast->keepAlive);
        EXPECT_EQ(plain->contentLength, beast->contentLength);
        EXPECT_EQ(plain->complete, beast->complete);
        EXPECT_EQ(listOf(plainFields), listOf(beastFields));
    }
}

// Uses a lower-case name and blanks around a value, to show that the stored field has the
// canonical name and the trimmed value.
TEST(PlainHead, FieldsAndFacts) {
    Headers fields;
    auto head = readPlainHead(
        "HTTP/1.0 203 Non-Authoritative\r\ncontent-type:  text/html \r\nConnection: keep-alive\r\n"
        "Content-Length: 42\r\n\r\n",
        false, fields);
    // The checks below dereference head, so the test must stop here when it was declined.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 203);
    // HTTP/1.0 closes by default, so this can only come from the Connection field.
    EXPECT_TRUE(head->keepAlive);
    EXPECT_EQ(head->contentLength, 42u);
    // The 42 bytes of body announced are still to come after the head.
    EXPECT_FALSE(head->complete);
    EXPECT_EQ(listOf(fields),
              (FieldList{{"Content-Type", "text/html"}, {"Connection", "keep-alive"}, {"Content-Length", "42"}}));
}
