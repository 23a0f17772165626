/*
 * Pulls PEM blocks out of a text one at a time, yielding the type, headers and decoded bytes of
 * each. The scan pairs an END marker with the nearest BEGIN before it, reads the lines holding a
 * colon as headers and passes the remainder to the base64 decoder. The caller's view is the only
 * state between calls: it moves past a block when one is returned and stays as it was otherwise.
 */
#include "trust/pem.hpp"

#include "trust/base64.hpp"

namespace pf::trust {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
// The leading line feed makes an END marker count only at the start of a line.
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

struct Line {
    std::string_view text;  // without the line feed, a carriage return before it, and
                            // trailing spaces and tabs
    std::size_t used;       // bytes up to and including the line feed (or all of them)
};

// `used` is measured before trimming, so offsets stay exact: "AB \r\n" gives the text "AB" and 5
// bytes used.
Line firstLine(std::string_view s) {
    std::size_t lf = s.find('\n');
    std::size_t end = lf == std::string_view::npos ? s.size() : lf;
    std::size_t used = lf == std::string_view::npos ? s.size() : lf + 1;
    if (lf != std::string_view::npos && end > 0 && s[end - 1] == '\r') --end;
    std::string_view text = s.substr(0, end);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return {text, used};
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string withoutSpacesAndTabs(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

}  // namespace

std::optional<PemBlock> nextPemBlock(std::string_view& rest) {
    const std::string_view data = rest;
    std::size_t pos = 0;  // start of the text still to scan
    while (true) {
        const std::size_t end = data.find(kEnd, pos);  // the line feed before "-----END "
        if (end == std::string_view::npos) return std::nullopt;
        // Searching backwards passes over an earlier BEGIN that has no END of its own.
        std::size_t begin = data.substr(pos, end - pos).rfind(kBegin);
        if (begin == std::string_view::npos) return std::nullopt;
        begin += pos;
        if (begin > pos && data[begin - 1] != '\n') return std::nullopt;

        pos = begin + kBegin.size();
        Line beginLine = firstLine(data.substr(pos));
        pos += beginLine.used;
        if (!beginLine.text.ends_with(kDashes)) continue;
        PemBlock block;
        block.type = beginLine.text.substr(0, beginLine.text.size() - kDashes.size());

        while (true) {
            if (pos == data.size()) return std::nullopt;
            Line line = firstLine(data.substr(pos));
            std::size_t colon = line.text.find(':');
            if (colon == std::string_view::npos) break;
            block.headers.emplace_back(trimSpace(line.text.substr(0, colon)), trimSpace(line.text.substr(colon + 1)));
            pos += line.used;
        }
        // After headers, a blank line must precede END; without it the last header consumes the
        // line feed at `end`, leaving `pos` at `end` + 1.
        if (!block.headers.empty() && pos > end) continue;

        // "-----END " must be followed by the same type, five dashes and only white space.
        const std::size_t trailer = end + kEnd.size();
        const std::size_t trailerLen = block.type.size() + kDashes.size();
        std::string_view endLine = data.substr(trailer);
        if (endLine.size() < trailerLen) continue;
        if (!endLine.starts_with(block.type) || endLine.substr(block.type.size(), kDashes.size()) != kDashes) continue;
        Line endRest = firstLine(endLine.substr(trailerLen));
        if (!endRest.text.empty()) continue;

        // With END directly below BEGIN, `pos` is `end` + 1 and the unsigned difference would
        // wrap; the block then keeps empty bytes.
        if (end > pos) {
            auto decoded = decodeBase64(withoutSpacesAndTabs(data.substr(pos, end - pos)));
            if (!decoded) continue;
            block.bytes = std::move(*decoded);
        }
        rest = data.substr(trailer + trailerLen + endRest.used);
        return block;
    }
}

}  // namespace pf::trust
