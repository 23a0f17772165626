#include "shell/start_time.hpp"

namespace pf::shell {
namespace {

StartTime now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// Initialised with the other static values of the process, before main.
const StartTime processStart = now();

}  // namespace

const StartTime& startTime() { return processStart; }

}  // namespace pf::shell
