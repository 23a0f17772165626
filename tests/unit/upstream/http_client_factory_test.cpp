/*
 * Checks the choice between a direct client and one that uses a proxy, the log lines that go with
 * it, and the creation of the first shared client. The tests capture standard error around a call,
 * cut the date prefix off each line and compare the rest word for word. A capture has to be ended
 * before the next one starts.
 */
#include "upstream/http_client_factory.hpp"
#include "upstream/current_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace pf;

namespace {

// The messages written to the log (standard error here), without their date prefix.
std::vector<std::string> messages(const std::string& captured) {
    std::vector<std::string> out;
    std::istringstream in(captured);
    // The prefix of date, time and two spaces takes 10 + 1 + 8 + 1 = 20 characters. A line no
    // longer than that is kept whole, so unexpected output still shows up in the comparison.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// The credential settings keep their defaults, which is why the proxy case below expects the line
// about disabled credentials.
config::ProxyConfig settings(bool disabled, std::string host, std::string port, std::string scheme) {
    config::ProxyConfig c;
    c.Disabled = disabled;
    c.Host = std::move(host);
    c.Port = std::move(port);
    c.Scheme = std::move(scheme);
    return c;
}

}  // namespace

TEST(CreateHTTPClient, DirectOrThroughTheProxy) {
    struct Case {
        config::ProxyConfig config;
        bool proxyEnabled;
        std::vector<std::string> lines;
    };
    // The disabled flag wins over a complete host and port, and an empty host or port also means
    // no proxy. Each direct case logs the settings as given, while the proxy line shows the scheme
    // in lower case: HTTPS becomes https.
    const Case cases[] = {
        {settings(true, "proxy.test", "3128", "http"),
         false,
         {"Proceeding without proxy (DISABLE_PROXY=true, PROXY_HOST=proxy.test, PROXY_PORT=3128, PROXY_SCHEME=http)."}},
        {settings(false, "", "", ""),
         false,
         {"Proceeding without proxy (DISABLE_PROXY=false, PROXY_HOST=, PROXY_PORT=, PROXY_SCHEME=)."}},
        {settings(false, "proxy.test", "", "http"),
         false,
         {"Proceeding without proxy (DISABLE_PROXY=false, PROXY_HOST=proxy.test, PROXY_PORT=, PROXY_SCHEME=http)."}},
        {settings(false, "proxy.test", "3128", "HTTPS"),
         true,
         {"Proxy credentials disabled - proceeding without authentication",
          "Using HTTP proxy: https://proxy.test:3128"}},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto built = upstream::createHTTPClient(nullptr, c.config);
        // Ends the capture before the ASSERT, which could otherwise leave the test with standard
        // error still redirected.
        auto lines = messages(testing::internal::GetCapturedStderr());
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_NE(built->client, nullptr);
        EXPECT_EQ(built->proxyEnabled, c.proxyEnabled) << c.config.Host;
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(CreateHTTPClient, AProxyUrlThatDoesNotParseBuildsNothingAndLogsNothing) {
    testing::internal::CaptureStderr();
    // Host and port are both set, so the proxy is attempted. The bad port must lead to an error,
    // not to a quiet fallback to a direct client.
    auto built = upstream::createHTTPClient(nullptr, settings(false, "proxy.test", "80a", "http"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              R"(failed to parse proxy URL: parse "http://proxy.test:80a": invalid port ":80a" after host)");
}

TEST(CreateInitialClient, StoresTheClientOrEndsTheProcess) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(upstream::makeInitialClient(nullptr, settings(true, "", "", "")));
    auto lines = messages(testing::internal::GetCapturedStderr());
    // Guards the index below. One line reports the choice of connection, the other that the client
    // was stored.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Initial HTTP client created and stored");
    EXPECT_NE(upstream::currentClient.load(), nullptr);

    // The call runs in a child process, so its exit with code 1 does not end the test program. The
    // text is a pattern searched for in the child's standard error and stops before the URL.
    EXPECT_EXIT(upstream::makeInitialClient(nullptr, settings(false, "p", "x", "http")), testing::ExitedWithCode(1),
                "Failed to create HTTP client: failed to parse proxy URL: parse ");
}
