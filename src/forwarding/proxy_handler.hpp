// The catch-all handler: forwards GET and HEAD to the target the request names and
// streams the upstream reply back; retries once after a certificate failure, with the
// trust material reloaded.
#pragma once

#include "http/server/handler.hpp"
#include "shell/proxy_config.hpp"

namespace pf::forwarding {

http::server::Handler createProxyHandler(shell::ProxyConfig config, bool proxyEnabled);

}  // namespace pf::forwarding
