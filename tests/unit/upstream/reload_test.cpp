// A fault inside a reload (an exception in one of its steps) is a failed reload: logged as
// that step's failure, returned to the waiting request, the lock released and the client
// in use kept.
#include "upstream/reload.hpp"
#include "http/client/client.hpp"
#include "upstream/current_client.hpp"

#include "support/cert_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace asio = boost::asio;
using namespace pf;

namespace {

// The trust paths are fixed while the process initialises: point them at this test's own
// directory before anything else reads them.
struct TestTrustPaths {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("unit_upstream_reload_" + std::to_string(::getpid()));
    TestTrustPaths() {
        ::setenv("PLATFORM_TRUST_BUNDLE", (dir / "bundle.pem").c_str(), 1);
        ::setenv("OFFLINE_DEPOT_CERTIFICATES_PATH", (dir / "no-depot.pem").c_str(), 1);
    }
};
__attribute__((init_priority(101))) const TestTrustPaths testTrust;

std::vector<std::string> messages(const std::string& captured) {
    std::vector<std::string> out;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// One reload, run to its end (at most 10 s); its result and the lines it wrote.
std::pair<std::optional<core::Status>, std::vector<std::string>> reload() {
    asio::io_context io;
    std::optional<core::Status> result;
    testing::internal::CaptureStderr();
    asio::co_spawn(io, upstream::reloadCertificatesAndClient(config::ProxyConfig{}),
                   [&](std::exception_ptr e, core::Status st) {
                       if (!e) result = std::move(st);
                   });
    io.run_for(std::chrono::seconds(10));
    return {std::move(result), messages(testing::internal::GetCapturedStderr())};
}

}  // namespace

TEST(Reload, FaultInAStepIsAFailedReload) {
    std::filesystem::create_directories(testTrust.dir);
    auto ca = trust::testing::makeCert("Reload Test CA");
    std::ofstream(testTrust.dir / "bundle.pem") << trust::testing::pemBlock(ca.der);

    auto inUse = http::client::makeClient({});
    upstream::currentClient.store(inUse);
    struct Case {
        const char* step;
        std::function<void()> fault;
        std::string line;
    };
    const Case cases[] = {
        {"certificates", [] { throw std::bad_alloc(); }, "CERT_RELOAD: Failed to reload certificates: std::bad_alloc"},
        {"client", [] { throw std::runtime_error("SSL_CTX_new failed"); },
         "CERT_RELOAD: Failed to create new HTTP client: SSL_CTX_new failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        upstream::setReloadStepHook([&](std::string_view step) {
            if (step == c.step) c.fault();
        });
        auto [result, lines] = reload();
        ASSERT_TRUE(result.has_value()) << "the waiting request got no result";
        ASSERT_FALSE(*result);
        EXPECT_EQ(c.line.substr(c.line.find(": ", 14) + 2), result->error().message());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "CERT_RELOAD: Starting certificate reload...");
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(upstream::currentClient.load(), inUse);
    }

    // The lock was released and the failures did not start the interval: a full reload runs.
    upstream::setReloadStepHook({});
    auto [result, lines] = reload();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().message();
    EXPECT_EQ(lines.back(), "CERT_RELOAD: Successfully reloaded certificates and recreated HTTP client");
    EXPECT_NE(upstream::currentClient.load(), inUse);
    std::filesystem::remove_all(testTrust.dir);
}
