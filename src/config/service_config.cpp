/*
 * Takes a snapshot of the environment on the first serviceConfig() call and hands out that same
 * object from then on. proxyCertificate() bypasses the snapshot and shares only the getEnv lookup,
 * so it alone can see a later change.
 */
#include "config/service_config.hpp"

#include <cstdlib>

namespace pf::config {
namespace {

// The variable's value, or `fallback` when it is unset or set to the empty text.
std::string getEnv(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return v;
}

ServiceConfig readServiceConfig() {
    ServiceConfig c;
    c.listenPort = getEnv("LISTEN_PORT", "");
    ProxyConfig& p = c.proxy;
    // The comparison is exact, so "TRUE" or "1" leaves the flag false.
    p.Disabled = getEnv("DISABLE_PROXY", "false") == "true";
    p.Host = getEnv("PROXY_HOST", "");
    p.Port = getEnv("PROXY_PORT", "");
    p.Username = getEnv("PROXY_USERNAME", "");
    p.Password = getEnv("PROXY_PASSWORD", "");
    p.Scheme = getEnv("PROXY_SCHEME", "");
    p.CredentialsEnabled = getEnv("PROXY_CREDENTIALS_ENABLED", "false") == "true";
    c.platformTrustBundle = getEnv("PLATFORM_TRUST_BUNDLE", "/etc/platform/trust/bundle.pem");
    c.depotCertificates = getEnv("OFFLINE_DEPOT_CERTIFICATES_PATH", "/etc/depot/trust/certificates.pem");
    c.resolverOptions = getEnv("RES_OPTIONS", "");
    c.selfTestFault = getEnv("PF_TEST_FAIL_SELFTEST", "");
    c.metricsPort = getEnv("METRICS_PORT", "");
    c.shutdownDrainTimeout = getEnv("SHUTDOWN_DRAIN_TIMEOUT", "");
    return c;
}

}  // namespace

const ServiceConfig& serviceConfig() {
    // Initialised once even when several threads make the first call together; the returned
    // reference stays valid until static destruction.
    static const ServiceConfig config = readServiceConfig();
    return config;
}

std::string proxyCertificate() { return getEnv("PROXY_CERTIFICATE", ""); }

}  // namespace pf::config
