// The upstream proxy's address from the proxy settings: the proxy URL is built and
// checked, credentials are attached as the settings ask, and the decision is logged
// (the password never is).
#pragma once

#include "config/proxy_config.hpp"
#include "core/error.hpp"
#include "http/client/proxy.hpp"

namespace pf::upstream {

// For proxy mode only (not Disabled; Host, Port and Scheme all set). Builds
// "scheme://host:port", parses it as an absolute URL (scheme folded to lower case),
// attaches credentials, and logs one credentials line and "Using HTTP proxy: ...".
// A text that does not parse fails with "failed to parse proxy URL: " wrapping
// `parse "<text>": <reason>`, and nothing is logged.
core::Result<http::client::ProxyEndpoint> makeProxyEndpoint(const config::ProxyConfig& cfg);

}  // namespace pf::upstream
