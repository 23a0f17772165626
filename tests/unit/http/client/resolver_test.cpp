// Name lookups off the I/O threads: the same addresses and error texts as Asio's own
// resolver, the caller resumed on its strand, and a caller that goes away harmless.
#include "http/client/resolver.hpp"
#include "http/client/io_text.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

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

// More lookups than run at once: the later ones wait their turn, none is lost, and every
// caller continues on its own strand on the thread running the context, never on the pool.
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

}  // namespace
