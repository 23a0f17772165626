/*
 * Counts what the proxy does and writes the sums, with figures about the process itself, as one
 * Prometheus text page. Each reporting thread adds to a counter block of its own, so counting
 * takes no lock after the thread's first report. A scrape enters through exposition(), which adds
 * up the blocks under blocksMutex, reads /proc and the resource limits, and appends each metric
 * family as a header followed by its samples. The blocks are kept for the life of the process, so
 * totals include threads that have ended. enable() belongs before the start of the threads that
 * report.
 */
#include "metrics/metrics.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace pf::metrics {
namespace detail {
// A plain bool, not an atomic: it has to be set before other threads may read it. main() does so
// by calling enable() ahead of startServer(), which creates the I/O threads.
bool enabled = false;
}  // namespace detail

namespace {

// Has to agree with the indexes methodIndex() returns and with the entries of methodNames.
constexpr int methodCount = 3;  // GET, HEAD, other
// Codes 0 to 999 each have a cell of their own; countRequest() files anything outside that range
// under 0.
constexpr int statusCount = 1000;
// Upper bounds in seconds, which must stay in ascending order: observe() stops at the first bound
// that is not exceeded. The bucket arrays take their size from this one.
constexpr std::array<double, 11> bucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A value one thread writes and any thread reads: the owner adds without a locked
// instruction, since no other thread ever writes it.
template <class T>
struct Cell {
    std::atomic<T> v{0};
    // A separate load and store, not an atomic increment: with two writers one of the additions
    // could be lost. The atomic type is still needed so that a scrape on another thread reads a
    // whole value without a data race.
    void add(T n) { v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    T get() const { return v.load(std::memory_order_relaxed); }
};

// Each observation goes into exactly one bucket here; the cumulative counts that the text format
// wants are built in histogram().
struct Histogram {
    std::array<Cell<std::uint64_t>, bucketBounds.size() + 1> buckets;  // the last one: above every bound
    Cell<std::uint64_t> count;
    Cell<std::uint64_t> sumNs;

    void observe(Clock::duration took) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        const double seconds = static_cast<double>(ns) / 1e9;
        // Bounds are inclusive. 30 ms is above 0.005, 0.01 and 0.025 but not above 0.05, so it
        // lands in bucket 3; exactly 5 ms lands in bucket 0, and 12 s passes all the bounds into
        // the last bucket.
        std::size_t i = 0;
        while (i < bucketBounds.size() && seconds > bucketBounds[i]) ++i;
        buckets[i].add(1);
        count.add(1);
        // The sum is unsigned, so a negative duration adds 0 instead of wrapping to a huge number.
        // It is still counted, in bucket 0.
        sumNs.add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
    }
};

// One thread's counters.
struct Block {
    // One flat array, indexed by route, then method, then status. With three routes that is 9,000
    // cells of 8 bytes, about 72 KB for each reporting thread.
    std::array<Cell<std::uint64_t>, routeCount * methodCount * statusCount> requests;
    std::array<Histogram, routeCount> duration;
    Histogram upstreamResponse;
    std::array<Cell<std::uint64_t>, connectionOutcomeCount> connections;
    std::array<Cell<std::uint64_t>, upstreamErrorCount> upstreamErrors;
    std::array<Cell<std::uint64_t>, reloadResultCount> reloads;
    Cell<std::uint64_t> retries;
    Cell<std::uint64_t> bodyBytes;
    Cell<std::uint64_t> acceptErrors;
    // Signed, because one thread's share can go below zero: a connection opened on one thread (+1)
    // and closed on another (-1) leaves 0 only in the sum.
    Cell<std::int64_t> inboundConnections;  // summed over threads: a connection may close elsewhere
    Cell<std::int64_t> requestsInFlight;
};

std::mutex blocksMutex;
// Holds pointers rather than the blocks themselves, so a block keeps its address when the vector
// grows and the pointer cached in mine() stays valid.
std::vector<std::unique_ptr<Block>>& blocks() {  // guarded by blocksMutex; never shrinks
    static std::vector<std::unique_ptr<Block>> all;
    return all;
}

// This thread's block, made on its first report. Blocks outlive their threads: what a
// thread counted stays in the sums.
Block& mine() {
    // The cached pointer makes later calls lock-free; the mutex is taken once per thread, to add
    // the new block to the list.
    thread_local Block* block = nullptr;
    if (block == nullptr) {
        // Allocated and zeroed before the lock is taken, so a scrape or another new thread waits
        // only for the push_back.
        auto made = std::make_unique<Block>();
        block = made.get();
        std::lock_guard lock(blocksMutex);
        blocks().push_back(std::move(made));
    }
    return *block;
}

// The comparison is exact and case-sensitive: "POST" and "get" both count as other. Folding
// unknown methods together keeps a client from creating new label values.
int methodIndex(std::string_view method) {
    if (method == "GET") return 0;
    if (method == "HEAD") return 1;
    return 2;
}

}  // namespace

void enable() { detail::enabled = true; }

namespace detail {

void countRequest(Route route, std::string_view method, int status, Clock::duration took) {
    Block& b = mine();
    const int r = static_cast<int>(route);
    const int s = status >= 0 && status < statusCount ? status : 0;
    // Row-major index, which exposition() repeats when it reads. Route 1, HEAD and status 404 give
    // (1 * 3 + 1) * 1000 + 404 = 4404.
    b.requests[static_cast<std::size_t>((r * methodCount + methodIndex(method)) * statusCount + s)].add(1);
    b.duration[static_cast<std::size_t>(r)].observe(took);
}
void countConnection(ConnectionOutcome outcome) { mine().connections[static_cast<std::size_t>(outcome)].add(1); }
void countUpstreamError(UpstreamError kind) { mine().upstreamErrors[static_cast<std::size_t>(kind)].add(1); }
void observeUpstreamResponse(Clock::duration took) { mine().upstreamResponse.observe(took); }
void countRetry() { mine().retries.add(1); }
void countReload(ReloadResult result) { mine().reloads[static_cast<std::size_t>(result)].add(1); }
void addBodyBytes(std::uint64_t n) { mine().bodyBytes.add(n); }
void countAcceptError() { mine().acceptErrors.add(1); }
void addInboundConnections(int delta) { mine().inboundConnections.add(delta); }
void addRequestsInFlight(int delta) { mine().requestsInFlight.add(delta); }

}  // namespace detail

namespace {

// These tables are indexed by the numeric value of the matching enumerator, so their order must
// follow the enums. A new enumerator needs its name here too: an array with too few initialisers
// is filled up with null pointers, which cannot be joined into a label.
constexpr const char* routeNames[routeCount] = {"service", "forward", "health"};
constexpr const char* methodNames[methodCount] = {"GET", "HEAD", "other"};
constexpr const char* outcomeNames[connectionOutcomeCount] = {"reused", "handed_over", "dialed"};
constexpr const char* errorNames[upstreamErrorCount] = {"dial", "proxy", "tls_verify", "tls", "protocol", "stream"};
constexpr const char* reloadNames[reloadResultCount] = {"success", "failure", "rate_limited"};

// The sums of every thread's block.
struct Totals {
    // A vector, unlike the small arrays beside it, so that the large table lives on the heap and
    // not on the scraping thread's stack.
    std::vector<std::uint64_t> requests = std::vector<std::uint64_t>(routeCount * methodCount * statusCount);
    struct Hist {
        std::array<std::uint64_t, bucketBounds.size() + 1> buckets{};
        std::uint64_t count = 0, sumNs = 0;
        void add(const Histogram& h) {
            for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.buckets[i].get();
            count += h.count.get();
            sumNs += h.sumNs.get();
        }
    };
    std::array<Hist, routeCount> duration{};
    Hist upstreamResponse;
    std::array<std::uint64_t, connectionOutcomeCount> connections{};
    std::array<std::uint64_t, upstreamErrorCount> upstreamErrors{};
    std::array<std::uint64_t, reloadResultCount> reloads{};
    std::uint64_t retries = 0, bodyBytes = 0, acceptErrors = 0;
    std::int64_t inboundConnections = 0, requestsInFlight = 0;
};

Totals sum() {
    Totals t;
    // Guards the list against a thread adding its block during the walk. It does not stop
    // counting: owners go on writing their cells, so the totals are not a snapshot of a single
    // instant.
    std::lock_guard lock(blocksMutex);
    for (const auto& b : blocks()) {
        for (std::size_t i = 0; i < t.requests.size(); ++i) t.requests[i] += b->requests[i].get();
        // Histograms are merged bucket by bucket, which works because every block uses the same
        // bounds.
        for (int r = 0; r < routeCount; ++r) t.duration[r].add(b->duration[r]);
        t.upstreamResponse.add(b->upstreamResponse);
        for (int i = 0; i < connectionOutcomeCount; ++i) t.connections[i] += b->connections[i].get();
        for (int i = 0; i < upstreamErrorCount; ++i) t.upstreamErrors[i] += b->upstreamErrors[i].get();
        for (int i = 0; i < reloadResultCount; ++i) t.reloads[i] += b->reloads[i].get();
        t.retries += b->retries.get();
        t.bodyBytes += b->bodyBytes.get();
        t.acceptErrors += b->acceptErrors.get();
        t.inboundConnections += b->inboundConnections.get();
        t.requestsInFlight += b->requestsInFlight.get();
    }
    return t;
}

// Label values are the service's own texts and versions: only backslash, quote and line
// feed need escaping.
std::string labelValue(std::string_view v) {
    // For example, a"b becomes a\"b, and a line feed becomes the two characters \n, since a real
    // one would end the sample line.
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Must come once before the samples of its family. The help text is written unescaped, so it may
// hold no line feed or backslash.
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// The other two overloads turn their number into text and end here. Labels arrive already joined
// and escaped, without the braces, which are left out when there are no labels.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    char num[64];
    // Seventeen significant digits are enough to read the same double back; 0.1 is therefore
    // written as 0.10000000000000001.
    std::snprintf(num, sizeof num, "%.17g", value);
    sample(out, name, labels, std::string_view(num));
}

// Counters stay integers to the end: as a double, a value above 2^53 could lose its last digits.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
    sample(out, name, labels, std::string_view(std::to_string(value)));
}

// A counter with one label, one sample for each of its `N` values.
template <std::size_t N>
void counterByLabel(std::string& out, const char* name, const char* help, std::string_view label,
                    const char* const (&values)[N], const std::array<std::uint64_t, N>& counts) {
    // N is deduced from both the names and the counts, so tables of different length do not
    // compile. Samples with a count of zero are written as well.
    header(out, name, "counter", help);
    for (std::size_t i = 0; i < N; ++i) sample(out, name, std::string(label) + "=\"" + values[i] + "\"", counts[i]);
}

void histogram(std::string& out, const std::string& name, const std::string& labels, const Totals::Hist& h) {
    // Separates the caller's labels from le: handler="forward",le="0.05" with a label, plain
    // le="0.05" without one.
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bucketBounds.size(); ++i) {
        // Each le sample counts all observations up to its bound: buckets holding 2, 1 and 0 are
        // written as 2, 3 and 3.
        cumulative += h.buckets[i];
        char le[32];
        std::snprintf(le, sizeof le, "%g", bucketBounds[i]);
        sample(out, name + "_bucket", labels + sep + "le=\"" + le + "\"", cumulative);
    }
    // Adds the observations above the highest bound, which appear only under +Inf.
    cumulative += h.buckets.back();
    sample(out, name + "_bucket", labels + sep + "le=\"+Inf\"", cumulative);
    sample(out, name + "_sum", labels, static_cast<double>(h.sumNs) / 1e9);
    sample(out, name + "_count", labels, h.count);
}

// The process's figures from /proc/self and the resource limits.
struct ProcessFigures {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double startTime = 0;
    std::uint64_t openFds = 0;
    double maxFds = 0;
};

// Each source is read on its own; a figure whose source cannot be opened keeps its initial 0 and
// the others are still filled in.
ProcessFigures processFigures() {
    ProcessFigures p;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // Fields after the command name, which ends at the last ')'.
        if (const char* rest = std::strrchr(buf, ')')) {
            unsigned long utime = 0, stime = 0;
            unsigned long long start = 0;
            long rss = 0;
            // The command name may itself hold spaces and brackets, so parsing starts two
            // characters past its closing one, at the state letter. Fields marked with * are
            // skipped and not counted in the result: 4 means that utime, stime, start time and
            // resident pages were all read.
            if (std::sscanf(rest + 2,
                            "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %llu %*u %ld",
                            &utime, &stime, &start, &rss) == 4) {
                // The stat file counts in clock ticks (10 ms): a process that has run for less
                // would read as none. The process clock counts every nanosecond.
                timespec cpu{};
                p.cpuSeconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0
                                   ? static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9
                                   : static_cast<double>(utime + stime) / ticks;
                // The kernel reports resident memory in pages: 5,000 pages of 4,096 bytes are
                // 20,480,000 bytes.
                p.residentBytes = static_cast<double>(rss) * pageSize;
                double boot = 0;
                if (FILE* s = std::fopen("/proc/stat", "r")) {
                    char line[256];
                    // A line longer than the buffer arrives in pieces, which does no harm: only a
                    // piece that begins with "btime " is used.
                    while (std::fgets(line, sizeof line, s))
                        if (std::strncmp(line, "btime ", 6) == 0) boot = std::strtod(line + 6, nullptr);
                    std::fclose(s);
                }
                // btime is the boot time in seconds since the epoch, and start counts ticks since
                // boot: at 100 ticks a second, 12,345 ticks put the start 123.45 s after boot.
                p.startTime = boot + static_cast<double>(start) / ticks;
            }
        }
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++p.openFds;
        closedir(d);
        // The test keeps the unsigned count from wrapping below zero when no entry was read.
        if (p.openFds > 0) --p.openFds;  // the directory's own descriptor
    }
    rlimit lim{};
    // The soft limit, which is the one the kernel enforces when a descriptor is opened.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = static_cast<double>(lim.rlim_cur);
    return p;
}

}  // namespace

std::string exposition(const ScrapeInput& input) {
    const Totals t = sum();
    std::string out;
    out.reserve(8192);

    header(out, "proxy_forwarder_requests_total", "counter", "Requests answered, by handler, method and status code.");
    // Only combinations that have occurred are written; otherwise each scrape would carry
    // thousands of zero samples. Before the first request this family has its header alone.
    for (int r = 0; r < routeCount; ++r)
        for (int m = 0; m < methodCount; ++m)
            for (int s = 0; s < statusCount; ++s)
                if (std::uint64_t n = t.requests[static_cast<std::size_t>((r * methodCount + m) * statusCount + s)])
                    sample(out, "proxy_forwarder_requests_total",
                           std::string("handler=\"") + routeNames[r] + "\",method=\"" + methodNames[m] + "\",code=\"" +
                               std::to_string(s) + "\"",
                           n);

    header(out, "proxy_forwarder_request_duration_seconds", "histogram",
           "Time from a request's parsed head to its reply's last byte, by handler.");
    for (int r = 0; r < routeCount; ++r)
        histogram(out, "proxy_forwarder_request_duration_seconds", std::string("handler=\"") + routeNames[r] + "\"",
                  t.duration[r]);

    header(out, "proxy_forwarder_upstream_response_seconds", "histogram",
           "Time from a request sent upstream to the reply's head.");
    histogram(out, "proxy_forwarder_upstream_response_seconds", "", t.upstreamResponse);

    counterByLabel(out, "proxy_forwarder_upstream_connections_total",
                   "Upstream connections taken for requests, by how they were obtained.", "outcome", outcomeNames,
                   t.connections);

    header(out, "proxy_forwarder_upstream_idle_connections", "gauge", "Idle upstream connections kept for reuse.");
    sample(out, "proxy_forwarder_upstream_idle_connections", "", input.idleUpstreamConnections);

    counterByLabel(out, "proxy_forwarder_upstream_errors_total", "Failed upstream calls, by where they failed.", "kind",
                   errorNames, t.upstreamErrors);

    header(out, "proxy_forwarder_retries_total", "counter", "Upstream requests retried after a certificate failure.");
    sample(out, "proxy_forwarder_retries_total", "", t.retries);

    counterByLabel(out, "proxy_forwarder_cert_reloads_total", "Certificate reloads, by result.", "result", reloadNames,
                   t.reloads);

    header(out, "proxy_forwarder_response_body_bytes_total", "counter", "Upstream body bytes relayed to callers.");
    sample(out, "proxy_forwarder_response_body_bytes_total", "", t.bodyBytes);

    header(out, "proxy_forwarder_inbound_connections", "gauge", "Open inbound connections.");
    // The cast picks the double overload: a signed 64-bit value would fit the double and unsigned
    // overloads equally well and not compile.
    sample(out, "proxy_forwarder_inbound_connections", "", static_cast<double>(t.inboundConnections));

    header(out, "proxy_forwarder_requests_in_flight", "gauge", "Requests being served.");
    sample(out, "proxy_forwarder_requests_in_flight", "", static_cast<double>(t.requestsInFlight));

    header(out, "proxy_forwarder_accept_errors_total", "counter", "Failed accepts on the listener.");
    sample(out, "proxy_forwarder_accept_errors_total", "", t.acceptErrors);

    header(out, "proxy_forwarder_build_info", "gauge", "The build: version, OpenSSL version and crypto module.");
    // An info metric: the value is always 1 and the facts are in the labels. The literal is typed
    // because a plain int would be ambiguous between the numeric overloads.
    sample(out, "proxy_forwarder_build_info",
           "version=\"" + labelValue(input.version) + "\",openssl_version=\"" + labelValue(input.opensslVersion) +
               "\",crypto_module=\"" + labelValue(input.cryptoModule) + "\"",
           std::uint64_t{1});

    // Read afresh at each scrape, independently of the thread blocks.
    const ProcessFigures p = processFigures();
    header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", "", p.cpuSeconds);
    header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "", p.residentBytes);
    header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", "", p.openFds);
    header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", "", p.maxFds);
    header(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sample(out, "process_start_time_seconds", "", p.startTime);
    return out;
}

}  // namespace pf::metrics
