// The service's counters: what the layers below report while they work, kept per thread
// and summed only when they are read. Off until enable() is called at start-up; while off,
// every report is one test of a flag and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pf::metrics {

// Who answered a request.
enum class Route : std::uint8_t {
    Service,     // the server itself: refused heads, its own replies
    Forward,     // the forwarding handler
    Health,      // the health handler
    Unmeasured,  // not counted (the metrics listener's own requests)
};
inline constexpr int routeCount = 3;

// How an upstream request got its connection.
enum class ConnectionOutcome : std::uint8_t { Reused, HandedOver, Dialed };
inline constexpr int connectionOutcomeCount = 3;

// Where an upstream call failed.
enum class UpstreamError : std::uint8_t { Dial, Proxy, TlsVerify, Tls, Protocol, Stream };
inline constexpr int upstreamErrorCount = 6;

enum class ReloadResult : std::uint8_t { Success, Failure, RateLimited };
inline constexpr int reloadResultCount = 3;

using Clock = std::chrono::steady_clock;

namespace detail {
extern bool enabled;
void countRequest(Route route, std::string_view method, int status, Clock::duration took);
void countConnection(ConnectionOutcome outcome);
void countUpstreamError(UpstreamError kind);
void observeUpstreamResponse(Clock::duration took);
void countRetry();
void countReload(ReloadResult result);
void addBodyBytes(std::uint64_t n);
void countAcceptError();
void addInboundConnections(int delta);
void addRequestsInFlight(int delta);
}  // namespace detail

// Turns counting on. Call once, before any thread that reports starts.
void enable();
inline bool enabled() { return detail::enabled; }

// A request answered: by whom, its method, the reply's status and the time from its
// parsed head to its reply's last byte.
inline void countRequest(Route route, std::string_view method, int status, Clock::duration took) {
    if (enabled() && route != Route::Unmeasured) detail::countRequest(route, method, status, took);
}
inline void countConnection(ConnectionOutcome outcome) {
    if (enabled()) detail::countConnection(outcome);
}
inline void countUpstreamError(UpstreamError kind) {
    if (enabled()) detail::countUpstreamError(kind);
}
// From the request sent upstream to the reply's head read.
inline void observeUpstreamResponse(Clock::duration took) {
    if (enabled()) detail::observeUpstreamResponse(took);
}
inline void countRetry() {
    if (enabled()) detail::countRetry();
}
inline void countReload(ReloadResult result) {
    if (enabled()) detail::countReload(result);
}
inline void addBodyBytes(std::uint64_t n) {
    if (enabled()) detail::addBodyBytes(n);
}
inline void countAcceptError() {
    if (enabled()) detail::countAcceptError();
}
inline void addInboundConnections(int delta) {
    if (enabled()) detail::addInboundConnections(delta);
}
inline void addRequestsInFlight(int delta) {
    if (enabled()) detail::addRequestsInFlight(delta);
}
// The time now when counting is on, else a zero time point (no clock read).
inline Clock::time_point startTimer() { return enabled() ? Clock::now() : Clock::time_point(); }

// What the exposition needs beyond the counters.
struct ScrapeInput {
    std::string_view version;
    std::string_view opensslVersion;
    std::string_view cryptoModule;
    std::uint64_t idleUpstreamConnections = 0;
};

// Every metric in the Prometheus text format (version 0.0.4), the counters of all
// threads summed, with the process's own figures read from /proc.
std::string exposition(const ScrapeInput& input);

}  // namespace pf::metrics
