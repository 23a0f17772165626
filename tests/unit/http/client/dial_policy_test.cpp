// The pool's dial decisions on a fake clock: the waiting requests, the busy connections
// with their acquire times, the dials under way and the smoothed hold and dial times in;
// how many dials to start and when to look again out.
#include "http/client/dial_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pf::http::client;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;

namespace {

const DialPolicy::TimePoint t0 = DialPolicy::TimePoint{} + std::chrono::hours(1);

struct Case {
    std::string name;
    Ms now;  // after t0
    std::size_t waiters;
    Ms oldestWaiter;
    std::vector<Ms> busySince;  // after t0; negative: before
    std::size_t dialing;
    Us hold, dial;
    std::size_t dials;
    bool timed;
    std::optional<Us> lookAgain;         // after t0
    std::optional<Ms> lastSurplus = {};  // after t0: the key closed a connection it had no use for
    Ms staleFloor = 0ms;                 // the machine's jitter allowance, none in most rows
    std::optional<Ms> lastPause = {};    // after t0: a request took a connection that had sat idle
};

std::vector<DialPolicy::TimePoint> at(const std::vector<Ms>& offsets, std::size_t repeat = 1) {
    std::vector<DialPolicy::TimePoint> out;
    for (std::size_t i = 0; i < repeat; ++i)
        for (auto o : offsets) out.push_back(t0 + o);
    return out;
}

TEST(DialPolicy, Decisions) {
    const std::vector<Ms> longPolls(64, Ms(-10000));
    const std::vector<Case> cases = {
        {"no waiter", 0ms, 0, 0ms, {0ms}, 0, 2ms, 5ms, 0, false, {}},
        {"lone request, nothing known yet", 0ms, 1, 0ms, {}, 0, 0ms, 0ms, 1, false, {}},
        {"lone request", 0ms, 1, 0ms, {}, 0, 2ms, 5ms, 1, false, {}},
        {"waiters covered by dials under way", 0ms, 3, 0ms, {}, 3, 2ms, 5ms, 0, false, {}},
        // 62 callers after a pause, two connections busy: they come back every hold
        // time, faster than a dial takes, so one dial at a time; looks again when the
        // busy ones would go stale.
        {"burst with two busy connections", 0ms, 62, 0ms, {0ms, 0ms}, 0, 2ms, 5ms, 1, false, 8ms},
        {"burst with a dial under way", 1ms, 62, 0ms, {0ms, 0ms}, 1, 2ms, 5ms, 0, false, 8ms},
        // Connections come back slower than a dial: every uncovered waiter dials.
        {"burst, slow returns, cheap dials", 0ms, 10, 0ms, {0ms, 0ms}, 0, 20ms, 2ms, 10, false, {}},
        {"busy connection due within a dial", 18ms, 10, 0ms, {0ms, 0ms}, 0, 20ms, 2ms, 8, false, 80ms},
        // A waiter the releases should have served dials once it has waited a dial time.
        {"one waiter, releases expected", 0ms, 1, 0ms, {0ms, 0ms}, 0, 2ms, 5ms, 0, false, 5ms},
        {"one waiter, waited a dial time", 5ms, 1, 0ms, {0ms, 0ms}, 0, 2ms, 5ms, 1, true, {}},
        // Long polls held far longer than usual count for nothing.
        {"64 long polls, one more request", 0ms, 1, 0ms, longPolls, 0, 2ms, 5ms, 1, false, {}},
        {"64 long polls, 64 more requests", 0ms, 64, 0ms, longPolls, 0, 2ms, 5ms, 64, false, {}},
        {"busy connections gone stale", 9ms, 10, 0ms, {0ms, 1ms}, 0, 2ms, 5ms, 10, false, {}},
        {"held past four holds, within the jitter allowance",
         9ms,
         10,
         0ms,
         {0ms, 1ms},
         0,
         2ms,
         5ms,
         1,
         false,
         20ms,
         {},
         20ms},
        {"busy connections about to go stale", 7ms, 10, 7ms, {0ms, 1ms}, 0, 2ms, 5ms, 1, false, 8ms},
        // Under steady load a key that lately closed a spare connection waits for its
        // releases, even when a dial is quicker than a hold; after four hold times, once.
        {"surplus, crowd waits", 0ms, 5, 0ms, {0ms, 0ms, 0ms}, 0, 4ms, 1ms, 0, false, 3ms, -100ms},
        {"surplus, waited a hold time", 4ms, 5, 0ms, {1ms, 2ms, 3ms}, 0, 4ms, 1ms, 0, false, 5ms, -100ms},
        {"surplus, waited four hold times", 16ms, 5, 0ms, {13ms, 14ms, 15ms}, 0, 4ms, 1ms, 1, true, 17ms, -100ms},
        {"surplus long ago", 0ms, 5, 0ms, {0ms, 0ms, 0ms}, 0, 4ms, 1ms, 5, false, {}, -3000ms},
        // A fast origin's key forgets its surplus after 400 holds (20 ms at least): a queue
        // past that is served by dials again, one at a time while returns are fast.
        {"surplus 400 fast holds ago", 0ms, 62, 0ms, {0ms, 0ms}, 0, 100us, 80us, 1, false, 20us, -45ms, 20ms},
        {"surplus within 400 fast holds", 0ms, 62, 0ms, {0ms, 0ms}, 0, 100us, 80us, 0, false, 20us, -35ms, 20ms},
        {"surplus, but every connection stale", 20ms, 5, 0ms, {0ms, 0ms}, 0, 4ms, 1ms, 5, false, {}, 0ms},
        // After a pause, a crowd of 62 waits for the two connections that sat idle, even with
        // dials far quicker than a hold; the timer's dial comes once the oldest has waited
        // four hold times. Load that stays past the pause's memory dials as usual.
        {"crowd after a pause", 0ms, 62, 0ms, {0ms, 0ms}, 0, 2ms, 100us, 0, false, 1900us, {}, 0ms, 0ms},
        {"crowd after a pause, waited four holds",
         8ms,
         60,
         0ms,
         {7ms, 7ms},
         0,
         2ms,
         100us,
         1,
         true,
         8900us,
         {},
         0ms,
         0ms},
        {"load stays past the pause's memory",
         250ms,
         62,
         249ms,
         {249ms, 249ms},
         0,
         2ms,
         100us,
         62,
         false,
         {},
         {},
         0ms,
         0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto busy = at(c.busySince);
        DialPolicy::Inputs in;
        in.now = t0 + c.now;
        in.waiters = c.waiters;
        in.oldestWaiter = t0 + c.oldestWaiter;
        in.busySince = busy;
        in.dialing = c.dialing;
        in.hold = c.hold;
        in.dial = c.dial;
        in.staleFloor = c.staleFloor;
        if (c.lastSurplus) in.lastSurplus = t0 + *c.lastSurplus;
        if (c.lastPause) in.lastPause = t0 + *c.lastPause;
        const auto d = DialPolicy::decide(in);
        EXPECT_EQ(d.dials, c.dials);
        EXPECT_EQ(d.timed, c.timed);
        if (c.lookAgain) {
            ASSERT_TRUE(d.lookAgain);
            EXPECT_EQ(*d.lookAgain - t0, *c.lookAgain);
        } else {
            EXPECT_FALSE(d.lookAgain);
        }
    }
}

// The timer's dial comes at most once a dial time, whatever the queue's age.
TEST(DialPolicy, TimedDialsAreSpacedByADialTime) {
    const auto busy = at({0ms, 0ms});
    DialPolicy::Inputs in;
    in.now = t0 + 6ms;
    in.waiters = 3;
    in.oldestWaiter = t0;
    in.lastTimedDial = t0 + 5ms;
    in.busySince = busy;
    in.hold = 2ms;
    in.dial = 5ms;
    in.staleFloor = 0ms;
    auto d = DialPolicy::decide(in);
    EXPECT_EQ(d.dials, 0u);
    ASSERT_TRUE(d.lookAgain);
    EXPECT_EQ(*d.lookAgain - t0, 8ms);  // the connections go stale before the next turn
}

}  // namespace
