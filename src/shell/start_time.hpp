// The moment the process started, on the wall clock and on the monotonic clock; fixed
// during process initialisation, before main runs, and only read afterwards.
#pragma once

#include <chrono>

namespace pf::shell {

struct StartTime {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point monotonic;
};

const StartTime& startTime();

}  // namespace pf::shell
