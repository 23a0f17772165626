#include "core/log.hpp"

#include "core/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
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

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Where the next byte that must be escaped is, from `at`; message.size() if none. Eight
// bytes at a time are passed over while none of them is below 0x20 or is 0x7f.
std::size_t nextControl(std::string_view message, std::size_t at) {
    constexpr std::uint64_t all7f = 0x7f7f7f7f7f7f7f7f;
    while (at + 8 <= message.size()) {
        const std::uint64_t w = loadWord(message.data() + at);
        if (anyByteBelow(w, 0x20) || anyByteBelow(w ^ all7f, 1)) break;
        at += 8;
    }
    while (at < message.size() && !isControl(static_cast<unsigned char>(message[at]))) ++at;
    return at;
}

}  // namespace

void appendLogMessage(std::string& out, std::string_view message) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t control = nextControl(message, at);
        out.append(message.substr(at, control - at));
        if (control == message.size()) return;
        const auto c = static_cast<unsigned char>(message[control]);
        if (c == '\n') {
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
        at = control + 1;
    }
}

// The parts go in as they are, in one reservation; only a message that holds a byte to
// escape (seldom) is written again, escaped.
static void appendLine(std::string& out, std::string_view prefix, LogParts message) {
    out.append(prefix);
    const std::size_t start = out.size();
    std::size_t size = 0;
    for (std::string_view part : message) size += part.size();
    out.reserve(start + size + 1);
    for (std::string_view part : message) out.append(part);
    if (out.size() > start && out.back() == '\n') out.pop_back();
    const std::string_view written = std::string_view(out).substr(start);
    if (nextControl(written, 0) != written.size()) {
        const std::string raw(written);
        out.resize(start);
        appendLogMessage(out, raw);
    }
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

void logLine(LogParts message) {
    appendLine(pendingLines, timePrefix(), message);
    writePending();
}

void logLine(std::string_view message) { logLine({message}); }

void holdLine(LogParts message) { appendLine(pendingLines, timePrefix(), message); }

void holdLine(std::string_view message) { holdLine({message}); }

void writeHeldLines() {
    if (!pendingLines.empty()) writePending();
}

void logFatal(std::string_view message) {
    logLine(message);
    std::lock_guard lock(logMutex);  // no other line may start after the fatal one
    ::_exit(1);
}

}  // namespace pf::core
