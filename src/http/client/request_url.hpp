// The URL of one outbound request as the client reads it: its text and the parts the
// request takes from it (scheme, host, port, path, query). Made from a URL Boost.URL parsed
// (what a caller or a redirect names) or, without parsing anything, from parts that are
// already in the plain form parsing their joined text would give back.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf::http::client {

class RequestUrl {
public:
    RequestUrl() = default;
    // The parsed URL with its scheme in lower case.
    RequestUrl(const boost::urls::url_view_base& url);  // NOLINT(google-explicit-constructor): any parsed URL is one

    // "scheme://hostAndPort" + path (+ "?" + query), when the parts are plain: scheme "http"
    // or "https"; a host of letters, digits, dots and hyphens that starts with a letter, or
    // an IPv4 address as parsers read one, then an optional ":" and up to five digits; a path empty or
    // from "/" and a query, each of the bytes a URL holds there as they are, every "%"
    // starting an escape. Nothing otherwise: the caller then parses the text.
    static std::optional<RequestUrl> fromPlainParts(std::string_view scheme, std::string_view hostAndPort,
                                                    std::string_view path, std::optional<std::string_view> query);

    const std::string& text() const { return text_; }
    std::string_view scheme() const { return part(0, schemeEnd_); }
    // As written: an IPv6 literal keeps its brackets, the port its ":".
    std::string_view hostAndPort() const { return part(hostBegin_, hostEnd_); }
    // Decoded, without brackets and port.
    const std::string& hostAddress() const { return hostAddress_; }
    bool hasPort() const { return hasPort_; }
    std::string_view port() const { return part(portBegin_, hostEnd_); }
    std::string_view path() const { return part(pathBegin_, pathEnd_); }
    // The path and "?query", as written.
    std::string_view target() const { return part(pathBegin_, targetEnd_); }
    bool hasQuery() const { return hasQuery_; }
    bool hasPassword() const { return hasPassword_; }

    // The same URL parsed, for what needs Boost.URL's whole reading of it (redirects, the
    // texts of errors that mask a password).
    boost::urls::url parsed() const { return boost::urls::url(text_); }

    // The same text read into the same parts.
    friend bool operator==(const RequestUrl& a, const RequestUrl& b) {
        return a.text_ == b.text_ && a.scheme() == b.scheme() && a.hostAndPort() == b.hostAndPort() &&
               a.hostAddress_ == b.hostAddress_ && a.hasPort_ == b.hasPort_ && a.port() == b.port() &&
               a.path() == b.path() && a.target() == b.target() && a.hasQuery_ == b.hasQuery_ &&
               a.hasPassword_ == b.hasPassword_;
    }

private:
    std::string_view part(std::uint32_t from, std::uint32_t to) const {
        return std::string_view(text_).substr(from, to - from);
    }

    std::string text_;
    std::string hostAddress_;
    std::uint32_t schemeEnd_ = 0;
    std::uint32_t hostBegin_ = 0, portBegin_ = 0, hostEnd_ = 0;
    std::uint32_t pathBegin_ = 0, pathEnd_ = 0, targetEnd_ = 0;
    bool hasPort_ = false;
    bool hasQuery_ = false;
    bool hasPassword_ = false;
};

}  // namespace pf::http::client
