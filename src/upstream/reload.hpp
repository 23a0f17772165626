// Re-reading the trust material and swapping the upstream client, one reload at a time
// and at most one successful reload per interval.
#pragma once

#include "core/error.hpp"
#include "shell/proxy_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace pf::upstream {

inline constexpr std::chrono::nanoseconds minReloadInterval = std::chrono::seconds(5);

// Reassembles the trust pool, builds a new client on it and stores it in currentClient.
// Fails with "cert reload rate limited" within minReloadInterval of the last successful
// reload, or with the error of the assembly or of the client build. The file reads run
// on a thread of their own; the caller's coroutine waits without holding its thread.
boost::asio::awaitable<core::Status> reloadCertificatesAndClient(shell::ProxyConfig config);

}  // namespace pf::upstream
