// The service's route table: the health endpoint, and every other path to the
// forwarding handler; plus the health handler itself.
#pragma once

#include "http/server/handler.hpp"
#include "shell/proxy_config.hpp"

#include <functional>

namespace pf::shell {

inline constexpr const char* healthPath = "/internal/api/proxy-forwarder/v1/health";

// Makes the catch-all handler from the settings and proxyEnabled (the forwarding layer's
// createProxyHandler; the shell does not depend on that layer).
using ProxyHandlerFactory = std::function<http::server::Handler(ProxyConfig, bool proxyEnabled)>;

// The route table: the health path to createHealthHandler(proxyEnabled), every other
// path to createProxyHandler(config, proxyEnabled).
http::server::Handler setupRoutes(bool proxyEnabled, ProxyConfig config, const ProxyHandlerFactory& createProxyHandler);

// Answers GET with {"status":"healthy","uptime":...,"timestamp":...,"proxy_enabled":...};
// any other method with 405.
http::server::Handler createHealthHandler(bool proxyEnabled);

// The health reply body for the given values: compact JSON and one line feed.
std::string healthJson(std::string_view uptime, std::int64_t timestamp, bool proxyEnabled);

}  // namespace pf::shell
