/*
 * Logs the proxy settings held in the service configuration, one line each, and returns a copy of
 * them, so the caller's later changes do not reach the configuration.
 */
#include "shell/proxy_config.hpp"

#include "config/service_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pf::shell {

config::ProxyConfig readProxyConfig() {
    const config::ProxyConfig& c = config::serviceConfig().proxy;
    core::logLine("Proxy configuration loaded:");
    core::logLine(core::format("  DISABLE_PROXY: %t", c.Disabled));
    core::logLine(core::format("  PROXY_HOST: %s", config::shownProxyHost(c.Host)));
    core::logLine(core::format("  PROXY_PORT: %s", c.Port));
    core::logLine(core::format("  PROXY_SCHEME: %s", c.Scheme));
    core::logLine(core::format("  PROXY_CREDENTIALS_ENABLED: %t", c.CredentialsEnabled));
    // The user name alone decides both lines: when it is set, the password line reads [REDACTED]
    // whatever the password holds.
    if (!c.Username.empty()) {
        core::logLine(core::format("  PROXY_USERNAME: %s", c.Username));
        core::logLine("  PROXY_PASSWORD: [REDACTED]");
    } else {
        core::logLine("  PROXY_USERNAME: (not set)");
        core::logLine("  PROXY_PASSWORD: (not set)");
    }
    return c;
}

}  // namespace pf::shell
