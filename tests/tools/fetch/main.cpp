// fetch: drives the outbound HTTP client from the command line for the end-to-end tests.
//
//   fetch [options] METHOD URL
//     -H "Name: value"        a request header (repeatable, order kept)
//     --trust FILE            PEM trust bundle for https targets and https proxies
//     --proxy-scheme S --proxy-host H --proxy-port P [--proxy-user U [--proxy-pass W]]
//     --rounds N              rounds of requests, one after another (default 1)
//     --concurrency C         requests sent at once in each round (default 1)
//     --body-stdin            the body of the last round's first request is read from
//                             standard input
//     --drop-body             close each response body without reading it
//     --hold                  after the last round keep the client until standard input ends
//
// Prints one JSON object per response on standard output:
//   {"status":200,"length":-1,"headers":[["Name","value"]],"body":"..."}   (+ "body_error")
//   {"error":"Get \"...\": ...","cert":"UnknownAuthority"}
// and, after the last round, the line {"done":true}. The client's own log lines go to
// standard output too (with their date prefix).
#include "core/log.hpp"
#include "http/awaitable.hpp"
#include "http/client/client.hpp"
#include "http/url.hpp"
#include "trust/fips.hpp"
#include "trust/tls_client.hpp"
#include "trust/trust_pool.hpp"

#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace pf;
using http::client::ClientRequest;

// Filled once by parseArgs and only read afterwards, so the coroutines can share it by reference
// on both threads. The header list keeps command-line order and repeated names.
struct Options {
    std::string method, url, trust;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<http::client::ProxyEndpoint> proxy;
    int rounds = 1, concurrency = 1;
    bool bodyStdin = false, dropBody = false, hold = false;
};

std::string json(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes straight to descriptor 1, so a line is visible to the reader at once, with no buffer to
// flush. The loop is there because write may take only part of the line; on an error the rest is
// dropped without a report.
void emit(const std::string& line) {
    std::string l = line + "\n";
    std::size_t off = 0;
    while (off < l.size()) {
        ssize_t n = ::write(1, l.data() + off, l.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Searches the error and its causes. Returning true from the callback ends the search at the first
// certificate failure, while the default case lets it go on. With none found the result is an
// empty string, which is what fetchOnce prints as "cert" for other errors.
const char* kindName(const core::Error& e) {
    const char* name = "";
    e.any([&](const core::Error& x) {
        switch (x.certFailure()) {
            case core::CertFailure::CertificateInvalid:
                name = "CertificateInvalid";
                return true;
            case core::CertFailure::UnknownAuthority:
                name = "UnknownAuthority";
                return true;
            case core::CertFailure::HostnameMismatch:
                name = "HostnameMismatch";
                return true;
            case core::CertFailure::SystemRootsUnavailable:
                name = "SystemRootsUnavailable";
                return true;
            default:
                return false;
        }
    });
    return name;
}

// A request body read from standard input as it arrives.
class StdinBody final : public http::BodyReader {
public:
    // The stream_descriptor closes what it owns, so it gets a duplicate: descriptor 0 itself stays
    // open for the --hold loop in main, which duplicates it again.
    explicit StdinBody(asio::any_io_executor ex) : in_(ex, ::dup(0)) {}
    asio::awaitable<core::Result<std::size_t>> read(asio::mutable_buffer b) override {
        auto [ec, n] = co_await in_.async_read_some(b, pf::http::asTuple);
        // End of input is reported as zero bytes, not as an error, the same convention by which
        // fetchOnce recognises the end of a response body.
        if (ec == asio::error::eof) co_return std::size_t(0);
        if (ec) co_return core::Error("stdin: " + ec.message());
        co_return n;
    }
    void close() override {
        // The overload taking an error_code is used so that closing does not throw.
        boost::system::error_code ignored;
        in_.close(ignored);
    }

private:
    asio::posix::stream_descriptor in_;
};

// Sends one request and prints exactly one line for it, either an error or a response. The client
// is held by value, which keeps it alive while the request runs; the options are a reference to
// main's object. The body is null for a request without one.
asio::awaitable<void> fetchOnce(std::shared_ptr<http::client::Client> client, const Options& o, boost::urls::url url,
                                std::shared_ptr<http::BodyReader> body) {
    auto fields = std::make_shared<http::Headers>();
    for (const auto& [n, v] : o.headers) fields->add(n, v);
    ClientRequest req{o.method, std::move(url), std::move(fields), std::move(body)};
    auto r = co_await client->send(std::move(req));
    if (!r) {
        emit("{\"error\":" + json(r.error().message()) + ",\"cert\":" + json(kindName(r.error())) + "}");
        co_return;
    }
    std::string line = "{\"status\":" + std::to_string(r->status) + ",\"length\":" + std::to_string(r->contentLength) +
                       ",\"headers\":[";
    bool first = true;
    for (const auto& f : r->headers) {
        line += (first ? "[" : ",[") + json(f.name) + "," + json(f.value) + "]";
        first = false;
    }
    line += "]";
    std::string data;
    // A read that fails midway does not discard what came before it: the line then holds both the
    // partial "body" and a "body_error".
    std::optional<core::Error> failure;
    if (!o.dropBody) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            auto n = co_await r->body->read(asio::buffer(buf));
            if (!n) {
                failure = n.error();
                break;
            }
            if (*n == 0) break;
            data.append(buf.data(), *n);
        }
    }
    // Reached after a full read, after a failed one, and with --drop-body before any read, so the
    // body is closed on every path.
    r->body->close();
    line += ",\"body\":" + json(data);
    if (failure) line += ",\"body_error\":" + json(failure->message());
    emit(line + "}");
}

// Returns nullopt, which main answers with the usage text, when a -H value has no colon or when
// there are not exactly two words besides the options.
std::optional<Options> parseArgs(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    http::client::ProxyEndpoint proxy;
    // Only --proxy-scheme sets this; a host or port given without it is parsed but not used.
    // --proxy-pass is recognised only after --proxy-user. Otherwise it falls through to the
    // positional words, so "--proxy-pass w GET u" gives four of them and is refused.
    bool haveProxy = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value it returns, so the loop does not see that value as an option. At
        // the end of the arguments it gives an empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "-H") {
            std::string h = next();
            auto colon = h.find(':');
            if (colon == std::string::npos) return std::nullopt;
            std::string value = h.substr(colon + 1);
            // Only one space after the colon is removed: "X:  a" sends the value " a", so a test
            // can still send leading blanks.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            o.headers.emplace_back(h.substr(0, colon), value);
        } else if (a == "--trust")
            o.trust = next();
        else if (a == "--proxy-scheme")
            proxy.scheme = next(), haveProxy = true;
        else if (a == "--proxy-host")
            proxy.host = next();
        else if (a == "--proxy-port")
            proxy.port = next();
        else if (a == "--proxy-user")
            proxy.credentials = http::client::ProxyCredentials{next(), ""};
        else if (a == "--proxy-pass" && proxy.credentials)
            proxy.credentials->password = next();
        else if (a == "--rounds")
            o.rounds = std::stoi(next());
        else if (a == "--concurrency")
            o.concurrency = std::stoi(next());
        else if (a == "--body-stdin")
            o.bodyStdin = true;
        else if (a == "--drop-body")
            o.dropBody = true;
        else if (a == "--hold")
            o.hold = true;
        else
            positional.push_back(a);
    }
    if (positional.size() != 2) return std::nullopt;
    o.method = positional[0];
    o.url = positional[1];
    if (haveProxy) o.proxy = proxy;
    return o;
}

// Gives a null connector when no bundle was named. A bundle that cannot be used ends the process
// here, before any thread or request has started.
http::TlsConnectorPtr tlsFrom(const std::string& bundle) {
    if (bundle.empty()) return nullptr;
    std::ifstream in(bundle, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    auto pool = std::make_shared<trust::TrustPool>();
    // A file that could not be opened leaves the stream in its failed state, so checking it after
    // the copy is early enough.
    if (!in || !pool->appendPem(pem.str())) {
        std::cerr << "fetch: no certificate in " << bundle << "\n";
        std::exit(2);
    }
    return trust::makeTlsConnector(pool);
}

}  // namespace

// Bad arguments, an unusable URL or an unusable bundle exit with 2. A failed request is only a
// line on standard output and leaves the exit status at 0.
int main(int argc, char** argv) {
    trust::initialiseFips();
    auto opts = parseArgs(argc, argv);
    if (!opts) {
        std::cerr << "usage: fetch [options] METHOD URL (see the source for options)\n";
        return 2;
    }
    const Options& o = *opts;
    core::logToStdout();
    auto parsed = http::parseUrl(o.url);
    // A parse error is carried into the second Result, so one check below reports failures of
    // either step.
    auto url = parsed ? parsed->toUrl() : core::Result<boost::urls::url>(parsed.error());
    if (!url) {
        std::cerr << "fetch: " << url.error().message() << "\n";
        return 2;
    }

    asio::io_context io;
    // Keeps both run() calls from returning while nothing is queued. The coroutine below must
    // release it at its end, or the program would not exit.
    auto guard = asio::make_work_guard(io);
    std::shared_ptr<http::client::Client> client = http::client::makeClient({tlsFrom(o.trust), o.proxy});

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int round = 0; round < o.rounds; ++round) {
                // Atomic because requests may end on either thread. With a concurrency of 3 it
                // goes 3, 2, 1, 0, and the request that brings it to 0 posts the wake-up.
                auto remaining = std::make_shared<std::atomic<int>>(o.concurrency);
                // Used as a signal, not a clock: it is set to the latest possible time, and
                // cancelling it is what wakes the waiter.
                asio::steady_timer allDone(io, asio::steady_timer::time_point::max());
                auto strand = asio::make_strand(io);
                for (int i = 0; i < o.concurrency; ++i) {
                    std::shared_ptr<http::BodyReader> body;
                    // Standard input can be read only once, so a single request gets it. With two
                    // rounds of three requests that is the first request of the second round; the
                    // other five have no body.
                    if (o.bodyStdin && round == o.rounds - 1 && i == 0)
                        body = std::make_shared<StdinBody>(io.get_executor());
                    // Each request has a strand of its own, so the requests of a round can run
                    // side by side on the two threads.
                    asio::co_spawn(asio::make_strand(io), fetchOnce(client, o, *url, body),
                                   [&, remaining, strand](std::exception_ptr e) {
                                       if (e) std::rethrow_exception(e);
                                       if (--*remaining == 0) asio::post(strand, [&] { allDone.cancel(); });
                                   });
                }
                // Runs on the same strand as the posted cancel, so the cancel cannot fall between
                // the check of the counter and the start of the wait, where it would wake nobody.
                auto waitAll = [&]() -> asio::awaitable<void> {
                    if (remaining->load() != 0) co_await allDone.async_wait(pf::http::asTuple);
                };
                auto waited = asio::co_spawn(strand, waitAll, asio::use_awaitable);
                co_await std::move(waited);
            }
            emit("{\"done\":true}");
            // What arrives is thrown away; only the end of input, or a read error, matters. Until
            // then the client stays alive together with whatever it holds.
            if (o.hold) {
                asio::posix::stream_descriptor in(io, ::dup(0));
                std::array<char, 256> sink;
                for (;;) {
                    auto [ec, n] = co_await in.async_read_some(asio::buffer(sink), pf::http::asTuple);
                    if (ec) break;
                }
            }
            // The client is let go while the io_context still runs, so work its release leaves
            // behind can finish. Only then is the guard dropped, which allows both run() calls to
            // return.
            client.reset();
            guard.reset();
        },
        asio::detached);

    // Together with the run() below this makes two threads on one io_context, which is why the
    // counter is atomic and the round's wake-up goes through a strand.
    std::thread other([&] { io.run(); });
    io.run();
    other.join();
    return 0;
}
