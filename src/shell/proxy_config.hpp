// The upstream proxy settings: read once from the environment at start-up, logged without
// the password, then handed around by value.
#pragma once

#include <string>
#include <string_view>

namespace pf::shell {

struct ProxyConfig {
    bool Disabled = false;
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;
    std::string Scheme;
    bool CredentialsEnabled = false;
};

// Reads DISABLE_PROXY, PROXY_HOST, PROXY_PORT, PROXY_USERNAME, PROXY_PASSWORD,
// PROXY_SCHEME and PROXY_CREDENTIALS_ENABLED (texts unchanged; a flag is set only by the
// exact text "true"), then logs the settings. Cannot fail.
ProxyConfig readProxyConfig();

// PROXY_HOST as log lines and errors show it: user information with a password written
// into it ("user:pw@proxy") appears as "user:[REDACTED]@proxy".
std::string shownProxyHost(std::string_view host);

}  // namespace pf::shell
