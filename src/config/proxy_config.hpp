// The upstream proxy settings: read once from the environment with the rest of the
// service's settings, logged without the password, then handed around by value.
#pragma once

#include <string>
#include <string_view>

namespace pf::config {

// DISABLE_PROXY, PROXY_HOST, PROXY_PORT, PROXY_USERNAME, PROXY_PASSWORD, PROXY_SCHEME and
// PROXY_CREDENTIALS_ENABLED, texts unchanged; a flag is set only by the exact text "true".
struct ProxyConfig {
    bool Disabled = false;
    std::string Host;
    std::string Port;
    std::string Username;
    std::string Password;
    std::string Scheme;
    bool CredentialsEnabled = false;
};

// PROXY_HOST as log lines and errors show it: user information with a password written
// into it ("user:pw@proxy") appears as "user:[REDACTED]@proxy".
std::string shownProxyHost(std::string_view host);

}  // namespace pf::config
