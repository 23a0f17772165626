#include "http/client/plain_head.hpp"

#include "core/text.hpp"
#include "http/grammar.hpp"

namespace pf::http::client {
namespace {

// Digits of a Content-Length taken here; a longer one (which may overflow) goes to Beast.
constexpr std::size_t maxLengthDigits = 18;

// A byte a field value may hold: no control byte but the tab, no DEL; bytes above 0x7f pass.
bool valueByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 ? b != 0x7f : b == '\t';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

struct Reader {
    std::string_view s;
    std::size_t at = 0;

    // "HTTP/1.x DDD reason\r\n"; the version's minor digit and the status.
    bool statusLine(bool& http11, int& status) {
        if (s.size() < 15 || s.substr(0, 7) != "HTTP/1." || (s[7] != '0' && s[7] != '1') || s[8] != ' ' || s[12] != ' ')
            return false;
        http11 = s[7] == '1';
        status = 0;
        for (std::size_t i = 9; i < 12; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            status = status * 10 + (s[i] - '0');
        }
        if (status < 200 || status > 599) return false;
        for (at = 13; at < s.size() && s[at] != '\r'; ++at)
            if (s[at] < 0x20 || s[at] > 0x7e) return false;
        return lineEnd();
    }

    // CRLF at `at`, passed over.
    bool lineEnd() {
        if (at + 1 >= s.size() || s[at] != '\r' || s[at + 1] != '\n') return false;
        at += 2;
        return true;
    }

    // "name:" OWS value OWS CRLF, not followed by a folded line. `canonical` tells whether
    // the name is in canonical form already ("Content-Type"), checked on the way.
    bool field(std::string_view& name, std::string_view& value, bool& canonical) {
        const std::size_t nameAt = at;
        std::uint8_t wrongCase = lowerLetter;  // the case a letter at this position must not have
        canonical = true;
        for (; at < s.size(); ++at) {
            const std::uint8_t kind = charClass[static_cast<unsigned char>(s[at])];
            if (!(kind & tokenChar)) break;
            if (kind & wrongCase) canonical = false;
            wrongCase = s[at] == '-' ? lowerLetter : upperLetter;
        }
        if (at == nameAt || at >= s.size() || s[at] != ':') return false;
        name = s.substr(nameAt, at - nameAt);
        ++at;
        while (at < s.size() && blank(s[at])) ++at;
        const std::size_t valueAt = at;
        // Eight bytes at a time while none of them is a control byte or DEL; the line's end
        // is found bytewise.
        constexpr std::uint64_t allDel = 0x7f7f7f7f7f7f7f7f;
        while (at + 8 <= s.size()) {
            const std::uint64_t w = core::loadWord(s.data() + at);
            if (core::anyByteBelow(w, 0x20) || core::anyByteBelow(w ^ allDel, 1)) break;
            at += 8;
        }
        while (at < s.size() && valueByte(s[at])) ++at;
        std::size_t valueEnd = at;
        while (valueEnd > valueAt && blank(s[valueEnd - 1])) --valueEnd;
        value = s.substr(valueAt, valueEnd - valueAt);
        return lineEnd() && at < s.size() && !blank(s[at]);
    }
};

}  // namespace

std::optional<HeadFacts> readPlainHead(std::string_view head, bool headRequest, Headers& fields) {
    Reader r{head};
    HeadFacts out;
    bool http11 = false;
    if (!r.statusLine(http11, out.status)) return std::nullopt;
    bool close = false;
    bool keepAlive = false;
    for (;;) {
        if (r.at < head.size() && head[r.at] == '\r') {
            if (!r.lineEnd() || r.at != head.size()) break;  // declined below
            out.complete =
                headRequest || out.status == 204 || out.status == 304 || (out.contentLength && *out.contentLength == 0);
            const bool toTheClose = !out.complete && !out.contentLength;
            out.keepAlive = (http11 ? !close : keepAlive) && !toTheClose;
            return out;
        }
        std::string_view name, value;
        bool canonical = false;
        if (!r.field(name, value, canonical)) break;
        if (equalsIgnoreCase(name, "Content-Length")) {
            if (out.contentLength || value.empty() || value.size() > maxLengthDigits || !allDigits(value)) break;
            std::uint64_t n = 0;
            for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            out.contentLength = n;
        } else if (equalsIgnoreCase(name, "Connection") || equalsIgnoreCase(name, "Proxy-Connection")) {
            if (equalsIgnoreCase(value, "close"))
                close = true;
            else if (equalsIgnoreCase(value, "keep-alive"))
                keepAlive = true;
            else
                break;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            break;
        }
        if (canonical)
            fields.add(name, value);
        else
            fields.addCanonical(name, value);
    }
    fields.clear();
    return std::nullopt;
}

}  // namespace pf::http::client
