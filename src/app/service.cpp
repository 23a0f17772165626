/*
 * Connects the upstream client source to the service's HTTP handlers and puts a handler behind a
 * listener. makeUpstreamClients has to run first, since setupRoutes and makeMetricsHandler both
 * take the UpstreamClients it returns. Both handlers use the same source, so a scrape looks at the
 * client that source currently gives out. The handlers built here set req.route before any reply
 * is produced.
 */
#include "app/service.hpp"

#include "forwarding/proxy_handler.hpp"
#include "http/client/client.hpp"
#include "http/server/route_table.hpp"
#include "metrics/metrics.hpp"
#include "shell/routes.hpp"
#include "trust/fips.hpp"
#include "upstream/http_client_factory.hpp"

#include <openssl/crypto.h>

namespace pf::app {
namespace {

namespace asio = boost::asio;
using http::server::Request;
using http::server::ResponseWriter;

// `handler` with its requests counted under `route`.
http::server::Handler counted(metrics::Route route, http::server::Handler handler) {
    return [route, handler = std::move(handler)](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        // Set before the wrapped handler is called, so the route is already in place when that
        // handler starts. Its awaitable is returned as it is, without another coroutine around it.
        req.route = route;
        return handler(w, req);
    };
}

}  // namespace

UpstreamClients makeUpstreamClients(http::TlsConnectorPtr tls, const config::ProxyConfig& config) {
    // The initial client is made before the source; tls is moved into that call and must not be
    // used afterwards.
    const bool proxyEnabled = upstream::makeInitialClient(std::move(tls), config);
    return {upstream::makeCurrentClientSource(config), proxyEnabled};
}

http::server::Handler setupRoutes(const UpstreamClients& clients) {
    http::server::Routes routes;
    routes.handle(shell::healthPath, counted(metrics::Route::Health, shell::createHealthHandler(clients.proxyEnabled)));
    routes.handleOther(
        counted(metrics::Route::Forward, forwarding::createProxyHandler(clients.source, clients.proxyEnabled)));
    return http::server::routeTableHandler(std::move(routes));
}

http::server::Handler makeMetricsHandler(const UpstreamClients& clients) {
    upstream::ClientSourcePtr source = clients.source;
    return [source](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        // Set ahead of the checks, so 404 and 405 replies are unmeasured too.
        req.route = metrics::Route::Unmeasured;
        const std::string_view target = req.target;
        // The query is ignored: "/metrics?x=1" compares as "/metrics". Without a '?', find gives
        // npos and substr keeps the whole target.
        if (target.substr(0, target.find('?')) != "/metrics") {
            co_await http::server::plainTextError(w, "404 page not found", 404);
            co_return;
        }
        if (req.method != "GET") {
            w.header().set("Allow", "GET");
            co_await http::server::plainTextError(w, "Method not allowed. Use GET for metrics.", 405);
            co_return;
        }
        const std::string module = trust::cryptoModule();
        // Loaded anew on each scrape; a null client reports 0 idle connections.
        const std::shared_ptr<http::client::Client> client = source->load();
        metrics::ScrapeInput input{PF_VERSION, OpenSSL_version(OPENSSL_VERSION_STRING), module,
                                   client ? client->idleConnections() : 0};
        // A named local, so the text stays alive in the coroutine frame while the write is
        // suspended.
        const std::string body = metrics::exposition(input);
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.writeHeader(200);
        auto written = co_await w.write(body);
        (void)written;  // the scraper has gone: nothing to do
    };
}

std::unique_ptr<http::server::Server> makeServer(boost::asio::any_io_executor executor, const std::string& port,
                                                 http::server::Handler routes) {
    return std::make_unique<http::server::Server>(std::move(executor), ":" + port, std::move(routes));
}

}  // namespace pf::app
