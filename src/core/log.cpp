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

// The calling thread's lines on their way out: lines held back (holdLine) until the next
// write, then the lines of that write. Reused from write to write, so a line costs no
// allocation; a buffer grown by a long line gives its room back.
static thread_local std::string pendingLines;
constexpr std::size_t keptPendingCapacity = 16 * 1024;

static void writePending() {
    {
        std::lock_guard lock(logMutex);
        writeAll(logFd.load(), pendingLines.data(), pendingLines.size());
    }
    pendingLines.clear();
    if (pendingLines.capacity() > keptPendingCapacity) pendingLines.shrink_to_fit();
}

void logLine(std::string_view message) {
    appendLine(pendingLines, timePrefix(), message);
    writePending();
}

void logLines(std::string_view first, std::string_view second) {
    const std::string_view prefix = timePrefix();
    appendLine(pendingLines, prefix, first);
    appendLine(pendingLines, prefix, second);
    writePending();
}

void holdLine(std::string_view message) { appendLine(pendingLines, timePrefix(), message); }

void writeHeldLines() {
    if (!pendingLines.empty()) writePending();
}

void logFatal(std::string_view message) {
    logLine(message);
    std::lock_guard lock(logMutex);  // no other line may start after the fatal one
    ::_exit(1);
}

}  // namespace pf::core
