/*
 * Builds the upstream client, direct or through a proxy, and at start-up publishes it.
 * createHTTPClient only returns its result and leaves storing to the caller, so a failed build
 * does not touch currentClient.
 */
#include "upstream/http_client_factory.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/client/client.hpp"
#include "upstream/current_client.hpp"
#include "upstream/proxy_url.hpp"

namespace pf::upstream {

core::Result<ClientBuild> createHTTPClient(http::TlsConnectorPtr tls, const config::ProxyConfig& config) {
    // One empty setting is enough for direct mode: Host "proxy" and Port "8080" with an empty
    // Scheme give false here, not an error.
    bool useProxy = !config.Disabled && !config.Host.empty() && !config.Port.empty() && !config.Scheme.empty();
    if (!useProxy) {
        core::logLine(
            core::format("Proceeding without proxy (DISABLE_PROXY=%t, PROXY_HOST=%s, PROXY_PORT=%s, PROXY_SCHEME=%s).",
                         config.Disabled, config::shownProxyHost(config.Host), config.Port, config.Scheme));
        return ClientBuild{http::client::makeClient({std::move(tls), std::nullopt}), false};
    }
    auto endpoint = makeProxyEndpoint(config);
    if (!endpoint) return endpoint.error();
    return ClientBuild{http::client::makeClient({std::move(tls), std::move(*endpoint)}), true};
}

bool makeInitialClient(http::TlsConnectorPtr tls, const config::ProxyConfig& config) {
    auto built = createHTTPClient(std::move(tls), config);
    // The lines below dereference built, so this relies on logFatal not returning.
    if (!built) core::logFatal(core::format("Failed to create HTTP client: %v", built.error()));
    currentClient.store(built->client);
    core::logLine("Initial HTTP client created and stored");
    return built->proxyEnabled;
}

}  // namespace pf::upstream
