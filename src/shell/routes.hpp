// The service's health endpoint: its path and its handler.
#pragma once

#include "http/server/handler.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pf::shell {

inline constexpr const char* healthPath = "/internal/api/proxy-forwarder/v1/health";

// Answers GET with {"status":"healthy","uptime":...,"timestamp":...,"proxy_enabled":...};
// any other method with 405.
http::server::Handler createHealthHandler(bool proxyEnabled);

// The health reply body for the given values: compact JSON and one line feed.
std::string healthJson(std::string_view uptime, std::int64_t timestamp, bool proxyEnabled);

}  // namespace pf::shell
