#include "http/client/redirect.hpp"

#include "core/text.hpp"
#include "http/client/call_error.hpp"
#include "http/grammar.hpp"
#include "http/url.hpp"

#include <boost/url/parse.hpp>

namespace pf::http::client {
namespace {

// The bytes a strict URI parser takes as written: ASCII but for space and "<>\\^`{|} (control
// bytes pass too); a query or fragment also escapes the delimiters "[]#".
constexpr CharSet looseKeep = CharSet::range(0, 0x7F) - " \"<>\\^`{|}";
constexpr CharSet looseComponentKeep = looseKeep - "[]#";

std::string escapeLoose(std::string_view s, bool component) {
    return percentEncode(s, component ? looseComponentKeep : looseKeep);
}

core::Error locationError(std::string_view shown, const core::Error& cause) {
    return core::Error(core::format("failed to parse Location header %q: %v", shown, cause), cause);
}

// A Location the parser refuses, named by `shown`, its text with the password masked. The
// parser's reason may quote part of the password (a "/" in it ends the host early), so a
// masked text gets the reason of parsing the masked text instead, or "invalid userinfo"
// when only the masked part was at fault.
core::Error unparsableLocation(std::string_view location, const std::string& shown, const core::Error& parseError) {
    if (shown == location) return locationError(location, parseError);
    auto again = http::parseUrl(shown);
    if (!again) return locationError(shown, again.error());
    return locationError(shown, core::Error(core::format("parse %q: invalid userinfo", shown)));
}

bool sensitive(std::string_view name) {
    for (std::string_view s :
         {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization", "Proxy-Authenticate"})
        if (equalsIgnoreCase(name, s)) return true;
    return false;
}

std::string refererFor(const boost::urls::url_view& previous, std::optional<std::string_view> previousQuery,
                       const boost::urls::url_view& next, std::optional<std::string_view> explicitReferer) {
    if (previous.scheme() == "https" && next.scheme() == "http") return {};
    if (explicitReferer && !explicitReferer->empty()) return std::string(*explicitReferer);
    boost::urls::url ref(previous);
    ref.remove_userinfo();
    if (!previousQuery) return std::string(ref.buffer());
    return urlTextWithQuery(std::move(ref), *previousQuery);
}

}  // namespace

std::optional<std::string> redirectMethod(int status, std::string_view method, bool bodyReproducible) {
    switch (status) {
        case 301:
        case 302:
        case 303:
            return (method == "GET" || method == "HEAD") ? std::string(method) : std::string("GET");
        case 307:
        case 308:
            if (!bodyReproducible) return std::nullopt;
            return std::string(method);
        default:
            return std::nullopt;
    }
}

core::Result<boost::urls::url> resolveLocation(const boost::urls::url_view& base, std::string_view location) {
    const std::string shown = http::redactedUrlText(location);
    auto parsed = http::parseUrl(location);
    if (!parsed) return unparsableLocation(location, shown, parsed.error());
    ParsedUrl head = *parsed;
    head.rawQuery.clear();
    head.forceQuery = false;
    head.fragment.clear();
    std::string ref = escapeLoose(head.text(), false);
    if (parsed->forceQuery || !parsed->rawQuery.empty()) ref += "?" + escapeLoose(parsed->rawQuery, true);
    if (!parsed->fragment.empty()) ref += "#" + escapeLoose(parsed->fragment, true);

    auto reference = boost::urls::parse_uri_reference(ref);
    if (!reference)
        return locationError(shown, core::Error(core::format("parse %q: %s", shown, reference.error().message())));
    boost::urls::url dest;
    if (auto resolved = boost::urls::resolve(base, *reference, dest); !resolved)
        return locationError(shown, core::Error(core::format("parse %q: %s", shown, resolved.error().message())));
    dest.normalize_scheme();
    return dest;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
    if (sub == parent) return true;
    // An address (IPv6, or with a zone) is no host name: no suffix test.
    if (sub.find_first_of(":%") != std::string_view::npos) return false;
    if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
    return sub[sub.size() - parent.size() - 1] == '.';
}

Headers redirectHeaders(const Headers& initial, bool stripSensitive, const boost::urls::url_view& previous,
                        const boost::urls::url_view& next, std::optional<std::string_view> previousQuery) {
    Headers out;
    for (const auto& f : initial)
        if (!(stripSensitive && sensitive(f.name))) out.add(f.name, f.value);
    std::string referer = refererFor(previous, previousQuery, next, out.get("Referer"));
    if (!referer.empty()) out.set("Referer", referer);
    return out;
}

}  // namespace pf::http::client
