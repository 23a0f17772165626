// The head of an outbound request as it goes on the wire: request line, Host, User-Agent,
// framing, the caller's fields in name order, then the fields the client adds itself.
#pragma once

#include "core/error.hpp"
#include "http/client/request_url.hpp"
#include "http/headers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pf::http::client {

inline constexpr std::string_view defaultUserAgent = "proxy-forwarder/1.0";

struct HeadOptions {
    bool absoluteForm = false;              // request line names the whole URL (plain-http via proxy)
    bool chunked = false;                   // "Transfer-Encoding: chunked"
    bool acceptGzip = false;                // "Accept-Encoding: gzip" added by the client
    std::string_view proxyAuthorization;    // added after the caller's fields when set
    std::optional<std::string_view> query;  // written in place of the URL's query when set
};

// The URL's host and port as written, an empty port removed ("name:" becomes "name").
std::string hostHeaderValue(const RequestUrl& url);

// "/path?query" (a lone "/" for an empty path); `query`, when set, in place of the URL's.
std::string requestTarget(const RequestUrl& url, std::optional<std::string_view> query = {});

// Fails on a byte a request line cannot carry in a query: bytes up to the space, DEL and
// "#" (which would end the query for the origin).
core::Status validateQuery(std::string_view query);

// Fails on a method or field name that is not a token, or a field value holding control
// bytes (a value never carries line breaks onto the wire).
core::Status validateRequest(std::string_view method, const Headers& headers);

std::string buildRequestHead(std::string_view method, const RequestUrl& url, const Headers& headers,
                             const HeadOptions& options);

// Whether the client negotiates compression for this request: no Accept-Encoding and no
// Range of the caller's own, and not a HEAD.
bool wantsGzip(std::string_view method, const Headers& headers);

// True when the caller's first "Connection" value lists "close".
bool wantsClose(const Headers& headers);

}  // namespace pf::http::client
