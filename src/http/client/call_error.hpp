// How a failed call reads: `Get "https://example.com/": <cause>`, the cause attached.
#pragma once

#include "core/error.hpp"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace pf::http::client {

// "GET" -> "Get", "HEAD" -> "Head"; "Get" for an empty method.
std::string callOperation(std::string_view method);

// The URL's text with a password, if any, shown as "xxxxx".
std::string callUrlText(const boost::urls::url_view& url);

core::Error callError(std::string_view operation, std::string_view urlText, const core::Error& cause);

}  // namespace pf::http::client
