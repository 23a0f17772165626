#include "upstream/reload.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/pending_completion.hpp"
#include "metrics/metrics.hpp"
#include "trust/certificates.hpp"
#include "trust/tls_client.hpp"
#include "upstream/current_client.hpp"
#include "upstream/http_client_factory.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>

namespace pf::upstream {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::mutex reloadMutex;
std::optional<Clock::time_point> lastReloadTime;  // guarded by reloadMutex

// Reloads read files and parse certificates: they run here, one at a time, never on
// the threads that serve connections.
asio::thread_pool& reloadThread() {
    static asio::thread_pool pool(1);
    return pool;
}

std::function<void(std::string_view)> stepHook;  // guarded by reloadMutex

// The text of a fault caught in a reload.
core::Error faultError(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return core::Error(e.what());
    } catch (...) {
        return core::Error("unknown fault");
    }
}

core::Status failed(const char* line, core::Error error) {
    core::logLine(core::format(line, error));
    metrics::countReload(metrics::ReloadResult::Failure);
    return error;
}

core::Status reloadNow(const config::ProxyConfig& config) {
    std::lock_guard lock(reloadMutex);
    if (lastReloadTime && Clock::now() - *lastReloadTime < minReloadInterval) {
        core::Duration elapsed(Clock::now() - *lastReloadTime);
        core::logLine(core::format("CERT_RELOAD: Skipping reload - last reload was %v ago (minimum interval: %v)",
                                   elapsed, core::Duration(minReloadInterval)));
        metrics::countReload(metrics::ReloadResult::RateLimited);
        return core::Error("cert reload rate limited");
    }
    core::logLine("CERT_RELOAD: Starting certificate reload...");
    // A fault in a step (memory exhausted, a failing OpenSSL constructor) fails the reload
    // like an error of that step: the lock is released on the way out and currentClient
    // stays as it is.
    constexpr const char* certificatesFailed = "CERT_RELOAD: Failed to reload certificates: %v";
    constexpr const char* clientFailed = "CERT_RELOAD: Failed to create new HTTP client: %v";
    http::TlsConnectorPtr tls;
    try {
        if (stepHook) stepHook("certificates");
        auto pool = trust::loadAllCertificates();
        if (!pool) return failed(certificatesFailed, pool.error());
        tls = trust::makeTlsConnector(*pool);
    } catch (...) {
        return failed(certificatesFailed, faultError(std::current_exception()));
    }
    try {
        if (stepHook) stepHook("client");
        auto built = createHTTPClient(std::move(tls), config);
        if (!built) return failed(clientFailed, built.error());
        currentClient.store(built->client);
    } catch (...) {
        return failed(clientFailed, faultError(std::current_exception()));
    }
    lastReloadTime = Clock::now();
    metrics::countReload(metrics::ReloadResult::Success);
    core::logLine("CERT_RELOAD: Successfully reloaded certificates and recreated HTTP client");
    return {};
}

}  // namespace

asio::awaitable<core::Status> reloadCertificatesAndClient(config::ProxyConfig config) {
    // The reload runs on the reload thread; its result is handed back on the caller's
    // executor, which resumes the waiting coroutine. The work guard keeps the caller's
    // io_context running while the reload is away on the other thread; it is let go only
    // after the result is posted, which counts as work of its own.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(core::Status)>(
        [](auto handler, config::ProxyConfig cfg) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(reloadThread(), [done = http::PendingCompletion<core::Status>(std::move(handler)),
                                        cfg = std::move(cfg), work = std::move(work)]() mutable {
                core::Status result;
                try {
                    result = reloadNow(cfg);
                } catch (...) {  // outside the steps (the lock, a log line): still a failed reload
                    result = faultError(std::current_exception());
                    metrics::countReload(metrics::ReloadResult::Failure);
                }
                done.complete(std::move(result));
            });
        },
        asio::use_awaitable, std::move(config));
}

void setReloadStepHook(std::function<void(std::string_view step)> hook) {
    std::lock_guard lock(reloadMutex);
    stepHook = std::move(hook);
}

}  // namespace pf::upstream
