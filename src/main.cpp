// The process entry: start-up in its fixed order, the listener task, the wait for a stop
// signal and the immediate stop. The only file that knows every layer.
#include "app/service.hpp"
#include "config/service_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/server/server.hpp"
#include "metrics/metrics.hpp"
#include "shell/proxy_config.hpp"
#include "shell/start_time.hpp"
#include "trust/certificates.hpp"
#include "trust/fips.hpp"
#include "trust/tls_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace pf;

namespace {

// The stop-signal queue. SIGINT and SIGTERM are blocked in the main thread before any
// I/O thread starts, so every thread inherits the mask and no handler ever runs on an
// arbitrary thread (under a sanitizer's deferred delivery, such a handler might not run
// until that thread woke up); the main thread takes the first one with sigwait. Later
// ones stay pending, unread, until the process exits: swallowed.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    int wait() {
        int signo = 0;
        while (sigwait(&set_, &signo) != 0) {}
        return signo;
    }

    // The next stop signal within `limit`, or 0 when none came.
    int waitFor(std::chrono::nanoseconds limit) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
        timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
        const int signo = sigtimedwait(&set_, nullptr, &ts);
        return signo > 0 ? signo : 0;
    }

private:
    sigset_t set_;
};

StopSignals setupSignalHandling() { return StopSignals(); }

// The CPUs this process may run on (its affinity mask), so that a service confined to one
// core runs one I/O thread instead of several threads taking turns on it.
unsigned ioThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// For a build on glibc's heap (the service normally runs on mimalloc, where these settings
// change nothing): every upstream connection opened under load gets a 16-64 KiB read
// buffer and frees it when it closes. With glibc's default trim threshold that free hands the top of
// the I/O thread's heap back to the kernel, and the next connection faults the pages in
// again: a heap grow, an madvise and page faults per connection. Keeping up to 4 MiB of
// freed memory at the top of each heap avoids the churn; chunks of 128 KiB and more are
// still mapped and unmapped on their own, so a large head's buffer is returned at once.
void tuneAllocator() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

const char* signalName(int signo) { return signo == SIGINT ? "interrupt" : "terminated"; }

// The metrics listener's task: its failure to listen ends the process like the service's.
// Its line is written before the I/O threads start, so it always comes before the
// service's listening line, which stays the last line of the start-up.
void startMetricsServer(http::server::Server& server, asio::io_context& io) {
    core::logLine(core::format("Metrics listening on %s", server.address()));
    asio::co_spawn(
        io,
        [&server]() -> asio::awaitable<void> {
            core::Status served = co_await server.listenAndServe();
            if (!served) core::logFatal(core::format("Metrics server failed: %v", served.error()));
        },
        asio::detached);
}

// The listener task, and the threads that run every connection.
void startServer(http::server::Server& server, asio::io_context& io, std::vector<std::thread>& threads) {
    asio::co_spawn(
        io,
        [&server]() -> asio::awaitable<void> {
            core::logLine(core::format("Proxy forwarder listening on %s", server.address()));
            core::Status served = co_await server.listenAndServe();
            if (!served) core::logFatal(core::format("Server failed: %v", served.error()));
        },
        asio::detached);
    const unsigned n = ioThreadCount();
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
}

// The drain after a stop signal: no new connection or request, the requests in flight
// answered until `timeout`. Returns the signal that cut it short, or 0.
int drainServer(http::server::Server& server, StopSignals& stop, std::chrono::nanoseconds timeout) {
    core::logLine(
        core::format("Draining connections: requests in flight may finish within %v", core::Duration(timeout)));
    core::Status drained = server.drain();
    if (!drained) core::logLine(core::format("Server close error: %v", drained.error()));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(20);
    while (server.openConnections() > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        if (int signo = stop.waitFor(std::min<std::chrono::nanoseconds>(left, slice))) return signo;
    }
    return 0;
}

void shutdownServer(http::server::Server& server) {
    core::logLine("Shutdown triggered - performing immediate shutdown, disconnecting all active connections...");
    core::Status closed = server.close();
    if (!closed) core::logLine(core::format("Server close error: %v", closed.error()));
    core::logLine("Proxy forwarder service stopped");
}

}  // namespace

int main() {
    tuneAllocator();
    // Process initialisation: the start time is fixed before the first step.
    (void)shell::startTime();
    // The FIPS restriction and the self-tests; a failure ends the process before any log line.
    trust::initialiseFips();

    core::logToStdout();
    const config::ProxyConfig proxyConfig = shell::readProxyConfig();

    // The trust pool (its two file paths were fixed during static initialisation).
    auto loaded = trust::loadAllCertificates();
    if (!loaded) core::logFatal(core::format("Failed to load certificates at startup: %v", loaded.error()));
    const trust::TrustPoolPtr trustPool = std::move(*loaded);

    // The TLS client configuration on the pool, for the upstream client.
    const http::TlsConnectorPtr tlsConfig = trust::makeTlsConnector(trustPool);

    // The upstream client, stored in currentClient before anything can serve a request.
    const app::UpstreamClients clients = app::makeUpstreamClients(tlsConfig, proxyConfig);

    http::server::Handler routes = app::setupRoutes(clients);

    asio::io_context io(static_cast<int>(ioThreadCount()));
    auto work = asio::make_work_guard(io);

    const config::ServiceConfig& settings = config::serviceConfig();
    if (settings.listenPort.empty()) core::logFatal("LISTEN_PORT environment variable is not set");
    std::optional<std::int64_t> drainTimeout;
    if (!settings.shutdownDrainTimeout.empty()) {
        drainTimeout = core::parseDuration(settings.shutdownDrainTimeout);
        if (!drainTimeout)
            core::logFatal(core::format("Invalid SHUTDOWN_DRAIN_TIMEOUT %q: expected a duration such as 30s",
                                        settings.shutdownDrainTimeout));
    }

    auto server = app::makeServer(io.get_executor(), settings.listenPort, std::move(routes));
    // The metrics listener, only when asked for: counting stays off without it.
    std::unique_ptr<http::server::Server> metricsServer;
    if (!settings.metricsPort.empty()) {
        metrics::enable();
        metricsServer = app::makeServer(io.get_executor(), settings.metricsPort, app::makeMetricsHandler(clients));
    }
    StopSignals stop = setupSignalHandling();
    std::vector<std::thread> threads;
    if (metricsServer) startMetricsServer(*metricsServer, io);
    startServer(*server, io, threads);

    int signo = stop.wait();
    core::logLine(core::format("Received shutdown signal: %v", signalName(signo)));
    if (drainTimeout) {
        // A second signal ends the drain: the stop below then comes at once.
        if (int again = drainServer(*server, stop, std::chrono::nanoseconds(*drainTimeout)))
            core::logLine(core::format("Received shutdown signal: %v", signalName(again)));
    }
    if (metricsServer) (void)metricsServer->close();
    shutdownServer(*server);
    // Running handlers and the listener task are not waited for.
    ::_exit(0);
}
