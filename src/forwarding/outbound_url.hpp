// The URL a forwarded request goes out to: the request target completed from the request's
// fields, then parsed afresh from its text for the client.
#pragma once

#include "core/error.hpp"
#include "http/client/request_url.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pf::forwarding {

// Fills in what an origin-form target lacks: the scheme from X-Forwarded-Proto ("https"
// when absent or empty), the host from the Host field (`requestHost` when absent or
// empty). Returns true when the scheme came from X-Forwarded-Proto.
bool completeTarget(http::ParsedUrl& target, const http::Headers& headers, std::string_view requestHost);

// The outbound URL for the client, and its query as the text has it: the client's URL holds
// the bytes a strict parser refuses escaped (a "%" that starts no escape among them), while
// the origin gets the query byte for byte.
struct OutboundUrl {
    http::client::RequestUrl url;
    std::optional<std::string> query;  // set when the URL has a query
};

// The outbound URL, parsed afresh from the completed target's text. `headerScheme` is the
// scheme taken from X-Forwarded-Proto, if any: a value that is no scheme must not move the
// target elsewhere (`http://10.0.0.1/x#` would make the rest a fragment), so it fails the
// build even when the text happens to parse. Errors show `shownText`, the URL with its
// password masked.
core::Result<OutboundUrl> outboundUrl(const std::string& text, const std::string& shownText,
                                      std::string_view headerScheme);

// The same for a completed target whose `text()` is `text`. When the target is plainly
// well formed (scheme "http" or "https", a host of letters, digits, dots and hyphens with
// an optional port, a path from "/", nothing that parsing the text would read otherwise),
// parsing its text gives back the target itself, so the URL is made from it directly;
// otherwise the text is parsed afresh as above. The result is the same either way.
core::Result<OutboundUrl> outboundUrl(const http::ParsedUrl& target, const std::string& text,
                                      const std::string& shownText, std::string_view headerScheme);

}  // namespace pf::forwarding
