#include "upstream/reload.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "trust/certificates.hpp"
#include "trust/tls_client.hpp"
#include "upstream/current_client.hpp"
#include "upstream/http_client_factory.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

core::Status reloadNow(const shell::ProxyConfig& config) {
    std::lock_guard lock(reloadMutex);
    if (lastReloadTime && Clock::now() - *lastReloadTime < minReloadInterval) {
        core::Duration elapsed(Clock::now() - *lastReloadTime);
        core::logLine(core::format(
            "CERT_RELOAD: Skipping reload - last reload was %v ago (minimum interval: %v)",
            elapsed, core::Duration(minReloadInterval)));
        return core::Error("cert reload rate limited");
    }
    core::logLine("CERT_RELOAD: Starting certificate reload...");
    auto pool = trust::loadAllCertificates();
    if (!pool) {
        core::logLine(core::format("CERT_RELOAD: Failed to reload certificates: %v", pool.error()));
        return pool.error();
    }
    auto built = createHTTPClient(trust::makeTlsClientConfig(*pool), config);
    if (!built) {
        core::logLine(core::format("CERT_RELOAD: Failed to create new HTTP client: %v", built.error()));
        return built.error();
    }
    currentClient.store(built->client);
    lastReloadTime = Clock::now();
    core::logLine("CERT_RELOAD: Successfully reloaded certificates and recreated HTTP client");
    return {};
}

}  // namespace

asio::awaitable<core::Status> reloadCertificatesAndClient(shell::ProxyConfig config) {
    // The reload runs on the reload thread; its result is handed back on the caller's
    // executor, which resumes the waiting coroutine.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(core::Status)>(
        [](auto handler, shell::ProxyConfig cfg) {
            auto caller = asio::get_associated_executor(handler);
            asio::post(reloadThread(), [handler = std::move(handler), cfg = std::move(cfg),
                                        work = asio::make_work_guard(caller)]() mutable {
                core::Status result = reloadNow(cfg);
                asio::dispatch(work.get_executor(),
                               [handler = std::move(handler), result = std::move(result)]() mutable {
                                   std::move(handler)(std::move(result));
                               });
            });
        },
        asio::use_awaitable, std::move(config));
}

}  // namespace pf::upstream
