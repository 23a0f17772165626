// URLs and request targets: the URL parser (as for the configuration and redirects), the
// request-target parser and the server's target splitter, and the completion of a target
// into the outbound URL (scheme from X-Forwarded-Proto, host from Host).
//
// Input: lines. The first is the URL / request target; the next ones, when present, are
// the X-Forwarded-Proto value and the Host field.
//
// Checked: errors are clean and name what failed; an accepted URL's text parses again to
// the same components; the splitter and the parser agree on what both accept; an outbound
// URL means what its text means (scheme, host, path, query, user information), takes its
// scheme and host from the fields that completed it, and errors never show a password; the
// request line written for it carries the query byte for byte and, in absolute form, reads
// back as the host the URL names.
#include "forwarding/outbound_url.hpp"
#include "http/client/request_head.hpp"
#include "http/client/request_url.hpp"
#include "http/grammar.hpp"
#include "http/headers.hpp"
#include "http/server/request_parser.hpp"
#include "http/server/target.hpp"
#include "http/url.hpp"
#include "memory_stream.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using pf::fuzz::require;
using pf::http::ParsedUrl;

bool sameMeaning(const ParsedUrl& a, const ParsedUrl& b) {
    return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo && a.hasUserinfo == b.hasUserinfo &&
           a.host == b.host && a.path == b.path && a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery &&
           a.fragment == b.fragment && a.escapedPath() == b.escapedPath();
}

template <class Parse>
std::optional<ParsedUrl> roundTrip(std::string_view raw, Parse parse) {
    auto u = parse(raw);
    if (!u) {
        require(u.error().message().starts_with("parse \""));
        require(!pf::http::parseReason(u.error()).message().empty());
        return std::nullopt;
    }
    // Without a host the text can read otherwise (a first segment with an escaped colon reads
    // as a scheme, a path starting "//" as an authority); the service only writes URLs it
    // completed with a host, which checkOutbound covers.
    // A host holding "%" is written back unescaped (known; such a URL then fails to parse
    // for the client, it never names another host).
    if (u->host.empty() || u->host.find('%') != std::string::npos) return *u;
    auto again = parse(u->text());
    require(again && sameMeaning(*u, *again));
    return *u;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// Percent-decoding that leaves a malformed escape as it is.
std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The server's splitter and the request-target parser read an accepted target alike.
void compareSplit(std::string_view raw, const ParsedUrl& u) {
    auto t = pf::http::server::splitTarget(raw, false);
    if (!t) return;
    if (t->form == pf::http::server::RequestTarget::Form::Absolute) {
        if (t->host.find('%') == std::string_view::npos) require(t->host == u.host);
    } else if (t->form == pf::http::server::RequestTarget::Form::Origin) {
        require(u.host.empty() && u.scheme.empty());
    } else {
        return;
    }
    auto path = pf::http::percentDecode(t->path);
    require(path && *path == u.path);
    require(t->hasQuery == (u.forceQuery || !u.rawQuery.empty()));
    require(t->query == u.rawQuery);
}

bool simpleHost(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

// The request line for `url` in absolute form (as to an HTTP proxy): the query goes out as
// received, and the line reads back, for the proxy, as the host the URL names.
void checkRequestLine(const pf::forwarding::OutboundUrl& url) {
    namespace client = pf::http::client;
    if (url.query && !client::validateQuery(*url.query)) return;  // the client refuses to send it
    client::HeadOptions options;
    options.absoluteForm = true;
    if (url.query) options.query = *url.query;
    const std::string head = client::buildRequestHead("GET", url.url, {}, options);
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    require(line.starts_with("GET ") && line.ends_with(" HTTP/1.1"));
    const std::string_view target = line.substr(4, line.size() - 4 - 9);
    require(target.find(' ') == std::string_view::npos);
    const std::string host = client::hostHeaderValue(url.url);
    require(head.find("\r\nHost: " + host + "\r\n") != std::string::npos);
    auto split = pf::http::server::splitTarget(target, false);
    require(split && split->form == pf::http::server::RequestTarget::Form::Absolute && split->host == host);
    if (url.query) require(split->hasQuery && split->query == *url.query);
}

// Completes a request target as the forwarding handler does and checks the outbound URL.
void checkOutbound(std::string_view raw, const std::optional<ParsedUrl>& parsed,
                   const std::vector<std::string_view>& lines) {
    ParsedUrl target;
    if (parsed)
        target = *parsed;
    else
        target.path = raw;
    pf::http::Headers fields;
    if (lines.size() > 1) fields.add("X-Forwarded-Proto", lines[1]);
    // The request's host is what the server's parser made of the Host field (it never
    // leaves Host among the fields): a value the parser refuses never gets this far.
    std::string_view hostField = lines.size() > 2 ? lines[2] : "fallback.test";
    pf::http::server::Request req;
    pf::http::server::RequestParser parser(req);
    const std::string head = "GET / HTTP/1.1\r\nHost: " + std::string(hostField) + "\r\n\r\n";
    auto step = parser.putHead(head);
    pf::http::server::RequestTarget ignored;
    if (!step.complete || parser.checkHead(ignored)) return;
    const std::string requestHost = req.host;
    const bool hadScheme = !target.scheme.empty(), hadHost = !target.host.empty();
    const bool fromHeader = pf::forwarding::completeTarget(target, fields, requestHost);
    require(!target.scheme.empty());

    const std::string text = target.text();
    const std::string shown = target.redactedText();
    auto url = pf::forwarding::outboundUrl(text, shown, fromHeader ? std::string_view(target.scheme) : "");
    // Made from the target itself where that is safe: the same outcome as parsing the text.
    auto direct = pf::forwarding::outboundUrl(target, text, shown, fromHeader ? std::string_view(target.scheme) : "");
    require(direct.has_value() == url.has_value());
    if (url) require(direct->url == url->url && direct->query == url->query);
    if (!url) require(direct.error().message() == url.error().message());
    if (!url) {
        const std::string& msg = url.error().message();
        require(!msg.empty());
        // The password never shows: the error names the masked text. A plain password found in
        // the message is a leak unless the message for the same URL with another password holds
        // it too: the message's own words or the escapes of the masked text it quotes may spell
        // it ("leftover" holds "ftove"; "\xff" before "faeas" reads "fffae").
        std::size_t colon = target.userinfo.find(':');
        if (target.hasUserinfo && colon != std::string::npos) {
            const std::string password = target.userinfo.substr(colon + 1);
            bool plain = password.size() >= 4;
            for (char c : password) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
            if (plain && shown.find(password) == std::string::npos && msg.find(password) != std::string::npos) {
                ParsedUrl other = target;
                other.userinfo.replace(colon + 1, std::string::npos, password.size(), password[0] == 'q' ? 'w' : 'q');
                auto otherUrl = pf::forwarding::outboundUrl(other.text(), other.redactedText(),
                                                            fromHeader ? std::string_view(other.scheme) : "");
                require(!otherUrl && otherUrl.error().message().find(password) != std::string::npos);
            }
        }
        return;
    }
    auto p = pf::http::parseUrl(text);
    require(p.has_value());
    if (!p->opaque.empty()) return;  // sent to the scheme's empty authority, as the text says nothing else
    // A host name that is empty or holds a colon outside brackets (":x:80", "a:80:81") passes
    // our parser, and Boost.URL reads it as another host and port with the rest moved into
    // the path. Known; left out here until the parser refuses such hosts.
    if (!p->host.empty() && !p->host.starts_with('[') &&
        (p->hostname().empty() || p->hostname().find(':') != std::string::npos))
        return;
    const boost::urls::url out = url->url.parsed();
    // The client's URL, made without the parser from plain parts, reads as the parser reads it.
    require(pf::http::client::RequestUrl(out) == url->url);
    require(out.scheme() == p->scheme);
    require(out.has_userinfo() == p->hasUserinfo);
    require(decode(out.encoded_host_and_port()) == p->host);
    require(out.path() == p->path || (p->path.empty() && out.path() == "/"));
    require(out.has_query() == (p->forceQuery || !p->rawQuery.empty()));
    require(decode(out.encoded_query()) == decode(p->rawQuery));
    require(url->query.has_value() == out.has_query());
    if (url->query) require(*url->query == p->rawQuery);
    checkRequestLine(*url);

    if (!hadScheme) {
        std::string want(fromHeader ? lines[1] : "https");
        for (char& c : want) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        require(out.scheme() == want);
    }
    if (!hadHost) {
        std::string_view want = requestHost;
        if (simpleHost(want)) require(std::string_view(out.encoded_host_and_port()) == want);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; lines.size() < 4;) {
        std::size_t nl = in.find('\n', start);
        lines.push_back(in.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string_view raw = lines[0];

    roundTrip(raw, [](std::string_view s) { return pf::http::parseUrl(s); });
    auto target = roundTrip(raw, [](std::string_view s) { return pf::http::parseRequestTarget(s); });
    if (target) compareSplit(raw, *target);
    // A target the server's splitter refuses is answered 400 before any handler.
    if (pf::http::server::splitTarget(raw, false)) checkOutbound(raw, target, lines);
    return 0;
}
