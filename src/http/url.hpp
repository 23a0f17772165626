// URL parsing with the error texts callers show to users: `parse "<url>": <reason>`.
// Keeps the URL as written (raw path, raw query) so a forwarded request goes out with the
// same bytes it came in with, and converts to Boost.URL for the client.
#pragma once

#include "core/error.hpp"

#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace pf::http {

struct ParsedUrl {
    std::string scheme;    // folded to lower case; empty for a reference without one
    std::string opaque;    // "scheme:opaque" forms
    std::string userinfo;  // as written, without the "@"
    bool hasUserinfo = false;
    std::string host;         // host and optional ":port", brackets kept for IPv6 literals
    std::string path;         // percent-decoded
    std::string rawPath;      // the path as written when it differs from the default encoding
    std::string rawQuery;     // as written, without the "?"
    bool forceQuery = false;  // a "?" with nothing after it
    std::string fragment;

    std::string hostname() const;  // host without port and brackets
    std::string port() const;      // digits after the last ':' of host, or empty
    std::string escapedPath() const;
    // The URL as text: scheme, "://", host, escaped path, "?" and query.
    std::string text() const;
    // text() with the password of the user information, if any, written as "xxxxx": the
    // form every log line and reply shows.
    std::string redactedText() const;
    // True when the user information holds a password (redactedText() then differs from text()).
    bool hasPassword() const { return hasUserinfo && userinfo.find(':') != std::string::npos; }
    // The same URL for the HTTP client.
    core::Result<boost::urls::url> toUrl() const;
};

// Parses an absolute URL or a reference. Fails with `parse "<raw>": <reason>`, the
// reason being one of "invalid control character in URL", "missing protocol
// scheme", "first path segment in URL cannot contain colon", "missing ']' in host",
// `invalid port ":80a" after host`, `invalid character " " in host name`,
// `invalid URL escape "%zz"`, "invalid userinfo".
core::Result<ParsedUrl> parseUrl(std::string_view raw);

// The reason of an error from parseUrl, parseRequestTarget or ParsedUrl::toUrl, without its
// `parse "<url>": ` part: for a caller that shows the URL in another form (masked).
const core::Error& parseReason(const core::Error& parseError);

// `raw` as written, with the password of its user information shown as "xxxxx": for a
// text that parses, the parser's password. A text that does not parse is masked by its
// looks: after "scheme://" (or a leading "//") and a user name holding none of ":@/?#",
// the text from the ":" up to the last "@" before the first "/", "?" or "#" that follows
// an "@". Masks too much rather than too little ("a://h:1/p@q" shows as "a://h:xxxxx@q").
std::string redactedUrlText(std::string_view raw);

// Parses a request target in origin or absolute form (no fragment splitting).
core::Result<ParsedUrl> parseRequestTarget(std::string_view raw);

}  // namespace pf::http
