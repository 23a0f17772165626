#include "http/client/dial_policy.hpp"

#include <algorithm>

namespace pf::http::client {

DialPolicy::Decision DialPolicy::decide(const Inputs& in) {
    Decision out;
    if (in.waiters == 0) return out;
    const Duration hold = in.hold, dial = in.dial;

    // The hand-overs expected within one dial time: a busy connection due back within it
    // serves a waiter, and again every hold time after that. One held far longer than
    // usual counts for nothing.
    std::size_t handovers = 0, returning = 0;
    std::optional<TimePoint> change;
    auto noteChange = [&](TimePoint t) {
        if (t > in.now && (!change || t < *change)) change = t;
    };
    const Duration staleAfter = std::max(hold * staleHolds, in.staleFloor);
    if (hold > Duration::zero()) {
        for (const TimePoint since : in.busySince) {
            const Duration held = in.now - since;
            const TimePoint stale = since + staleAfter;
            if (in.now >= stale) continue;
            ++returning;
            noteChange(stale);
            const Duration remaining = std::max(Duration::zero(), hold - held);
            if (remaining > dial) {
                noteChange(since + hold - dial);  // counts once it is due within a dial
                continue;
            }
            handovers += 1 + static_cast<std::size_t>((dial - remaining) / hold);
        }
    }
    const std::size_t covered = handovers + in.dialing;
    std::size_t need = in.waiters > covered ? in.waiters - covered : 0;

    // A key that lately closed a released connection for want of a request has more
    // connections than its load needs: its waiting requests are a passing crowd that the
    // returning connections serve, and a dial would only add a connection to close again.
    // Only the timer dials then, once the oldest has waited as long as a connection may be
    // held before it counts as stuck.
    // A request that lately took a connection nobody had wanted for a while came after a
    // pause: the crowd behind it is served the same way, for a shorter while.
    auto within = [&](TimePoint since, Duration memory) {
        return since != TimePoint{} && in.now - since < std::max(memory, staleAfter);
    };
    const Duration surplusFor = std::min(hold * surplusHolds, surplusMemory);
    const bool surplus = returning > 0 && (within(in.lastSurplus, surplusFor) || within(in.lastPause, pauseMemory));
    if (surplus) need = 0;

    // While connections come back faster than a dial takes, a burst is served sooner by
    // them than by dials: a few dials at a time grow the key's connections.
    const bool fastReturns = returning > 0 && hold < dial * static_cast<Duration::rep>(returning);
    const std::size_t cap = fastReturns ? dialsWhileReturning : in.waiters;
    const std::size_t room = cap > in.dialing ? cap - in.dialing : 0;
    need = std::min(need, room);

    // The oldest waiter dials once it has waited a dial time (longer with a surplus),
    // whatever was expected.
    const Duration patience = std::max({dial, minLook, surplus ? staleAfter : Duration::zero()});
    const TimePoint timedAt = std::max(in.oldestWaiter + patience, in.lastTimedDial + patience);
    if (need == 0 && in.waiters > in.dialing && room > 0) {
        if (in.now >= timedAt) {
            need = 1;
            out.timed = true;
            noteChange(in.now + patience);  // the next waiter's turn
        } else {
            noteChange(timedAt);
        }
    }
    out.dials = need;
    if (in.waiters > in.dialing + need) out.lookAgain = change;
    return out;
}

}  // namespace pf::http::client
