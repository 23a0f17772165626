// The catch-all handler: forwards GET and HEAD to the target the request names and
// streams the upstream reply back; retries once after a certificate failure, with the
// trust material reloaded. Each attempt takes its client from `clients`, and the reload
// goes through it.
#pragma once

#include "http/server/handler.hpp"
#include "upstream/client_source.hpp"

namespace pf::forwarding {

http::server::Handler createProxyHandler(upstream::ClientSourcePtr clients, bool proxyEnabled);

}  // namespace pf::forwarding
