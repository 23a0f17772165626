// The counters: nothing counted while off; reports of many threads summed when read; a
// histogram's buckets cumulative and its count equal to its observations.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pf;

// The value of the one sample line that starts with `series ` (name and labels).
double sampleValue(const std::string& text, const std::string& series) {
    // The line break in front ties the match to the start of a line, and the space behind it keeps
    // a longer series name from matching. A series on the very first line of the text would not be
    // found. A missing series gives -1, so a gauge that really stands at -1 looks the same as an
    // absent one.
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    // `at` points at the line break, so 2 covers that and the space after the series; stod stops
    // at the end of the number.
    return std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, OffCountsNothingThenThreadsAreSummed) {
    ASSERT_FALSE(metrics::enabled());
    // Counted while off, so both calls must leave no trace: the retries below come to 4000, not
    // 4001, and forward GET 200 to 1, not 2.
    metrics::countRetry();
    metrics::countRequest(metrics::Route::Forward, "GET", 200, std::chrono::milliseconds(1));
    metrics::enable();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // Four threads add 1000 each and their inner threads take 400 each away: 4 * (1000 -
            // 400) = 2400 connections.
            for (int i = 0; i < 1000; ++i) {
                metrics::countRetry();
                metrics::addInboundConnections(1);
            }
            // Closed elsewhere: the gauge is a sum over threads.
            std::thread([] {
                for (int i = 0; i < 400; ++i) metrics::addInboundConnections(-1);
            }).join();
        });
    // All threads have ended before the text is read, so their counts must outlive them.
    for (auto& t : threads) t.join();
    // 3 ms lands in the 0.005 bucket and 30 ms in the 0.05 one; the sum is 0.033 s.
    metrics::countRequest(metrics::Route::Forward, "GET", 200, std::chrono::milliseconds(3));
    metrics::countRequest(metrics::Route::Forward, "PATCH", 405, std::chrono::milliseconds(30));
    // Longer than the 10 s bound, so only the +Inf bucket holds it.
    metrics::countRequest(metrics::Route::Health, "GET", 200, std::chrono::seconds(20));
    metrics::countRequest(metrics::Route::Unmeasured, "GET", 200, std::chrono::seconds(1));

    const std::string text = metrics::exposition({"1.0", "3.0.0", "stand-in layer", 7});
    EXPECT_EQ(sampleValue(text, "proxy_forwarder_retries_total"), 4000);
    EXPECT_EQ(sampleValue(text, "proxy_forwarder_inbound_connections"), 2400);
    EXPECT_EQ(sampleValue(text, "proxy_forwarder_upstream_idle_connections"), 7);
    EXPECT_EQ(sampleValue(text, "proxy_forwarder_requests_total{handler=\"forward\",method=\"GET\",code=\"200\"}"), 1);
    EXPECT_EQ(sampleValue(text, "proxy_forwarder_requests_total{handler=\"forward\",method=\"other\",code=\"405\"}"),
              1);
    EXPECT_EQ(text.find("method=\"PATCH\""), std::string::npos);
    const std::string fwd = "proxy_forwarder_request_duration_seconds";
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"forward\",le=\"0.0025\"}"), -1);  // no such bound
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"forward\",le=\"0.005\"}"), 1);
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"forward\",le=\"0.025\"}"), 1);
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"forward\",le=\"0.05\"}"), 2);
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"forward\",le=\"+Inf\"}"), 2);
    EXPECT_EQ(sampleValue(text, fwd + "_count{handler=\"forward\"}"), 2);
    EXPECT_DOUBLE_EQ(sampleValue(text, fwd + "_sum{handler=\"forward\"}"), 0.033);
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"health\",le=\"10\"}"), 0);
    EXPECT_EQ(sampleValue(text, fwd + "_bucket{handler=\"health\",le=\"+Inf\"}"), 1);
    // No request took this route, yet its line is there with 0 rather than missing, which would
    // read as -1.
    EXPECT_EQ(sampleValue(text, fwd + "_count{handler=\"service\"}"), 0);
    EXPECT_EQ(sampleValue(text,
                          "proxy_forwarder_build_info{version=\"1.0\",openssl_version=\"3.0.0\","
                          "crypto_module=\"stand-in layer\"}"),
              1);
}

}  // namespace
