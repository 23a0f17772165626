/*
 * Turns values into text for messages and parses durations back. formatArgs walks the format
 * string and hands each verb to FmtArg::append, which picks the text form by the argument's kind
 * and calls quote or durationText where needed. quote relies on decodeUtf8 to separate whole
 * characters from stray bytes, and durationText relies on appendScaled for fractions. The
 * functions keep no state between calls.
 */
#include "core/text.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace pf::core {
namespace {

// Appends v / 10^prec as "int.frac" with trailing zeros (and a bare point) dropped.
void appendScaled(std::string& out, std::uint64_t v, int prec) {
    // With v = 1500 and prec = 3, scale is 1000, the integer part is "1" and the fraction 500 is
    // trimmed to "5", giving "1.5".
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out += std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) return;
    // Filled from the right into a fixed width, so leading zeros survive: 1000005 with prec 6
    // gives "1.000005".
    std::string digits(static_cast<std::size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    // The caller must pass i < s.size(), as the first byte is read unchecked. min is the smallest
    // code point that needs the chosen length.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // inside s.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, values above the Unicode range and surrogates. For example, C0 80
    // decodes to 0, which is below the two-byte minimum 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Whether a character outside ASCII prints as itself: false for controls, separators other
// than the ASCII space, format characters in common use and non-characters.
bool printableNonAscii(char32_t cp) {
    if (cp < 0xA0) return false;
    if (cp == 0xA0 || cp == 0xAD) return false;
    if (cp >= 0x2000 && cp <= 0x200F) return false;
    if (cp >= 0x2028 && cp <= 0x202F) return false;
    if (cp >= 0x205F && cp <= 0x206F) return false;
    if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
    // Matches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

std::string durationText(std::int64_t ns) {
    if (ns == 0) return "0s";
    std::string out;
    if (ns < 0) out += '-';
    // Negating in unsigned arithmetic keeps the smallest int64 value defined; its magnitude, 2^63,
    // does not fit in int64.
    std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (u < 1000) {
        out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
        appendScaled(out, u, 3);
        out += "\u00B5s";
    } else if (u < 1000000000) {
        appendScaled(out, u, 6);
        out += "ms";
    } else {
        std::uint64_t secs = u / 1000000000;
        std::uint64_t hours = secs / 3600;
        std::uint64_t minutes = secs / 60 % 60;
        if (hours > 0) out += std::to_string(hours) + "h";
        // Tests the total seconds, not minutes, so a zero minute still shows after hours: 3600 s
        // gives "1h0m0s".
        if (secs >= 60) out += std::to_string(minutes) + "m";
        // The remainder within the minute keeps its nanoseconds: 90.5 s leaves 30500000000,
        // printed as "30.5" after "1m".
        appendScaled(out, u % 60000000000ULL, 9);
        out += 's';
    }
    return out;
}

std::string quoteIfUnusual(std::string_view s) {
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values, not
    // negative ones.
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return quote(s);
    return std::string(s);
}

const char* commonEscape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return nullptr;
    }
}

std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = decodeUtf8(s, i, cp);
        // Only the one bad byte is escaped and skipped, so decoding resumes at the next byte and a
        // valid character after it is kept.
        if (len == 0) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if (const char* e = commonEscape(c)) {
                out += e;
                i += len;
                continue;
            }
            switch (c) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        out += hex[cp >> 4];
                        out += hex[cp & 0xF];
                    } else {
                        out += c;
                    }
            }
        } else if (printableNonAscii(cp)) {
            out.append(s.substr(i, len));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        }
        i += len;
    }
    out += '"';
    return out;
}

void FmtArg::append(std::string& out, char verb) const {
    // The verb matters only for texts and errors, where 'q' adds quotes; other kinds print the
    // same under any verb.
    switch (kind_) {
        case Kind::Text:
            if (verb == 'q')
                out += quote(text_);
            else
                out.append(text_);
            return;
        case Kind::Int:
        case Kind::Uint: {
            // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run
            // out of room.
            char digits[24];
            auto end = kind_ == Kind::Int ? std::to_chars(digits, digits + sizeof digits, int_).ptr
                                          : std::to_chars(digits, digits + sizeof digits, uint_).ptr;
            out.append(digits, end);
            return;
        }
        case Kind::Bool:
            out += int_ ? "true" : "false";
            return;
        case Kind::Err:
            if (verb == 'q')
                out += quote(err_->message());
            else
                out += err_->message();
            return;
        case Kind::Dur:
            out += durationText(int_);
            return;
    }
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
    std::string out;
    out.reserve(fmt.size() + FmtArg::sizeHint(args));
    auto next = args.begin();
    std::size_t i = 0;
    while (i < fmt.size()) {
        // The text up to the next verb goes in as one run.
        std::size_t pct = fmt.find('%', i);
        // A single '%' at the very end has no verb and is copied as it stands.
        if (pct == std::string_view::npos || pct + 1 == fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        out.append(fmt.substr(i, pct - i));
        char verb = fmt[pct + 1];
        i = pct + 2;
        if (verb == '%') {
            out += '%';
        } else if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
        } else {
            (next++)->append(out, verb);
        }
    }
    return out;
}

bool isDigits(std::string_view s) {
    // Without this check the loop would accept the empty text.
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::int64_t> parseDuration(std::string_view text) {
    // The only number accepted without a unit.
    if (text == "0") return 0;
    if (text.empty()) return std::nullopt;
    struct Unit {
        std::string_view name;
        double ns;
    };
    // Longer names first, so that "ms" is not read as "m" followed by "s".
    static constexpr Unit units[] = {{"ns", 1},  {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                                     {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
    double total = 0;
    std::size_t i = 0;
    // Each pass reads one number with its unit and adds it: "1m30s" sums 60e9 and 30e9. Units may
    // come in any order and repeat.
    while (i < text.size()) {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const std::size_t whole = i;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        }
        // Rejects a missing number, which includes any sign, and a lone "."; ".5s" and "5.s" both
        // pass.
        if (i == start || (whole == start && i == start + 1)) return std::nullopt;  // no digits
        // strtod needs a terminated string, hence the copy of just the number.
        const double number = std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
        const Unit* unit = nullptr;
        for (const Unit& u : units)
            if (text.substr(i, u.name.size()) == u.name) {
                unit = &u;
                break;
            }
        if (unit == nullptr) return std::nullopt;
        i += unit->name.size();
        total += number * unit->ns;
    }
    // The limit lies just under the int64 maximum of about 9.223e18, so the cast below cannot
    // overflow; an infinite total is refused here too.
    if (total > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(total);
}

}  // namespace pf::core
