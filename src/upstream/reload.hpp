// Re-reading the trust material and swapping the upstream client, one reload at a time
// and at most one successful reload per interval.
#pragma once

#include "config/proxy_config.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace pf::upstream {

inline constexpr std::chrono::nanoseconds minReloadInterval = std::chrono::seconds(5);

// Reassembles the trust pool, builds a new client on it and stores it in currentClient.
// Fails with "cert reload rate limited" within minReloadInterval of the last successful
// reload, or with the error of the assembly or of the client build. The file reads run
// on a thread of their own; the caller's coroutine waits without holding its thread.
// A fault (an exception) within a reload is a failed reload: it is logged as the failure of
// the step it came from, with its text, and returned as the error.
boost::asio::awaitable<core::Status> reloadCertificatesAndClient(config::ProxyConfig config);

// For tests: called at the start of each step of a reload, "certificates" (the trust pool
// and the TLS client policy) and "client" (the new client and the swap); what it throws is
// a fault of that step. Set it while no reload runs; an empty function removes it.
void setReloadStepHook(std::function<void(std::string_view step)> hook);

}  // namespace pf::upstream
