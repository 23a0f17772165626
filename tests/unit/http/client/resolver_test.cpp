// Name lookups off the I/O threads: the same addresses and error texts as Asio's own
// resolver, the caller resumed on its strand, and a caller that goes away harmless.
#include "http/client/resolver.hpp"
#include "http/client/io_text.hpp"
#include "http/client/lookup_parts.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <ares.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace pf::http::client;

namespace {

struct Outcome {
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    bool onStrand = false;  // resumed inside the strand that awaited
    std::thread::id thread;
};

class Resolver : public ::testing::Test {
protected:
    // The outcome of resolveTcp(host, port) awaited on a strand of `io`; at most 10 s.
    std::vector<Outcome> resolveAll(const std::vector<std::string>& hosts, std::uint16_t port) {
        std::vector<std::optional<Outcome>> got(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            auto strand = asio::make_strand(io);
            asio::co_spawn(
                strand,
                [&, strand, i]() -> asio::awaitable<void> {
                    auto [ec, endpoints] = co_await resolveTcp(hosts[i], port);
                    got[i] =
                        Outcome{ec, std::move(endpoints), strand.running_in_this_thread(), std::this_thread::get_id()};
                },
                asio::detached);
        }
        io.run_for(std::chrono::seconds(10));
        std::vector<Outcome> out;
        for (auto& g : got) {
            EXPECT_TRUE(g.has_value()) << "a lookup never completed";
            if (g) out.push_back(std::move(*g));
        }
        return out;
    }

    // What Asio's resolver says for the same lookup, as the dialer used it before.
    static std::pair<error_code, std::vector<tcp::endpoint>> asioResolve(const std::string& host, std::uint16_t port) {
        asio::io_context ctx;
        tcp::resolver resolver(ctx);
        error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        std::vector<tcp::endpoint> endpoints;
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        return {ec, endpoints};
    }

    asio::io_context io;
};

TEST_F(Resolver, GivesWhatAsiosResolverGives) {
    struct Case {
        std::string host;
        std::string text;  // lookupFailureText of the error; empty on success
    };
    const std::vector<Case> cases = {
        {"localhost", ""},
        {"nosuch.invalid", "dial tcp: lookup nosuch.invalid: no such host"},
    };
    std::vector<std::string> hosts;
    for (const auto& c : cases) hosts.push_back(c.host);
    auto outcomes = resolveAll(hosts, 8080);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].host);
        const auto& got = outcomes[i];
        auto [wantEc, wantEndpoints] = asioResolve(cases[i].host, 8080);
        EXPECT_EQ(got.ec, wantEc);
        EXPECT_EQ(got.endpoints, wantEndpoints);
        if (cases[i].text.empty()) {
            EXPECT_FALSE(got.ec) << got.ec.message();
            ASSERT_FALSE(got.endpoints.empty());
            for (const auto& ep : got.endpoints) {
                EXPECT_TRUE(ep.address().is_loopback()) << ep;
                EXPECT_EQ(ep.port(), 8080);
            }
        } else {
            EXPECT_TRUE(got.endpoints.empty());
            EXPECT_EQ(lookupFailureText(cases[i].host, got.ec), cases[i].text);
            EXPECT_EQ(lookupFailureText(cases[i].host, got.ec), lookupFailureText(cases[i].host, wantEc));
        }
    }
}

// Many lookups of one name at once share its query: none is lost, and every caller continues
// on its own strand on the thread running the context, never on the resolver's thread.
TEST_F(Resolver, ResumesEveryCallerOnItsStrand) {
    std::vector<std::string> hosts(40, "localhost");
    auto outcomes = resolveAll(hosts, 443);
    ASSERT_EQ(outcomes.size(), hosts.size());
    for (const auto& got : outcomes) {
        EXPECT_FALSE(got.ec);
        EXPECT_FALSE(got.endpoints.empty());
        EXPECT_TRUE(got.onStrand);
        EXPECT_EQ(got.thread, std::this_thread::get_id());
    }
}

// A context destroyed while its lookups run or wait their turn: their results find nothing to
// resume and touch nothing of it (a sanitizer build sees any use of the freed context), and
// the lookups of a context that lives on still complete.
TEST_F(Resolver, ACallerWhoseContextIsGoneIsHarmless) {
    for (int round = 0; round < 20; ++round) {
        asio::io_context gone;
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(
                gone, []() -> asio::awaitable<void> { co_await resolveTcp("localhost", 80); }, asio::detached);
        }
        gone.poll();  // starts the lookups
    }
    auto outcomes = resolveAll({"localhost"}, 80);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ec);
}

// IP literals, in every form the system's resolver reads as numeric, are answered without a
// name server; the one-literal lookups of the dialer's own check never get here, these do.
TEST_F(Resolver, AnswersIpLiteralsItself) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"}, {"::1", "::1"}, {"2130706433", "127.0.0.1"}};
    std::vector<std::string> hosts;
    for (const auto& c : cases) hosts.push_back(c.first);
    auto outcomes = resolveAll(hosts, 81);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_FALSE(outcomes[i].ec);
        EXPECT_EQ(outcomes[i].endpoints,
                  std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address(cases[i].second), 81)});
        EXPECT_TRUE(outcomes[i].onStrand);
    }
}

// Lookups of one name wait on one query; the query's slot frees when it finishes, and names
// beyond the bound wait their turn in order.
TEST(LookupTable, MergesANameAndBoundsTheQueriesOut) {
    LookupTable<int> table(2);
    EXPECT_TRUE(table.add("a", 1));
    EXPECT_FALSE(table.add("a", 2));  // joins the waiting name
    EXPECT_TRUE(table.add("b", 3));
    EXPECT_TRUE(table.add("c", 4));
    std::string name;
    ASSERT_TRUE(table.next(name));
    EXPECT_EQ(name, "a");
    EXPECT_FALSE(table.add("a", 5));  // joins the query out
    ASSERT_TRUE(table.next(name));
    EXPECT_EQ(name, "b");
    EXPECT_FALSE(table.next(name));  // both slots taken: "c" waits
    EXPECT_EQ(table.finish("a"), (std::vector<int>{1, 2, 5}));
    EXPECT_TRUE(table.add("a", 6));  // a fresh query once the last one ended
    ASSERT_TRUE(table.next(name));
    EXPECT_EQ(name, "c");
    EXPECT_EQ(table.running(), 2u);
    EXPECT_EQ(table.finish("c"), (std::vector<int>{4}));
    auto rest = table.takeAll();
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{3, 6}));
    EXPECT_EQ(table.names(), 0u);
    EXPECT_EQ(table.running(), 0u);
    EXPECT_FALSE(table.next(name));
}

TEST(ResolverTiming, ReadsTheSystemResolversOptions) {
    struct Case {
        std::string resolvConf, resOptions;
        int timeout, attempts;
    };
    const std::vector<Case> cases = {
        {"nameserver 127.0.0.1\n", "", 5, 2},
        {"options timeout:1 attempts:3\nnameserver ::1\n", "", 1, 3},
        {"options\tndots:2 rotate timeout:7\n", "", 7, 2},
        {"options timeout:2\noptions attempts:4\n", "attempts:1", 2, 1},
        {"options timeout:99 attempts:9\n", "", 30, 5},
        {"options timeout:0 attempts:0\n", "", 1, 1},
        {"#options timeout:1\noptionstimeout:1\n options attempts:3\noptions timeout:x attempts:\n", "", 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolvConf + "|" + c.resOptions);
        auto timing = resolverTimingOf(c.resolvConf, c.resOptions);
        EXPECT_EQ(timing.timeoutSeconds, c.timeout);
        EXPECT_EQ(timing.attempts, c.attempts);
    }
}

// The asynchronous resolver's failures read as the system resolver's did.
TEST(LookupErrorOf, ReadsAsTheSystemResolversFailures) {
    const std::vector<std::pair<int, std::string>> cases = {
        {ARES_ENOTFOUND, "no such host"},
        {ARES_ENODATA, "no such host"},
        {ARES_ESERVFAIL, "temporary failure in name resolution"},
        {ARES_ETIMEOUT, "temporary failure in name resolution"},
        {ARES_ECONNREFUSED, "temporary failure in name resolution"},
        {ARES_EREFUSED, "temporary failure in name resolution"},
        {ARES_EFORMERR, pf::http::errorText(asio::error::no_recovery)},
    };
    for (const auto& [status, reason] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(lookupFailureText("x.test", lookupErrorOf(status)), "dial tcp: lookup x.test: " + reason);
    }
    EXPECT_FALSE(lookupErrorOf(ARES_SUCCESS));
    EXPECT_EQ(lookupErrorOf(ARES_ENOMEM), asio::error::no_memory);
}

}  // namespace
