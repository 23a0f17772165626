// How a failed call reads: `Get "https://example.com/": <cause>`, the cause attached.
#pragma once

#include "core/error.hpp"
#include "http/client/request_url.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pf::http::client {

// "GET" -> "Get", "HEAD" -> "Head"; "Get" for an empty method.
std::string callOperation(std::string_view method);

// The URL's text with a password, if any, shown as "xxxxx"; `query`, when set, in place of
// the URL's query.
std::string callUrlText(const RequestUrl& url, std::optional<std::string_view> query = {});

// `url`'s text with "?" and `query` in place of its query and fragment.
std::string urlTextWithQuery(boost::urls::url url, std::string_view query);

core::Error callError(std::string_view operation, std::string_view urlText, const core::Error& cause);

}  // namespace pf::http::client
