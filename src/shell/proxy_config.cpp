#include "shell/proxy_config.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pf::shell {

std::string shownProxyHost(std::string_view host) {
    const std::size_t at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(host);
    const std::size_t colon = host.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(host);
    std::string shown(host.substr(0, colon));
    shown += ":[REDACTED]";
    shown += host.substr(at);
    return shown;
}

ProxyConfig readProxyConfig() {
    using core::getEnv;
    ProxyConfig c;
    c.Disabled = getEnv("DISABLE_PROXY", "false") == "true";
    c.Host = getEnv("PROXY_HOST", "");
    c.Port = getEnv("PROXY_PORT", "");
    c.Username = getEnv("PROXY_USERNAME", "");
    c.Password = getEnv("PROXY_PASSWORD", "");
    c.Scheme = getEnv("PROXY_SCHEME", "");
    c.CredentialsEnabled = getEnv("PROXY_CREDENTIALS_ENABLED", "false") == "true";

    core::logLine("Proxy configuration loaded:");
    core::logLine(core::format("  DISABLE_PROXY: %t", c.Disabled));
    core::logLine(core::format("  PROXY_HOST: %s", shownProxyHost(c.Host)));
    core::logLine(core::format("  PROXY_PORT: %s", c.Port));
    core::logLine(core::format("  PROXY_SCHEME: %s", c.Scheme));
    core::logLine(core::format("  PROXY_CREDENTIALS_ENABLED: %t", c.CredentialsEnabled));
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
