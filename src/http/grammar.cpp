/*
 * Scans and rewrites short pieces of HTTP and URL text, classifying bytes through the shared
 * character table. The trims, list searches and status-line split allocate nothing for their
 * results: they narrow or cut views of the caller's text, which must outlive them. Everything that
 * reads percent escapes goes through one check, so the validator, the decoder and the encoder
 * agree on what an escape is.
 */
#include "http/grammar.hpp"

#include "core/text.hpp"
#include "http/headers.hpp"

namespace pf::http {

namespace {

std::string_view trimClass(std::string_view s, std::uint8_t cls) {
    while (!s.empty() && inClass(s.front(), cls)) s.remove_prefix(1);
    while (!s.empty() && inClass(s.back(), cls)) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view trimOws(std::string_view s) { return trimClass(s, owsChar); }

std::string_view trimBlanks(std::string_view s) { return trimClass(s, blankChar); }

bool listHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (equalsIgnoreCase(trimOws(list.substr(0, comma)), token)) return true;
        // Must come before the step below: npos + 1 wraps to 0, so nothing would be removed and
        // the loop would never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool hasWord(std::string_view s, std::string_view word) {
    auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    const std::size_t n = word.size();
    // Written as a sum because s.size() - n would wrap when the word is longer than the text.
    for (std::size_t at = 0; at + n <= s.size(); ++at) {
        if (at > 0 && !boundary(s[at - 1])) continue;
        if (at + n < s.size() && !boundary(s[at + n])) continue;
        if (equalsIgnoreCase(s.substr(at, n), word)) return true;
    }
    return false;
}

bool isHttpVersion(std::string_view v) {
    return v.size() == 8 && v.starts_with("HTTP/") && core::isDigit(v[5]) && v[6] == '.' && core::isDigit(v[7]);
}

core::Result<StatusLine> splitStatusLine(std::string_view line, std::size_t quoted) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        return core::Error(core::format("malformed HTTP response %q", line.substr(0, quoted)));
    StatusLine s;
    s.version = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    s.code = rest.substr(0, rest.find(' '));
    if (s.code.size() != 3 || !core::isDigits(s.code))
        return core::Error(core::format("malformed HTTP status code %q", s.code));
    if (!isHttpVersion(s.version)) return core::Error(core::format("malformed HTTP version %q", s.version));
    // The code is three digits followed by a space or the end, so the reason starts at index 4:
    // "404 Not Found" gives "Not Found". Both "200" and "200 " give an empty reason.
    s.reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    return s;
}

int escapeAt(std::string_view s, std::size_t at) {
    if (at + 2 >= s.size()) return -1;
    const int hi = core::hexValue(s[at + 1]);
    const int lo = core::hexValue(s[at + 2]);
    // "%2F" gives 2 * 16 + 15 = 47. The int result keeps -1 apart from the byte 0xFF, which is
    // 255.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool validEscapes(std::string_view s) {
    for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
        if (escapeAt(s, i) < 0) return false;
    return true;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const int b = escapeAt(s, i);
        if (b < 0) return std::nullopt;
        out += static_cast<char>(b);
        // With the loop's own step this passes the whole escape, so decoded bytes are not read
        // again: "%2541" becomes "%41", not "A".
        i += 2;
    }
    return out;
}

// `s` must not view `out`, whose buffer may move as it grows. For "a b" with the space outside
// `keep`, the loop writes "a" and "%20", and the last append writes "b".
void appendPercentEncoded(std::string& out, std::string_view s, const CharSet& keep, bool keepEscapes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.reserve(out.size() + s.size());
    std::size_t kept = 0;  // where the bytes kept as they are begin: they go out in one piece
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Only the '%' is exempted here; the two hex digits after it are still looked up in `keep`
        // on their own turns.
        if (keep.contains(c) || (keepEscapes && c == '%' && escapeAt(s, i) >= 0)) continue;
        out.append(s.data() + kept, i - kept);
        const char escaped[] = {'%', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof escaped);
        kept = i + 1;
    }
    out.append(s.data() + kept, s.size() - kept);
}

std::string percentEncode(std::string_view s, const CharSet& keep) {
    std::string out;
    appendPercentEncoded(out, s, keep);
    return out;
}

}  // namespace pf::http
