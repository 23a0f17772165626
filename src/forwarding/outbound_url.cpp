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

core::Result<boost::urls::url> outboundUrl(const std::string& text, const std::string& shownText,
                                           std::string_view headerScheme) {
    auto parsed = http::parseUrl(text);
    core::Result<boost::urls::url> url = parsed ? parsed->toUrl() : parsed.error();
    std::optional<core::Error> reason;
    if (!url)
        reason = http::parseReason(url.error());
    else if (!headerScheme.empty() && !validScheme(headerScheme))
        reason = core::Error(core::format("invalid URL scheme %q", headerScheme));
    if (!reason) return url;
    if (!url && text == shownText) return url.error();
    return core::Error(core::format("parse %q: %v", shownText, *reason), *reason);
}

}  // namespace pf::forwarding
