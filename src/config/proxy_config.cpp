/*
 * Masks the password in a proxy host text before it is shown.
 */
#include "config/proxy_config.hpp"

namespace pf::config {

std::string shownProxyHost(std::string_view host) {
    // Searching from the end hides passwords containing '@': "u:p@x@proxy" becomes
    // "u:[REDACTED]@proxy".
    const std::size_t at = host.rfind('@');
    if (at == std::string_view::npos) return std::string(host);
    const std::size_t colon = host.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(host);
    std::string shown(host.substr(0, colon));
    shown += ":[REDACTED]";
    shown += host.substr(at);
    return shown;
}

}  // namespace pf::config
