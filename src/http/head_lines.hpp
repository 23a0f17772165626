// The lines of a whole head (start line, field lines, the empty line; CRLF line ends) read
// in one pass, the way Beast's parser reads the plain ones: a field line is a token name,
// a colon, blanks, a value without control bytes (the tab aside) or DEL, blanks and CRLF,
// with no folded line after it. Both sides read their usual heads with it instead of with
// Beast's parser; at a line that is not plain they stop and leave the head to Beast's.
// Defined here, inline: a reader that stays within the function using it keeps its
// position in a register while it scans.
#pragma once

#include "core/text.hpp"
#include "http/grammar.hpp"
#include "http/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pf::http {

class HeadLines {
public:
    // `head` must end in a line feed (a whole head does), which every scan below stops at;
    // another text reads as no head at all.
    explicit HeadLines(std::string_view head) : s_(!head.empty() && head.back() == '\n' ? head : std::string_view()) {}

    // The start line without its CRLF; false when no CRLF ends it (a bare line feed inside
    // it is the caller's to refuse).
    bool startLine(std::string_view& line);

    // Whether the empty line that ends the head comes next.
    bool atEmptyLine() const { return at_ < s_.size() && s_[at_] == '\r'; }
    // Reads that empty line: true when it is one and nothing follows it.
    bool finish() { return lineEnd() && at_ == s_.size(); }

    struct Field {
        std::string_view name;
        std::string_view value;  // without the blanks around it
        bool canonical = false;  // the name is in canonical form already ("Content-Type")
    };
    // Reads the next field line; false when it is not plain.
    bool field(Field& f);

private:
    bool lineEnd();

    std::string_view s_;
    std::size_t at_ = 0;
};

// The fields whose meaning a head's reader acts on, told by length first: one comparison of
// bytes at most for each field.
enum class FieldKind { Other, Host, ContentLength, TransferEncoding, Connection, Expect, Upgrade };
inline FieldKind kindOf(std::string_view name) {
    // The first letter, folded to lower case, turns most other names away without a call.
    auto is = [name](std::string_view known) {
        return (name[0] | 0x20) == (known[0] | 0x20) && equalBytesIgnoreCase(name.data(), known.data(), known.size());
    };
    switch (name.size()) {
        case 4:
            return is("Host") ? FieldKind::Host : FieldKind::Other;
        case 6:
            return is("Expect") ? FieldKind::Expect : FieldKind::Other;
        case 7:
            return is("Upgrade") ? FieldKind::Upgrade : FieldKind::Other;
        case 10:
            return is("Connection") ? FieldKind::Connection : FieldKind::Other;
        case 14:
            return is("Content-Length") ? FieldKind::ContentLength : FieldKind::Other;
        case 16:
            return is("Proxy-Connection") ? FieldKind::Connection : FieldKind::Other;
        case 17:
            return is("Transfer-Encoding") ? FieldKind::TransferEncoding : FieldKind::Other;
        default:
            return FieldKind::Other;
    }
}

// What the Connection (or Proxy-Connection) fields of a plain head said: each is "close" or
// "keep-alive" alone.
struct ConnectionTokens {
    bool close = false;
    bool keepAlive = false;
    // Notes one field's value; false when it is neither token alone.
    bool note(std::string_view value) {
        if (equalsIgnoreCase(value, "close"))
            close = true;
        else if (equalsIgnoreCase(value, "keep-alive"))
            keepAlive = true;
        else
            return false;
        return true;
    }
    // Whether the message lets the connection carry another, by the version's rule.
    bool keptAlive(bool http11) const { return http11 ? !close : keepAlive; }
};

// Adds a field read by HeadLines to `fields`, its name made canonical unless it is already.
inline void addField(Headers& fields, const HeadLines::Field& f) {
    if (f.canonical)
        fields.add(f.name, f.value);
    else
        fields.addCanonical(f.name, f.value);
}

namespace head_lines_detail {

// A byte a field value may hold: no control byte but the tab, no DEL; bytes above 0x7f pass.
inline bool valueByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 ? b != 0x7f : b == '\t';
}

inline bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace head_lines_detail

inline bool HeadLines::startLine(std::string_view& line) {
    while (at_ < s_.size() && s_[at_] != '\r') ++at_;
    line = s_.substr(0, at_);
    return lineEnd();
}

inline bool HeadLines::lineEnd() {
    if (at_ + 1 >= s_.size() || s_[at_] != '\r' || s_[at_ + 1] != '\n') return false;
    at_ += 2;
    return true;
}

// Forced inline: one call per field of every head, whose position then stays in a register.
[[gnu::always_inline]] inline bool HeadLines::field(Field& f) {
    using head_lines_detail::blank;
    using head_lines_detail::valueByte;
    if (at_ >= s_.size()) return false;
    // Each scan stops at the line feed that ends the head at the latest: no bound to check.
    const char* const first = s_.data();
    const char* const last = first + s_.size();
    const char* p = first + at_;
    const char* const name = p;
    std::uint8_t wrongCase = lowerLetter;  // the case a letter at this position must not have
    bool canonical = true;
    for (;; ++p) {
        const std::uint8_t kind = charClass[static_cast<unsigned char>(*p)];
        if (!(kind & tokenChar)) break;
        if (kind & wrongCase) canonical = false;
        wrongCase = *p == '-' ? lowerLetter : upperLetter;
    }
    if (p == name || *p != ':') return false;
    f.name = std::string_view(name, static_cast<std::size_t>(p - name));
    f.canonical = canonical;
    ++p;
    while (blank(*p)) ++p;
    const char* const value = p;
    // Eight bytes at a time while none of them is a control byte or DEL; the line's end is
    // found bytewise.
    constexpr std::uint64_t allDel = 0x7f7f7f7f7f7f7f7f;
    while (last - p >= 8) {
        const std::uint64_t w = core::loadWord(p);
        if (core::anyByteBelow(w, 0x20) || core::anyByteBelow(w ^ allDel, 1)) break;
        p += 8;
    }
    while (valueByte(*p)) ++p;
    const char* valueEnd = p;
    while (valueEnd > value && blank(valueEnd[-1])) --valueEnd;
    f.value = std::string_view(value, static_cast<std::size_t>(valueEnd - value));
    at_ = static_cast<std::size_t>(p - first);
    return lineEnd() && at_ < s_.size() && !blank(s_[at_]);
}

}  // namespace pf::http
