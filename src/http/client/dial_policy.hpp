// When a key of the pool should open new connections: a pure decision on what the pool
// knows at one instant (the waiting requests, the busy connections and since when they are
// held, the dials under way, the smoothed hold and dial times), so that it runs on any clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace pf::http::client {

struct DialPolicy {
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using TimePoint = Clock::time_point;

    // A busy connection held longer than this many usual hold times (a long poll, a large
    // download) is not expected back soon.
    static constexpr int staleHolds = 4;
    // Dials under way at most while connections come back faster than a dial takes.
    static constexpr std::size_t dialsWhileReturning = 1;
    // The least wait before a look again, so that an unknown dial time cannot spin a timer.
    static constexpr Duration minLook = std::chrono::milliseconds(1);
    // A busy connection is not taken for stuck before this, whatever the usual hold
    // time: the threads of a loaded machine delay releases by a few milliseconds.
    static constexpr Duration minStale = std::chrono::milliseconds(20);
    // How long a key that closed a connection for want of use is taken to have enough of
    // them: this many usual hold times, at most surplusMemory, at least the time a busy
    // connection may be held before it counts as stuck. Counted in holds, not in seconds: a
    // fast origin's key that closed spares in a lull and then met a queue longer than its
    // few connections served it through them alone for seconds, thousands of holds, while
    // the origin had room for more.
    static constexpr int surplusHolds = 400;
    static constexpr Duration surplusMemory = std::chrono::seconds(2);
    // How long a key whose idle connection sat unused before a request took it (a pause)
    // is taken to have enough of them: long enough for its connections to work through a
    // crowd that came at once, short enough that load which stays is held back only briefly.
    static constexpr Duration pauseMemory = std::chrono::milliseconds(200);

    struct Inputs {
        TimePoint now;
        std::size_t waiters = 0;
        TimePoint oldestWaiter{};              // when the longest waiting request came
        TimePoint lastTimedDial{};             // when the timer last let a waiter dial
        TimePoint lastSurplus{};               // when the key last closed a connection it had no use for
        TimePoint lastPause{};                 // when a request last took a connection that sat idle (spareFor)
        std::span<const TimePoint> busySince;  // acquire times of the busy connections
        std::size_t dialing = 0;               // dials under way
        Duration hold{};                       // smoothed time a connection serves one request; zero: unknown
        Duration dial{};                       // smoothed time a dial takes; zero: unknown
        Duration staleFloor = minStale;        // a busy connection counts until held this long
    };

    struct Decision {
        std::size_t dials = 0;               // dials to start now
        bool timed = false;                  // one of them is the timer's dial for the oldest waiter
        std::optional<TimePoint> lookAgain;  // when the decision may change by time alone
    };

    static Decision decide(const Inputs& in);

    // Whether a connection that waited `idle` in the idle list before a request took it
    // shows a pause: it was not wanted for as long as a busy one may be held before it
    // counts as stuck. The crowd behind such a request is served by the returning
    // connections for a while (pauseMemory), as after closing a spare one.
    static bool spareFor(Duration idle, Duration hold, Duration staleFloor = minStale) {
        return idle >= std::max(hold * staleHolds, staleFloor);
    }
};

}  // namespace pf::http::client
