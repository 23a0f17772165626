#include "http/url.hpp"

#include "core/text.hpp"
#include "http/grammar.hpp"

#include <boost/url/parse.hpp>

namespace pf::http {
namespace {

enum class Mode { Path, Host };

const CharSet& kept(Mode mode) { return mode == Mode::Host ? urlHostKeep : urlPathKeep; }

core::Result<std::string> unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            const int b = escapeAt(s, i);
            if (b < 0) return core::Error(core::format("invalid URL escape %q", s.substr(i, 3)));
            if (mode == Mode::Host && b < 0x80 && s.substr(i, 3) != "%25")
                return core::Error(core::format("invalid URL escape %q", s.substr(i, 3)));
            out += static_cast<char>(b);
            i += 2;
            continue;
        }
        if (mode == Mode::Host && c < 0x80 && !urlHostKeep.contains(c))
            return core::Error(core::format("invalid character %q in host name", s.substr(i, 1)));
        out += static_cast<char>(c);
    }
    return out;
}

std::string escape(std::string_view s, Mode mode) { return percentEncode(s, kept(mode)); }

// An escaped path as a client may send it: the bytes the writer keeps, the sub-delimiters,
// ":", "@", brackets and escapes.
constexpr CharSet validInEncodedPath = urlPathKeep + "!$&'()*+,;=:@[]%";

bool validEncoded(std::string_view s) {
    for (char c : s)
        if (!validInEncodedPath.contains(c)) return false;
    return true;
}

// Empty, or ':' and digits (none, or any number of them: the value is not checked here).
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    return p[0] == ':' && (p.size() == 1 || core::isDigits(p.substr(1)));
}

constexpr CharSet validInUserinfo = CharSet(unreservedChar | subDelimChar) + ":%@";

bool validUserinfo(std::string_view s) {
    for (char c : s)
        if (!validInUserinfo.contains(c)) return false;
    return true;
}

// The bytes a written query keeps as they are; escapes are kept too.
constexpr CharSet queryKeep = CharSet(unreservedChar | subDelimChar) + ":@/?";

core::Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        auto i = host.rfind(']');
        if (i == std::string_view::npos) return core::Error("missing ']' in host");
        std::string_view colonPort = host.substr(i + 1);
        if (!validOptionalPort(colonPort)) return core::Error(core::format("invalid port %q after host", colonPort));
    } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
        std::string_view colonPort = host.substr(i);
        if (!validOptionalPort(colonPort)) return core::Error(core::format("invalid port %q after host", colonPort));
    }
    return unescape(host, Mode::Host);
}

core::Status setPath(ParsedUrl& u, std::string_view p) {
    auto path = unescape(p, Mode::Path);
    if (!path) return path.error();
    u.path = std::move(*path);
    std::string esc = escape(u.path, Mode::Path);
    u.rawPath = (esc == p) ? std::string() : std::string(p);
    return {};
}

// Parses into `u`, which the caller gives empty: the result is built where it stays, not
// moved there field by field.
core::Status parseInto(std::string_view raw, bool viaRequest, ParsedUrl& u) {
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7F) return core::Error("invalid control character in URL");
    if (raw == "*") {
        u.path = "*";
        return {};
    }
    std::string_view rest = raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return core::Error("missing protocol scheme");
            for (char ch : raw.substr(0, i)) u.scheme += static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
            rest = raw.substr(i + 1);
        }
        break;
    }
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.forceQuery = true;
        rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            u.opaque = rest;
            return {};
        }
        if (viaRequest) return core::Error("invalid URI for request");
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
            return core::Error("first path segment in URL cannot contain colon");
    }
    bool authorityForm =
        (!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//";
    if (authorityForm) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        std::string_view hostPart = authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validUserinfo(userinfo)) return core::Error("invalid userinfo");
            u.userinfo = userinfo;
            u.hasUserinfo = true;
            hostPart = authority.substr(at + 1);
        }
        auto host = parseHost(hostPart);
        if (!host) return host.error();
        u.host = std::move(*host);
    }
    if (auto st = setPath(u, rest); !st) return st.error();
    return {};
}

// Where the user information of `raw` would start: after the first "://" when no "/", "?"
// or "#" comes before it, or after a leading "//". npos when the text has no authority.
std::size_t authorityStart(std::string_view raw) {
    if (raw.starts_with("//")) return 2;
    const std::size_t mark = raw.find("://");
    if (mark == std::string_view::npos || raw.substr(0, mark).find_first_of("/?#") != std::string_view::npos)
        return std::string_view::npos;
    return mark + 3;
}

core::Error parseError(std::string_view raw, const core::Error& reason) {
    return core::Error(core::format("parse %q: %v", raw, reason), reason);
}

}  // namespace

std::string ParsedUrl::hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        auto close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
    }
    if (auto c = h.rfind(':'); c != std::string_view::npos) h = h.substr(0, c);
    return std::string(h);
}

std::string ParsedUrl::port() const {
    std::string_view h = host;
    auto c = h.rfind(':');
    if (c == std::string_view::npos) return {};
    if (!h.empty() && h[0] == '[' && h.find(']') > c) return {};
    return std::string(h.substr(c + 1));
}

std::string ParsedUrl::escapedPath() const {
    if (!rawPath.empty() && validEncoded(rawPath)) {
        auto decoded = unescape(rawPath, Mode::Path);
        if (decoded && *decoded == path) return rawPath;
    }
    if (path == "*") return "*";
    return escape(path, Mode::Path);
}

std::string ParsedUrl::text() const {
    const std::string p = opaque.empty() ? escapedPath() : std::string();
    const bool authority = opaque.empty() && (!scheme.empty() || !host.empty() || hasUserinfo);
    const bool slash = opaque.empty() && !p.empty() && p[0] != '/' && !host.empty();
    const bool query = forceQuery || !rawQuery.empty();
    std::string out;
    out.reserve(scheme.size() + opaque.size() + userinfo.size() + host.size() + p.size() + rawQuery.size() +
                fragment.size() + 7);  // ":", "//", "@", "/", "?", "#"
    if (!scheme.empty()) {
        out += scheme;
        out += ':';
    }
    out += opaque;
    if (authority) {
        out += "//";
        if (hasUserinfo) {
            out += userinfo;
            out += '@';
        }
        out += host;
    }
    if (slash) out += '/';
    out += p;
    if (query) {
        out += '?';
        out += rawQuery;
    }
    if (!fragment.empty()) {
        out += '#';
        out += fragment;
    }
    return out;
}

std::string ParsedUrl::redactedText() const {
    const std::size_t colon = userinfo.find(':');
    if (!hasPassword()) return text();
    ParsedUrl shown = *this;
    shown.userinfo.replace(colon + 1, std::string::npos, "xxxxx");
    return shown.text();
}

namespace {
constexpr CharSet allButAt = CharSet::range(0, 255) - "@";
constexpr CharSet allButPercent = CharSet::range(0, 255) - "%";
}  // namespace

core::Result<boost::urls::url> ParsedUrl::toUrl() const {
    std::string s = scheme + "://";
    if (hasUserinfo) {
        // The user information ends at the last "@" here, at the first for a strict parser:
        // an "@" inside it is escaped so that both read the same host.
        appendPercentEncoded(s, userinfo, allButAt);
        s += '@';
    }
    // The host is held decoded: a "%" in it goes out escaped, or the client would decode it
    // a second time.
    std::string writtenHost = percentEncode(host, allButPercent);
    s += writtenHost;
    s += escapedPath();
    if (forceQuery || !rawQuery.empty()) {
        // Bytes a strict parser refuses in a query are escaped, a "%" that starts no escape
        // among them; the rest is kept as written. A request that must carry the query
        // byte for byte takes it from rawQuery.
        s += '?';
        appendPercentEncoded(s, rawQuery, queryKeep, true);
    }
    auto r = boost::urls::parse_uri(s);
    if (!r) return parseError(s, core::Error(r.error().message()));
    // A host that only begins like an IPv4 address ("10.0.0.1x:8080") is read by the strict
    // parser as the address with the rest moved into the path: the request would go to
    // another host than the one named. Such a host is refused.
    if (r->encoded_host_and_port() != writtenHost)
        return parseError(s, core::Error(core::format("invalid host %q", host)));
    return boost::urls::url(*r);
}

core::Result<ParsedUrl> parseUrl(std::string_view raw) {
    std::string_view body = raw;
    std::string_view frag;
    if (auto h = raw.find('#'); h != std::string_view::npos) {
        body = raw.substr(0, h);
        frag = raw.substr(h + 1);
    }
    // Every way out returns `u` itself, which is then built in the caller's place.
    core::Result<ParsedUrl> u(std::in_place);
    if (auto parsed = parseInto(body, false, *u); !parsed) {
        u = parseError(raw, parsed.error());
    } else if (!frag.empty()) {
        if (auto f = unescape(frag, Mode::Path); !f)
            u = parseError(raw, f.error());
        else
            u->fragment = std::string(frag);
    }
    return u;
}

const core::Error& parseReason(const core::Error& parseError) {
    return parseError.causes().empty() ? parseError : parseError.causes().front();
}

std::string redactedUrlText(std::string_view raw) {
    const std::size_t start = authorityStart(raw);
    if (start == std::string_view::npos) return std::string(raw);
    std::size_t from = 0, to = 0;  // the password: [from, to)
    auto parsed = parseUrl(raw);
    if (parsed && !parsed->hasPassword()) return std::string(raw);
    if (parsed && raw.substr(start).starts_with(parsed->userinfo)) {
        from = start + parsed->userinfo.find(':') + 1;
        to = start + parsed->userinfo.size();
    } else {
        const std::size_t colon = raw.find_first_of(":@/?#", start);
        if (colon == std::string_view::npos || raw[colon] != ':') return std::string(raw);
        const std::size_t firstAt = raw.find('@', colon);
        if (firstAt == std::string_view::npos) return std::string(raw);
        const std::size_t path = raw.find_first_of("/?#", firstAt);
        from = colon + 1;
        to = raw.rfind('@', path == std::string_view::npos ? path : path - 1);
    }
    std::string out(raw.substr(0, from));
    out += "xxxxx";
    out += raw.substr(to);
    return out;
}

core::Result<ParsedUrl> parseRequestTarget(std::string_view raw) {
    core::Result<ParsedUrl> u(std::in_place);
    if (auto parsed = parseInto(raw, true, *u); !parsed) u = parseError(raw, parsed.error());
    return u;
}

}  // namespace pf::http
