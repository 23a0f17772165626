// The bytes of HTTP and of URLs, in one place: a table of character classes and the small
// scans every parser and writer shares (trims, token lists, versions, status lines and
// percent escapes). These are the checks hostile input reaches first; a fix to one of them
// belongs here, not in the code that calls it.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http {

// The classes of a byte, as bits; a byte may be in several.
enum CharClass : std::uint8_t {
    tokenChar = 1,        // a token byte: ALPHA, DIGIT and !#$%&'*+-.^_`|~
    lowerLetter = 2,      // a-z
    upperLetter = 4,      // A-Z
    digitChar = 8,        // 0-9
    unreservedChar = 16,  // ALPHA, DIGIT and -._~ (URLs)
    subDelimChar = 32,    // !$&'()*+,;= (URLs)
    owsChar = 64,         // space and tab: the optional white space around field values
    blankChar = 128,      // space, tab, CR and LF
};

inline constexpr std::array<std::uint8_t, 256> charClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = tokenChar | digitChar | unreservedChar;
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = tokenChar | lowerLetter | unreservedChar;
        t[c - 'a' + 'A'] = tokenChar | upperLetter | unreservedChar;
    }
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= tokenChar;
    for (unsigned char c : std::string_view("-._~")) t[c] |= unreservedChar;
    for (unsigned char c : std::string_view("!$&'()*+,;=")) t[c] |= subDelimChar;
    for (unsigned char c : std::string_view(" \t")) t[c] |= owsChar;
    for (unsigned char c : std::string_view(" \t\r\n")) t[c] |= blankChar;
    return t;
}();

constexpr bool inClass(char c, std::uint8_t classes) {
    return (charClass[static_cast<unsigned char>(c)] & classes) != 0;
}

// A set of bytes, built at compile time from classes and listed bytes:
// `CharSet(unreservedChar) + "$&+,/:;=@"`.
class CharSet {
public:
    constexpr CharSet() = default;
    constexpr explicit CharSet(std::uint8_t classes) {
        for (int c = 0; c < 256; ++c)
            if (charClass[c] & classes) add(static_cast<unsigned char>(c));
    }
    constexpr CharSet(const char* chars) : CharSet(std::string_view(chars)) {}  // NOLINT
    constexpr CharSet(std::string_view chars) {                                 // NOLINT
        for (char c : chars) add(static_cast<unsigned char>(c));
    }
    // Bytes from `from` to `to`, both included.
    static constexpr CharSet range(unsigned char from, unsigned char to) {
        CharSet s;
        for (unsigned c = from; c <= to; ++c) s.add(static_cast<unsigned char>(c));
        return s;
    }

    constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
    constexpr bool contains(char c) const { return contains(static_cast<unsigned char>(c)); }

    friend constexpr CharSet operator+(CharSet a, const CharSet& b) {
        for (int i = 0; i < 4; ++i) a.bits_[i] |= b.bits_[i];
        return a;
    }
    friend constexpr CharSet operator-(CharSet a, const CharSet& b) {
        for (int i = 0; i < 4; ++i) a.bits_[i] &= ~b.bits_[i];
        return a;
    }

private:
    constexpr void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
    std::uint64_t bits_[4] = {};
};

// The bytes a URL writer leaves as they are in each part; every other byte goes out as "%XY".
inline constexpr CharSet urlPathKeep = CharSet(unreservedChar) + "$&+,/:;=@";
inline constexpr CharSet urlHostKeep = CharSet(unreservedChar | subDelimChar) + ":[]<>\"";
inline constexpr CharSet urlUserinfoKeep = CharSet(unreservedChar) + "$&+,;=";

// A non-empty run of token bytes (a method, a field name). Inline: every field of every
// reply is checked.
inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!inClass(c, tokenChar)) return false;
    return true;
}

// `s` without the space and tab around it.
std::string_view trimOws(std::string_view s);
// `s` without the space, tab, CR and LF around it.
std::string_view trimBlanks(std::string_view s);

// Whether the comma-separated `list` has an element equal to `token` (letters in either
// case); elements are compared without the space and tab around them.
bool listHasToken(std::string_view list, std::string_view token);
// Whether `word` stands in `s` (letters in either case) with a space, tab, comma or an end
// of `s` on each side. Looser than listHasToken: "close x" holds the word "close".
bool hasWord(std::string_view s, std::string_view word);

// "HTTP/" and a digit, ".", a digit.
bool isHttpVersion(std::string_view v);

// A status line's parts, each a view into the line.
struct StatusLine {
    std::string_view version;  // "HTTP/1.1"
    std::string_view code;     // three digits
    std::string_view reason;   // may be empty
};
// Splits a status line (without its line end): the version, one or more spaces, three
// digits, and the reason phrase after one space. Fails with "malformed HTTP response",
// quoting at most `quoted` bytes of the line, when it holds no space; then with "malformed
// HTTP status code" or "malformed HTTP version".
core::Result<StatusLine> splitStatusLine(std::string_view line, std::size_t quoted = std::string_view::npos);

// The byte written by the escape "%XY" that starts at s[at] (a '%'), or -1 when no two hex
// digits follow.
int escapeAt(std::string_view s, std::size_t at);
// Whether every '%' in `s` starts an escape.
bool validEscapes(std::string_view s);
// `s` with its escapes decoded; nothing when a '%' starts no escape.
std::optional<std::string> percentDecode(std::string_view s);

// Appends `s` to `out` with each byte outside `keep` written as "%XY" (upper-case hex).
// With `keepEscapes`, a '%' that starts an escape is kept as well.
void appendPercentEncoded(std::string& out, std::string_view s, const CharSet& keep, bool keepEscapes = false);
std::string percentEncode(std::string_view s, const CharSet& keep);

}  // namespace pf::http
