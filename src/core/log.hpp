// The one line logger of the process: "YYYY/MM/DD HH:MM:SS message\n", local time at
// whole seconds, each line a single unbuffered write under a lock. Standard error until
// start-up points it at standard output.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pf::core {

void logToStdout();
// A message given as the parts it is joined from, written as their concatenation: the
// parts go straight into the line, with no text built for them first.
using LogParts = std::initializer_list<std::string_view>;

void logLine(std::string_view message);
void logLine(LogParts message);
// Holds the line back (its time taken now) to go out in one write with the next line the
// calling thread writes, or at writeHeldLines. The caller writes held lines before anything
// that could wait (I/O, a timer, a switch of thread), so a line is never held where the
// process could lose it; a fault on the way ends in a line of its own, which carries them.
void holdLine(std::string_view message);
void holdLine(LogParts message);
void writeHeldLines();
// Writes the line, then ends the process at once with status 1.
[[noreturn]] void logFatal(std::string_view message);

// Appends `message` as the logger writes it: a message is always one line, so its control
// bytes (0x00-0x1F and 0x7F; the logger drops one final line feed first) are written
// escaped as \n, \r, \t or \xNN, and text from outside can neither end a line nor forge
// the next one. Other bytes are unchanged.
void appendLogMessage(std::string& out, std::string_view message);

}  // namespace pf::core
