// Text forms shared by log lines and replies: duration text, quoted text and the small
// printf-style formatter (%s %d %t %q %v %%) the system's messages are written with; and
// the ASCII digit tests every parser of the system shares.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pf::core {

// A signed count of nanoseconds, printed as duration text by %v.
struct Duration {
    std::int64_t ns;
    template <class Rep, class Period>
    Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
        : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
    explicit Duration(std::int64_t n) : ns(n) {}
};

// "0s", "1.5µs", "812.345678ms", "1m30s", "26h3m7.000000001s": fractions cut, not rounded.
std::string durationText(std::int64_t ns);

// The nanoseconds of a duration text as durationText writes it: one or more decimal numbers
// (with an optional fraction), each with its unit ("ns", "us", "µs", "ms", "s", "m", "h"),
// such as "30s", "1m30s" or "1.5s"; "0" alone too. Empty when the text is no such duration,
// is negative or exceeds about 292 years.
std::optional<std::int64_t> parseDuration(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes,
// control and other non-printable characters, and invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// The two-character escape that quoted text and JSON strings share for `c`: a backslash
// and one of " \ n r t for a double quote, a backslash, LF, CR and tab; nullptr otherwise.
const char* commonEscape(char c);

// The text unchanged when every byte is printable ASCII, else quote(s): for names taken
// from peers (certificate names) that reach error texts and replies.
std::string quoteIfUnusual(std::string_view s);

// Scans eight bytes at a time. loadWord reads the eight bytes at `p` (any alignment);
// anyByteBelow tells whether one of a word's bytes is below `n` (at most 0x80) by the borrow
// into a byte's high bit. It is exact for "some byte"; which one is left to a bytewise look.
inline std::uint64_t loadWord(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
constexpr bool anyByteBelow(std::uint64_t w, unsigned n) {
    constexpr std::uint64_t ones = 0x0101010101010101, highBits = ones * 0x80;
    return ((w - ones * n) & ~w & highBits) != 0;
}

// '0' to '9', nothing else (no locale, no other scripts' digits).
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for a non-empty run of '0' to '9'.
bool isDigits(std::string_view s);

// The value of a hex digit in either case ('a' and 'A' are 10), or -1 for any other byte.
int hexValue(char c);

class FmtArg {
public:
    enum class Kind { Text, Int, Uint, Bool, Err, Dur };
    FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char* s) : kind_(Kind::Text), text_(s) {}
    FmtArg(bool b) : kind_(Kind::Bool), int_(b) {}
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
    FmtArg(I i) : kind_(Kind::Int), int_(i) {}
    template <class I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
    FmtArg(I u) : kind_(Kind::Uint), uint_(u) {}
    FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
    FmtArg(Duration d) : kind_(Kind::Dur), int_(d.ns) {}

    void append(std::string& out, char verb) const;

    // Room the arguments' texts are likely to take: their lengths, and enough for a number.
    static std::size_t sizeHint(std::initializer_list<FmtArg> args) {
        std::size_t n = 0;
        for (const FmtArg& a : args) n += a.kind_ == Kind::Text ? a.text_.size() : 24;
        return n;
    }

private:
    Kind kind_;
    std::string_view text_;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    const Error* err_ = nullptr;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

// format("Loaded platform trust store from %s", path)
template <class... A>
std::string format(std::string_view fmt, const A&... a) {
    return formatArgs(fmt, {FmtArg(a)...});
}

// Text that depends only on the current second (a date prefix, an HTTP Date value),
// formatted at most once per second and thread. `format(now, out, capacity)` writes it
// into `out` and returns its length. Each call site passes its own lambda, and so keeps a
// cache of its own; the text stays valid until the same thread asks again.
template <class Format>
std::string_view perSecondText(Format format) {
    thread_local std::time_t cachedAt = -1;
    thread_local char text[48];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        length = format(now, text, sizeof text);
        cachedAt = now;
    }
    return {text, length};
}

}  // namespace pf::core
