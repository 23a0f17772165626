/*
 * Checks the byte-level rules of HTTP text: character classes and sets, tokens, trimming, list
 * lookups, version and status lines, percent escapes, and the wording of socket errors. Most tests
 * walk a table of literal inputs and print the input when a row fails, so covering another input
 * means adding a row. The tests share no state and may run in any order. The character sets built
 * near the top are also what the percent-encoding rows pass in to say which bytes stay as they
 * are.
 */
#include "http/grammar.hpp"
#include "http/net_text.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include <optional>
#include <string>

using namespace pf::http;

TEST(Grammar, CharClassTable) {
    struct Case {
        char c;
        std::uint8_t classes;
    };
    const Case cases[] = {
        {'a', tokenChar | lowerLetter | unreservedChar},
        {'Z', tokenChar | upperLetter | unreservedChar},
        {'7', tokenChar | digitChar | unreservedChar},
        {'-', tokenChar | unreservedChar},
        {'~', tokenChar | unreservedChar},
        {'!', tokenChar | subDelimChar},
        {'(', subDelimChar},
        {'^', tokenChar},
        {' ', owsChar | blankChar},
        {'\t', owsChar | blankChar},
        {'\r', blankChar},
        {':', 0},
        {'"', 0},
        {'\0', 0},
        {'\x7f', 0},
        {'\xe9', 0},
    };
    // The cast matters where char is signed: '\xe9' is then negative and would index before the
    // table's start. Comparing the whole mask makes an extra class fail as well as a missing one.
    for (const auto& c : cases) EXPECT_EQ(charClass[static_cast<unsigned char>(c.c)], c.classes) << int(c.c);
}

TEST(Grammar, CharSetBuildsFromClassesListsAndRanges) {
    // The operators apply left to right: the ten digits, plus x and y, minus 5. Declaring the
    // result constexpr also proves that a set can be built at compile time.
    constexpr CharSet s = CharSet(digitChar) + "xy" - "5";
    EXPECT_TRUE(s.contains('0'));
    EXPECT_FALSE(s.contains('5'));
    EXPECT_TRUE(s.contains('y'));
    EXPECT_FALSE(s.contains('a'));
    constexpr CharSet ascii = CharSet::range(0, 0x7F);
    EXPECT_TRUE(ascii.contains('\0'));
    EXPECT_TRUE(ascii.contains('\x7f'));
    EXPECT_FALSE(ascii.contains('\x80'));
    EXPECT_TRUE(CharSet::range(0, 255).contains('\xff'));
}

TEST(Grammar, IsToken) {
    const std::pair<const char*, bool> cases[] = {
        {"GET", true},  {"X-My_Header.1", true}, {"!#$%&'*+-.^_`|~", true}, {"", false},    {"a b", false},
        {"a:b", false}, {"caf\xc3\xa9", false},  {"a\x7f", false},          {"(x)", false}, {"a\"", false},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(isToken(in), want) << in;
}

TEST(Grammar, Trims) {
    struct Case {
        const char* in;
        const char* ows;
        const char* blanks;
    };
    // trimOws strips spaces and tabs only, while trimBlanks also strips CR and LF, so " \t\r\n"
    // becomes "\r\n" for the first and empty for the second. Vertical tabs stay for both, as do
    // blanks inside the text.
    const Case cases[] = {
        {" \tv a l\t ", "v a l", "v a l"}, {"\r\n v \r\n", "\r\n v \r\n", "v"}, {"", "", ""},
        {" \t\r\n", "\r\n", ""},           {"\vx\v", "\vx\v", "\vx\v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimOws(c.in), c.ows) << c.in;
        EXPECT_EQ(trimBlanks(c.in), c.blanks) << c.in;
    }
}

TEST(Grammar, TokenListsAndWords) {
    struct Case {
        const char* in;
        bool listed;  // listHasToken(in, "close")
        bool word;    // hasWord(in, "close")
    };
    // A list element has to equal the token once its blanks are trimmed, so "close x" is not
    // listed, yet hasWord finds it because it also splits at blanks. A semicolon splits for
    // neither, so "close;q=1" matches nothing.
    const Case cases[] = {
        {"close", true, true},       {"keep-alive, Close", true, true},
        {"\tCLOSE\t,x", true, true}, {"close x", false, true},
        {"x close", false, true},    {"closed", false, false},
        {"enclose", false, false},   {"close;q=1", false, false},
        {",,", false, false},        {"", false, false},
        {"clos", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listHasToken(c.in, "close"), c.listed) << c.in;
        EXPECT_EQ(hasWord(c.in, "close"), c.word) << c.in;
    }
}

TEST(Grammar, IsHttpVersion) {
    // The form is fixed at eight bytes with one digit on each side of the dot, so "HTTP/1.10"
    // fails while "HTTP/9.9" passes. The prefix is case-sensitive.
    const std::pair<const char*, bool> cases[] = {
        {"HTTP/1.1", true}, {"HTTP/2.0", true},  {"HTTP/9.9", true},  {"http/1.1", false}, {"HTTP/1.10", false},
        {"HTTP/11", false}, {"HTTP/a.1", false}, {"HTTP/1,1", false}, {"", false},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(isHttpVersion(in), want) << in;
}

TEST(Grammar, SplitStatusLine) {
    struct Case {
        const char* in;
        const char* version;  // or the error's message
        const char* code;
        const char* reason;
    };
    // Repeated spaces before the code are skipped, but just one is dropped after it, so "200  two"
    // yields the reason " two". With no reason, the space after the code may be present or
    // missing.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "HTTP/1.1", "200", "OK"},
        {"HTTP/1.0   404 Not Found", "HTTP/1.0", "404", "Not Found"},
        {"HTTP/1.1 204", "HTTP/1.1", "204", ""},
        {"HTTP/1.1 204 ", "HTTP/1.1", "204", ""},
        {"HTTP/1.1 200  two", "HTTP/1.1", "200", " two"},
        {"HTTP/1.1", "malformed HTTP response \"HTTP/1.1\"", nullptr, nullptr},
        {"HTTP/1.1 20 OK", "malformed HTTP status code \"20\"", nullptr, nullptr},
        {"HTTP/1.1 2000", "malformed HTTP status code \"2000\"", nullptr, nullptr},
        {"HTTP/1.1 abc", "malformed HTTP status code \"abc\"", nullptr, nullptr},
        {"HTTP/x 200 OK", "malformed HTTP version \"HTTP/x\"", nullptr, nullptr},
        {"SSH-2.0 200", "malformed HTTP version \"SSH-2.0\"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto r = splitStatusLine(c.in);
        if (!c.code) {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.version);
            continue;
        }
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->version, c.version);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->reason, c.reason);
    }
    // The second argument caps how much of the input the message quotes: four bytes leave "HTTP".
    auto cut = splitStatusLine("HTTP/1.1", 4);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "malformed HTTP response \"HTTP\"");
}

TEST(Grammar, Escapes) {
    struct Case {
        const char* in;
        // -1 means that no valid escape starts at that position; 0 could not serve for this, since
        // "%00" decodes to 0.
        int firstEscape;  // escapeAt(in, 0)
        // One bad escape makes the whole decode fail with nullopt, which differs from the empty
        // text that "" decodes to.
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"%41", 0x41, "A"},
        {"%e9x", 0xE9, "\xe9x"},
        {"%2F%2f", 0x2F, "//"},
        {"%00", 0, std::string(1, '\0')},
        {"%4", -1, std::nullopt},
        {"%", -1, std::nullopt},
        {"%G1", -1, std::nullopt},
        {"%1G", -1, std::nullopt},
        {"a%41", -1, "aA"},
        {"a%4", -1, std::nullopt},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeAt(c.in, 0), c.firstEscape) << c.in;
        EXPECT_EQ(percentDecode(c.in), c.decoded) << c.in;
        EXPECT_EQ(validEscapes(c.in), c.decoded.has_value()) << c.in;
    }
}

TEST(Grammar, PercentEncodeKeepsOnlyTheGivenBytes) {
    struct Case {
        const char* in;
        const CharSet* keep;
        // When set, a complete escape passes through but a stray percent sign is still encoded:
        // "%41%zz%4" becomes "%41%25zz%254".
        bool keepEscapes;
        const char* out;
    };
    const CharSet ascii = CharSet::range(0, 0x7F);
    const CharSet noPercent = CharSet::range(0, 255) - "%";
    const Case cases[] = {
        {"a b/c?d@e", &urlPathKeep, false, "a%20b/c%3Fd@e"},
        {"a!'()*", &urlPathKeep, false, "a%21%27%28%29%2A"},
        {"u:p@h/", &urlUserinfoKeep, false, "u%3Ap%40h%2F"},
        {"[::1]:8\"<>", &urlHostKeep, false, "[::1]:8\"<>"},
        {"h/x", &urlHostKeep, false, "h%2Fx"},
        {"caf\xc3\xa9 \x01", &ascii, false, "caf%C3%A9 \x01"},
        {"50%", &noPercent, false, "50%25"},
        {"%41%zz%4", &urlPathKeep, true, "%41%25zz%254"},
        {"%41", &urlPathKeep, false, "%2541"},
        {"\xff", &urlPathKeep, false, "%FF"},
    };
    for (const auto& c : cases) {
        // Text already in the output shows that encoding appends and does not overwrite.
        std::string out = "<";
        appendPercentEncoded(out, c.in, *c.keep, c.keepEscapes);
        EXPECT_EQ(out, std::string("<") + c.out) << c.in;
        if (!c.keepEscapes) {
            EXPECT_EQ(percentEncode(c.in, *c.keep), c.out) << c.in;
        }
    }
}

TEST(NetText, EndOfStreamAndSocketErrors) {
    EXPECT_EQ(endOfStreamText(false), "EOF");
    EXPECT_EQ(endOfStreamText(true), "unexpected EOF");
    const auto reset = make_error_code(boost::asio::error::connection_reset);
    // The address pair is written only when both ends are given; the next two checks leave out one
    // end each.
    EXPECT_EQ(socketErrorText("read", "127.0.0.1:5000", "127.0.0.1:80", reset),
              "read tcp 127.0.0.1:5000->127.0.0.1:80: read: connection reset by peer");
    EXPECT_EQ(socketErrorText("write", "", "127.0.0.1:80", reset), "write tcp: write: connection reset by peer");
    EXPECT_EQ(socketErrorText("read", "[::1]:1", "", boost::asio::error::eof), "read tcp: read: EOF");
}
