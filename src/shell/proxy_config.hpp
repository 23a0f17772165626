// Logging the upstream proxy settings at start-up, the password never shown.
#pragma once

#include "config/proxy_config.hpp"

namespace pf::shell {

// The proxy settings of the service's configuration, after logging them ("Proxy
// configuration loaded:" and one line a setting). Cannot fail.
config::ProxyConfig readProxyConfig();

}  // namespace pf::shell
