// Building the upstream client from the TLS client policy and the proxy settings: direct,
// or with every request through the upstream proxy. The decision is logged and reported
// as proxyEnabled.
#pragma once

#include "config/proxy_config.hpp"
#include "core/error.hpp"
#include "http/tls_connector.hpp"

#include <memory>

namespace pf::http::client {
class Client;
}

namespace pf::upstream {

// What one build of the upstream client gives: the client, and whether it sends every
// request through the proxy.
struct ClientBuild {
    std::shared_ptr<http::client::Client> client;
    bool proxyEnabled = false;
};

// The proxy is used exactly when it is not disabled and host, port and scheme are all set.
// Direct mode logs "Proceeding without proxy (...)."; proxy mode logs the credentials line
// and "Using HTTP proxy: ...". Fails only on a proxy URL that does not parse, with
// "failed to parse proxy URL: ..." and nothing logged.
core::Result<ClientBuild> createHTTPClient(http::TlsConnectorPtr tls, const config::ProxyConfig& config);

// Start-up: builds the first client (a failure is the fatal line "Failed to create HTTP
// client: %v"), stores it in currentClient, logs "Initial HTTP client created and stored"
// and returns proxyEnabled for the route table.
bool makeInitialClient(http::TlsConnectorPtr tls, const config::ProxyConfig& config);

}  // namespace pf::upstream
