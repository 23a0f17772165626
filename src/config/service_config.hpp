// The service's configuration: every setting the process takes from its environment, read
// once, on first use (during static initialisation, when the trust paths are fixed), and
// only read afterwards. Nothing else in the process reads the environment.
#pragma once

#include "config/proxy_config.hpp"

#include <string>

namespace pf::config {

// Texts as set; a variable set to the empty text counts as unset.
struct ServiceConfig {
    std::string listenPort;            // LISTEN_PORT; empty: not set
    ProxyConfig proxy;                 // the seven proxy variables
    std::string platformTrustBundle;   // PLATFORM_TRUST_BUNDLE, with its default path
    std::string depotCertificates;     // OFFLINE_DEPOT_CERTIFICATES_PATH, with its default path
    std::string resolverOptions;       // RES_OPTIONS; empty: not set
    std::string selfTestFault;         // PF_TEST_FAIL_SELFTEST (honoured only by test builds)
    std::string metricsPort;           // METRICS_PORT; empty: no metrics listener
    std::string shutdownDrainTimeout;  // SHUTDOWN_DRAIN_TIMEOUT; empty: stop at once
};

const ServiceConfig& serviceConfig();

// PROXY_CERTIFICATE, read afresh at each call: every assembly of the trust pool sees the
// environment as it is then. Empty when unset.
std::string proxyCertificate();

}  // namespace pf::config
