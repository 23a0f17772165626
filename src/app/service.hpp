// The service assembled from its layers: the upstream client source, the route table and
// the listener. main() calls these in its start-up order.
#pragma once

#include "config/proxy_config.hpp"
#include "http/server/handler.hpp"
#include "http/server/server.hpp"
#include "http/tls_connector.hpp"
#include "upstream/client_source.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace pf::app {

struct UpstreamClients {
    upstream::ClientSourcePtr source;
    bool proxyEnabled = false;
};

// Builds the first upstream client and stores it in currentClient (a failure is the fatal
// line "Failed to create HTTP client: %v"), and the source the forwarding handler takes it
// from, which reloads it with `config`.
UpstreamClients makeUpstreamClients(http::TlsConnectorPtr tls, const config::ProxyConfig& config);

// The route table: the health path to the health handler, every other path to the
// forwarding handler on `clients`.
http::server::Handler setupRoutes(const UpstreamClients& clients);

// The metrics listener's handler: GET /metrics answers every counter in the Prometheus
// text format; other paths 404, other methods 405. Its own requests are not counted.
http::server::Handler makeMetricsHandler(const UpstreamClients& clients);

// A listener on every local address at `port` (the service's, or the metrics listener).
std::unique_ptr<http::server::Server> makeServer(boost::asio::any_io_executor executor, const std::string& port,
                                                 http::server::Handler routes);

}  // namespace pf::app
