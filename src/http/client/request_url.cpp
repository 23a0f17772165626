#include "http/client/request_url.hpp"

#include "http/grammar.hpp"

#include <limits>
#include <stdexcept>

namespace pf::http::client {
namespace {

// The bytes a path or a query holds as they are (RFC 3986 pchar, "/", and "?" in a query),
// "%" among them when it starts an escape.
constexpr CharSet pathBytes = CharSet(unreservedChar | subDelimChar) + ":@/%";
constexpr CharSet queryBytes = pathBytes + "?";

bool allIn(std::string_view s, const CharSet& set) {
    for (char c : s)
        if (!set.contains(c)) return false;
    return s.find('%') == std::string_view::npos || validEscapes(s);
}

// A decimal octet as RFC 3986 writes it: 0-255, no leading zero.
bool decOctet(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= 255;
}

bool ipv4Address(std::string_view s) {
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = s.find('.');
        if (dot == std::string_view::npos || !decOctet(s.substr(0, dot))) return false;
        s.remove_prefix(dot + 1);
    }
    return decOctet(s);
}

// A host name a parser reads as a name, all of it: from a letter on, letters, digits, dots
// and hyphens. One that starts with a digit may begin like an IPv4 address and is left to
// the parser, unless it is one.
bool plainHostName(std::string_view s) {
    if (s.empty()) return false;
    const bool letterFirst = inClass(s[0], lowerLetter | upperLetter);
    if (!letterFirst) return ipv4Address(s);
    for (char c : s)
        if (!inClass(c, lowerLetter | upperLetter | digitChar) && c != '.' && c != '-') return false;
    return true;
}

std::uint32_t offset(std::size_t at) { return static_cast<std::uint32_t>(at); }

}  // namespace

RequestUrl::RequestUrl(const boost::urls::url_view_base& url) {
    boost::urls::url normalized;
    const boost::urls::url_view_base* u = &url;
    if (url.has_scheme() && url.scheme().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
        normalized = url;
        normalized.normalize_scheme();
        u = &normalized;
    }
    const std::string_view buffer = u->buffer();
    if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("URL too long");
    text_ = std::string(buffer);
    // Where a part of the buffer stands in it; an empty part anywhere.
    auto at = [&](std::string_view p) {
        return p.empty() ? 0 : offset(static_cast<std::size_t>(p.data() - buffer.data()));
    };
    schemeEnd_ = offset(u->scheme().size());
    const std::string_view hostAndPort = u->encoded_host_and_port();
    hostBegin_ = at(hostAndPort);
    hostEnd_ = offset(hostBegin_ + hostAndPort.size());
    hasPort_ = u->has_port();
    portBegin_ = offset(hostEnd_ - u->port().size());
    hostAddress_ = u->host_address();
    const std::string_view target = u->encoded_target();
    pathBegin_ = target.empty() ? 0 : at(target);
    pathEnd_ = offset(pathBegin_ + u->encoded_path().size());
    targetEnd_ = offset(pathBegin_ + target.size());
    hasQuery_ = u->has_query();
    hasPassword_ = u->has_password();
}

std::optional<RequestUrl> RequestUrl::fromPlainParts(std::string_view scheme, std::string_view hostAndPort,
                                                     std::string_view path, std::optional<std::string_view> query) {
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::size_t colon = hostAndPort.find(':');
    const std::string_view name = hostAndPort.substr(0, colon);
    if (!plainHostName(name)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const std::string_view port = hostAndPort.substr(colon + 1);
        if (port.size() > 5) return std::nullopt;  // a number too large is the parser's to judge
        for (char c : port)
            if (!inClass(c, digitChar)) return std::nullopt;
    }
    if (!(path.empty() || path[0] == '/') || !allIn(path, pathBytes)) return std::nullopt;
    if (query && !allIn(*query, queryBytes)) return std::nullopt;
    const std::size_t size = scheme.size() + 3 + hostAndPort.size() + path.size() + (query ? query->size() + 1 : 0);
    if (size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    RequestUrl u;
    u.text_.reserve(size);
    u.text_.append(scheme).append("://");
    u.schemeEnd_ = offset(scheme.size());
    u.hostBegin_ = offset(u.text_.size());
    u.text_.append(hostAndPort);
    u.hostEnd_ = offset(u.text_.size());
    u.hasPort_ = colon != std::string_view::npos;
    u.portBegin_ = u.hasPort_ ? offset(u.hostBegin_ + colon + 1) : u.hostEnd_;
    u.hostAddress_ = name;
    u.pathBegin_ = offset(u.text_.size());
    u.text_.append(path);
    u.pathEnd_ = offset(u.text_.size());
    if (query) u.text_.append("?").append(*query);
    u.targetEnd_ = offset(u.text_.size());
    u.hasQuery_ = query.has_value();
    return u;
}

}  // namespace pf::http::client
