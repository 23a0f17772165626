#include "forwarding/outbound_url.hpp"

#include "core/text.hpp"

#include <optional>

namespace pf::forwarding {
namespace {

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view s) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !letter(s[0])) return false;
    for (char c : s.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A host that parsing reads exactly as written: letters, digits, dots and hyphens, then
// an optional ":" and port digits.
bool plainHost(std::string_view host) {
    std::size_t i = 0;
    for (; i < host.size(); ++i) {
        const char c = host[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            break;
    }
    if (i == 0) return false;
    if (i == host.size()) return true;
    if (host[i] != ':') return false;
    for (++i; i < host.size(); ++i)
        if (host[i] < '0' || host[i] > '9') return false;
    return true;
}

// True when parsing `text` (the target's own text) gives back `target`: nothing in it that
// the parser would fold, split off or refuse.
bool parsesToItself(const http::ParsedUrl& t, std::string_view text) {
    if (t.scheme != "http" && t.scheme != "https") return false;
    if (t.hasUserinfo || !t.opaque.empty() || !t.fragment.empty()) return false;
    if (!t.path.empty() && t.path[0] != '/') return false;
    if (!plainHost(t.host)) return false;
    // A "#" would start a fragment; control bytes, spaces and bytes outside ASCII are
    // left to the parser's own checks.
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '#') return false;
    }
    return true;
}

// The URL for the client with the query `u` was parsed with. Plain parts make it as they
// stand; any others go through the parser, which escapes, checks and may refuse them.
core::Result<OutboundUrl> fromParsed(const http::ParsedUrl& u) {
    const bool hasQuery = u.forceQuery || !u.rawQuery.empty();
    if (!u.hasUserinfo && u.opaque.empty()) {
        auto plain = http::client::RequestUrl::fromPlainParts(
            u.scheme, u.host, u.escapedPath(), hasQuery ? std::optional<std::string_view>(u.rawQuery) : std::nullopt);
        if (plain)
            return OutboundUrl{std::move(*plain), hasQuery ? std::optional<std::string>(u.rawQuery) : std::nullopt};
    }
    auto url = u.toUrl();
    if (!url) return url.error();
    OutboundUrl out{http::client::RequestUrl(*url), std::nullopt};
    if (out.url.hasQuery()) out.query = u.rawQuery;
    return out;
}

}  // namespace

bool completeTarget(http::ParsedUrl& target, const http::Headers& headers, std::string_view requestHost) {
    bool schemeFromHeader = false;
    if (target.scheme.empty()) {
        auto proto = headers.get("X-Forwarded-Proto");
        schemeFromHeader = proto && !proto->empty();
        target.scheme = schemeFromHeader ? *proto : std::string_view("https");
    }
    if (target.host.empty()) {
        auto host = headers.get("Host");
        target.host = (host && !host->empty()) ? *host : requestHost;
    }
    return schemeFromHeader;
}

core::Result<OutboundUrl> outboundUrl(const std::string& text, const std::string& shownText,
                                      std::string_view headerScheme) {
    auto parsed = http::parseUrl(text);
    core::Result<OutboundUrl> url = parsed ? fromParsed(*parsed) : parsed.error();
    std::optional<core::Error> reason;
    if (!url)
        reason = http::parseReason(url.error());
    else if (!headerScheme.empty() && !validScheme(headerScheme))
        reason = core::Error(core::format("invalid URL scheme %q", headerScheme));
    if (!reason) return url;
    if (!url && text == shownText) return url.error();
    return core::Error(core::format("parse %q: %v", shownText, *reason), *reason);
}

core::Result<OutboundUrl> outboundUrl(const http::ParsedUrl& target, const std::string& text,
                                      const std::string& shownText, std::string_view headerScheme) {
    if (parsesToItself(target, text)) {
        auto url = fromParsed(target);
        if (url) return url;
    }
    return outboundUrl(text, shownText, headerScheme);
}

}  // namespace pf::forwarding
