#include "core/log.hpp"

#include "core/text.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace pf::core {
namespace {

std::atomic<int> logFd{STDERR_FILENO};
std::mutex logMutex;

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

void logToStdout() { logFd.store(STDOUT_FILENO); }

// "YYYY/MM/DD HH:MM:SS " for the current second, in local time.
static std::string_view timePrefix() {
    return perSecondText([](std::time_t now, char* out, std::size_t capacity) {
        std::tm tm{};
        localtime_r(&now, &tm);
        return std::strftime(out, capacity, "%Y/%m/%d %H:%M:%S ", &tm);
    });
}

static void appendLine(std::string& out, std::string_view prefix, std::string_view message) {
    out.append(prefix);
    out.append(message);
    if (message.empty() || message.back() != '\n') out += '\n';
}

void logLine(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 21);
    appendLine(line, timePrefix(), message);
    std::lock_guard lock(logMutex);
    writeAll(logFd.load(), line.data(), line.size());
}

void logLines(std::string_view first, std::string_view second) {
    std::string lines;
    lines.reserve(first.size() + second.size() + 42);
    const std::string_view prefix = timePrefix();
    appendLine(lines, prefix, first);
    appendLine(lines, prefix, second);
    std::lock_guard lock(logMutex);
    writeAll(logFd.load(), lines.data(), lines.size());
}

void logFatal(std::string_view message) {
    logLine(message);
    std::lock_guard lock(logMutex);  // no other line may start after the fatal one
    ::_exit(1);
}

}  // namespace pf::core
