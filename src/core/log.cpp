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

void appendLogMessage(std::string& out, std::string_view message) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    std::size_t clean = 0;
    while (clean < message.size() && !control(static_cast<unsigned char>(message[clean]))) ++clean;
    out.append(message.substr(0, clean));
    for (std::size_t i = clean; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (!control(c)) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
}

static void appendLine(std::string& out, std::string_view prefix, std::string_view message) {
    out.append(prefix);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    appendLogMessage(out, message);
    out += '\n';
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
