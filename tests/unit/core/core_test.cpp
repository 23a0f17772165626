/*
 * Holds the core text, error and log helpers to exact results, mostly as tables of input and
 * expected output walked by one loop. The helpers lean on each other: quoting labels failing rows,
 * formatting renders errors and durations, and the duration parser reads back what the duration
 * writer made. The held-line test differs, because it swaps the process's standard output for a
 * pipe and must put it back before its checks report. The rest work on local values alone.
 */
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace pf::core;

TEST(DurationText, Table) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // Below one second the largest unit that fits is used, with a fraction; from one second on,
    // hours and minutes lead and lower zero units stay, as in "1h0m0s". For example,
    // 93787000000001 ns is 26 hours (93600 s) plus 187 s, so 3m7s, plus 1 ns. LLONG_MIN has no
    // positive counterpart in 64 bits, so its magnitude cannot come from plain signed negation.
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1\u00B5s"},
        {1500, "1.5\u00B5s"},
        {999999, "999.999\u00B5s"},
        {1000000, "1ms"},
        {250000000, "250ms"},
        {812345678, "812.345678ms"},
        {999999999, "999.999999ms"},
        {1000000000, "1s"},
        {1500000000, "1.5s"},
        {45123456789, "45.123456789s"},
        {90000000000, "1m30s"},
        {60000000000, "1m0s"},
        {3600000000000, "1h0m0s"},
        {93787000000001, "26h3m7.000000001s"},
        {5000000000, "5s"},
        {-1, "-1ns"},
        {-1500000000, "-1.5s"},
        {-90000000000, "-1m30s"},
        {LLONG_MAX, "2562047h47m16.854775807s"},
        {LLONG_MIN, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.ns), c.text) << c.ns;
}

TEST(DurationText, FractionIsCutNotRounded) {
    EXPECT_EQ(durationText(1999), "1.999\u00B5s");
    EXPECT_EQ(durationText(1999999999), "1.999999999s");
    // 1 ms plus 999 ns: the zeros inside the fraction must stay, while trailing ones are dropped
    // elsewhere (1500 ns gives 1.5).
    EXPECT_EQ(durationText(1000999), "1.000999ms");
}

TEST(Quote, Table) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
        {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
        {"caf\xc3\xa9 \xc2\xb5", "\"caf\xc3\xa9 \xc2\xb5\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},
        {"\xc3", "\"\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"HTTP/1.1 200 OK\r\n", "\"HTTP/1.1 200 OK\\r\\n\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
    // Names from peers are quoted only when they hold bytes an error text should not carry.
    EXPECT_EQ(quoteIfUnusual("host.example, *.example"), "host.example, *.example");
    // Once quoting is needed, the surrounding quotes come with the escapes.
    EXPECT_EQ(quoteIfUnusual("evil\r\nname"), "\"evil\\r\\nname\"");
}

TEST(AsciiDigits, Table) {
    struct Case {
        std::string_view in;
        bool digits;
    };
    // Empty text counts as not digits. The last row passes a length of 2 so that the NUL is part
    // of the input; without it the view would be "1" and the answer true.
    const Case cases[] = {
        {"0", true},
        {"0123456789", true},
        {"", false},
        {"12a", false},
        {"+1", false},
        {"-1", false},
        {" 1", false},
        {"1 ", false},
        {"\xd9\xa3", false},  // a digit of another script, in UTF-8
        {std::string_view("1\0", 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDigits(c.in), c.digits) << quote(c.in);
    EXPECT_TRUE(isDigit('0') && isDigit('9'));
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, so an off-by-one range shows
    // here.
    EXPECT_FALSE(isDigit('/') || isDigit(':') || isDigit('\xb2'));
}

TEST(HexValue, Table) {
    struct Case {
        char in;
        int value;
    };
    // The refused characters include those just outside each range: '/' and ':' around the digits,
    // '@' and 'G' around A-F, '`' and 'g' around a-f. The result -1 keeps them apart from '0',
    // whose value is 0.
    const Case cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},    {'G', -1},
        {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'%', -1}, {'\0', -1}, {'\xaa', -1},
    };
    for (const auto& c : cases) EXPECT_EQ(hexValue(c.in), c.value) << c.in;
}

TEST(Format, Verbs) {
    Error e("boom");
    EXPECT_EQ(format("%s|%d|%t|%q|%v|%v|%%", "x", -3, true, "a\"b", e, Duration(std::int64_t{1500})),
              "x|-3|true|\"a\\\"b\"|boom|1.5\u00B5s|%");
    EXPECT_EQ(format("%d of %d", std::size_t{7}, 9u), "7 of 9");
    // Too few arguments leave a marker in the text instead of failing.
    EXPECT_EQ(format("%s %s", "only"), "only %!s(MISSING)");
    // Literal runs around and between verbs, and the limits of both kinds of count.
    EXPECT_EQ(format(""), "");
    EXPECT_EQ(format("no verbs at all"), "no verbs at all");
    // A lone percent sign at the end is kept as it stands.
    EXPECT_EQ(format("100%"), "100%");
    EXPECT_EQ(format("%%%s%%", "x"), "%x%");
    EXPECT_EQ(format("a%sb%dc", "", std::numeric_limits<std::int64_t>::min()), "ab-9223372036854775808c");
    EXPECT_EQ(format("%d|%d", std::numeric_limits<std::uint64_t>::max(), 0), "18446744073709551615|0");
    const std::string longer(300, 'y');
    // The result has 306 characters (300 + 5 + 1) and must arrive whole.
    EXPECT_EQ(format("%s and %s", longer, "z"), longer + " and z");
}

TEST(Error, CausesAreReachableAtAnyDepth) {
    Error inner("x509: certificate signed by unknown authority", CertFailure::UnknownAuthority);
    Error mid("tls: failed to verify certificate: " + inner.message(), inner);
    Error outer("Get \"https://h/\": " + mid.message(), mid);
    // An error reports only its own kind; the kind two levels down is found by any(), which walks
    // the causes.
    EXPECT_EQ(outer.certFailure(), CertFailure::None);
    EXPECT_TRUE(outer.any([](const Error& e) { return e.certFailure() == CertFailure::UnknownAuthority; }));
    EXPECT_FALSE(Error("plain").any([](const Error& e) { return e.certFailure() != CertFailure::None; }));
    // The match is the second of two causes, so the walk must go on past a sibling that does not
    // match.
    Error several("both", std::vector<Error>{Error("a"), Error("b", CertFailure::HostnameMismatch)});
    EXPECT_TRUE(several.any([](const Error& e) { return e.certFailure() == CertFailure::HostnameMismatch; }));
}

TEST(Result, CarriesValueOrError) {
    Result<int> ok = 3;
    Result<int> bad = Error("nope");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");
    EXPECT_THROW((void)bad.value(), std::runtime_error);
}

TEST(LogMessage, ControlBytesAreEscapedOnOneLine) {
    struct Case {
        std::string_view message;
        const char* written;
    };
    // Unlike quote(), quotes and backslashes stay as they are; only control bytes change. CR LF
    // becomes four visible characters, so text after it cannot start a log line of its own.
    const Case cases[] = {
        {"Received request: GET /a b", "Received request: GET /a b"},
        {"uptime 1.5\u00B5s \"q\" back\\slash", "uptime 1.5\u00B5s \"q\" back\\slash"},
        {"GET /x\r\n2026/01/01 00:00:00 SUCCESS: forged", "GET /x\\r\\n2026/01/01 00:00:00 SUCCESS: forged"},
        {"tab\there", "tab\\there"},
        {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
        {std::string_view("nul\0end", 7), "nul\\x00end"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendLogMessage(out, c.message);
        EXPECT_EQ(out, c.written) << c.written;
    }
}

// Every byte value at every position of a message longer than a word, and two in one
// word, is escaped exactly when it is a control byte.
TEST(LogMessage, EachByteIsEscapedWhereverItStands) {
    // A byte-at-a-time model of the escaping, to compare with. Byte 0x1f gives "\x1f": the high
    // four bits pick '1', the low four 'f'.
    auto expected = [](unsigned char c) -> std::string {
        if (c == '\n') return "\\n";
        if (c == '\r') return "\\r";
        if (c == '\t') return "\\t";
        if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            return std::string("\\x") + hex[c >> 4] + hex[c & 0xf];
        }
        // Bytes from 0x80 up pass unchanged, even where they form no valid UTF-8.
        return std::string(1, static_cast<char>(c));
    };
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        // 17 bytes are two 8-byte words and one byte over, so the tail is covered too.
        for (std::size_t at = 0; at < 17; ++at) {
            std::string message(17, 'a');
            message[at] = static_cast<char>(c);
            // The second control byte stands three places on, wrapping round (15 gives 1), so it
            // never overwrites the byte under test.
            message[(at + 3) % 17] = '\x1f';
            std::string want;
            for (unsigned char m : message) want += expected(m);
            std::string out;
            appendLogMessage(out, message);
            // ASSERT stops at the first mismatch instead of reporting up to 4352 of them.
            ASSERT_EQ(out, want) << "byte " << b << " at " << at;
        }
    }
}

// A held line goes out only with the thread's next line (before it) or at writeHeldLines,
// never on its own before then, and never twice. A message in parts is their concatenation,
// escaped as one.
TEST(LogHeldLines, GoOutFirstWithTheNextWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end stays open, so an empty pipe never reports its end; without O_NONBLOCK the
    // last read in drained() would wait forever.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // Output already buffered by stdio must leave now, or a later flush would put it in the pipe
    // among the log lines.
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedStdout, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    logToStdout();
    auto drained = [&] {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        return text;
    };
    // "YYYY/MM/DD HH:MM:SS " off every line
    auto messages = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            // The prefix is 10 characters of date, a space, 8 of time and a space: 20 in all.
            out.push_back(text.substr(at + 20, nl - at - 20));
            at = nl + 1;
        }
        return out;
    };

    // The final line feed is taken as the line's end, not escaped or doubled, so "first" is what
    // comes out.
    holdLine("first\n");
    const std::string beforeNext = drained();
    logLine("second");
    const std::string withNext = drained();
    holdLine("third");
    holdLine("fourth");
    writeHeldLines();
    const std::string flushed = drained();
    writeHeldLines();
    const std::string again = drained();
    holdLine({"fi", "", "fth"});
    logLine({"six", "th\n", ""});  // the final line feed may stand in a part before an empty one
    // Only the last line feed ends the line; the one after "one" is inside the message and is
    // escaped.
    logLine({"one\n", "two\t", "\n"});
    const std::string withParts = drained();

    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(fds[0]);
    ::close(fds[1]);
    // The checks wait until standard output is restored, because a failure report printed earlier
    // would land in the pipe.
    EXPECT_EQ(beforeNext, "");
    EXPECT_EQ(messages(withNext), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(messages(flushed), (std::vector<std::string>{"third", "fourth"}));
    EXPECT_EQ(again, "");
    EXPECT_EQ(messages(withParts), (std::vector<std::string>{"fifth", "sixth", "one\\ntwo\\t"}));
}

TEST(ParseDuration, ReadsWhatDurationTextWritesAndRefusesTheRest) {
    for (std::int64_t ns :
         {std::int64_t{0}, std::int64_t{1500}, std::int64_t{300'000'000}, std::int64_t{30'000'000'000},
          std::int64_t{90'000'000'000}, std::int64_t{3'600'000'000'000}})
        EXPECT_EQ(pf::core::parseDuration(pf::core::durationText(ns)), ns) << pf::core::durationText(ns);
    // 3600 + 60 + 1.5 seconds make 3661.5 s.
    EXPECT_EQ(pf::core::parseDuration("1h1m1.5s"), std::int64_t{3'661'500'000'000});
    EXPECT_EQ(pf::core::parseDuration("250us"), std::int64_t{250'000});
    // A number needs a unit, units are case-sensitive, and a sign is refused although durationText
    // writes one for negative values. 99999999h is about 3.6e20 ns, beyond the 9.2e18 that 64
    // signed bits hold.
    for (const char* bad : {"", "30", "s", "-5s", "1.s5", "5 s", "5S", "1d", ".s", "99999999h"})
        EXPECT_EQ(pf::core::parseDuration(bad), std::nullopt) << bad;
}
