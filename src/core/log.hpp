// The one line logger of the process: "YYYY/MM/DD HH:MM:SS message\n", local time at
// whole seconds, each line a single unbuffered write under a lock. Standard error until
// start-up points it at standard output.
#pragma once

#include <string_view>

namespace pf::core {

void logToStdout();
void logLine(std::string_view message);
// Writes `first` and then `second` as two lines with one write, so that nothing else
// comes between them and the pair costs a single system call.
void logLines(std::string_view first, std::string_view second);
// Writes the line, then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace pf::core
