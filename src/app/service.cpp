#include "app/service.hpp"

#include "forwarding/proxy_handler.hpp"
#include "http/server/route_table.hpp"
#include "shell/routes.hpp"
#include "upstream/http_client_factory.hpp"

namespace pf::app {

UpstreamClients makeUpstreamClients(http::TlsConnectorPtr tls, const config::ProxyConfig& config) {
    const bool proxyEnabled = upstream::makeInitialClient(std::move(tls), config);
    return {upstream::makeCurrentClientSource(config), proxyEnabled};
}

http::server::Handler setupRoutes(const UpstreamClients& clients) {
    http::server::Routes routes;
    routes.handle(shell::healthPath, shell::createHealthHandler(clients.proxyEnabled));
    routes.handleOther(forwarding::createProxyHandler(clients.source, clients.proxyEnabled));
    return http::server::routeTableHandler(std::move(routes));
}

std::unique_ptr<http::server::Server> makeServer(boost::asio::any_io_executor executor, const std::string& port,
                                                 http::server::Handler routes) {
    return std::make_unique<http::server::Server>(std::move(executor), ":" + port, std::move(routes));
}

}  // namespace pf::app
