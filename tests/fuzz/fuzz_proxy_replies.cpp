// The replies of upstream proxies, read by the client's own dialers from an in-memory
// stream: the reply head to an HTTP CONNECT, and SOCKS5's method choice, username/password
// reply and connect reply.
//
// Input: one byte of options (bits 0-1: CONNECT (0, 1), SOCKS5 without (2) or with (3)
// credentials; bits 2-4: the size of each read; bits 5-6: the target host), then the bytes
// the proxy sends.
//
// Checked: every failure is a clean error (and a failed CONNECT closes the stream); a
// CONNECT success gives back exactly the bytes it read past the reply head, less than one
// read's worth, for the tunnel they begin; a SOCKS5 success never reads past the replies;
// SOCKS5
// succeeds exactly when a plain reading of the replies says it should, after writing
// exactly the expected requests; an accepted CONNECT reply, written again in a plain form,
// is accepted again.
#include "http/client/proxy_dialers.hpp"
#include "memory_stream.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

namespace {

using namespace pf::http::client;
using pf::fuzz::MemoryStream;
using pf::fuzz::require;
namespace asio = boost::asio;

constexpr std::array<const char*, 4> hosts = {"example.com", "10.0.0.1", "[::1]", "::1"};
constexpr std::uint16_t port = 443;
// The most a CONNECT may read past the reply head: what is left of its last read.
constexpr std::size_t maxReadAhead = 16 * 1024;

struct Outcome {
    bool ok = false;
    std::string error;
    std::size_t consumed = 0;
    std::string rest;  // the bytes a CONNECT read past the reply head
    bool closed = false;
    std::string written;
};

template <class Call>
Outcome run(std::string_view input, std::size_t piece, Call call) {
    Outcome out;
    pf::fuzz::runToEnd([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        MemoryStream s(ex, input, piece);
        auto op = call(s);
        auto st = co_await std::move(op);
        out.ok = static_cast<bool>(st);
        if (!st) out.error = st.error().message();
        if constexpr (!std::is_same_v<decltype(st), pf::core::Status>)
            if (st) out.rest = *st;
        out.consumed = s.consumed();
        out.closed = s.closed();
        out.written = s.written();
    });
    return out;
}

// ---- HTTP CONNECT ----

Outcome connect(std::string_view input, std::size_t piece, const char* host) {
    // Held here: the coroutine keeps a reference to it until it ends.
    const std::optional<std::string> authorization("Basic dTpw");
    return run(input, piece, [&](MemoryStream& s) {
        return httpConnectTunnel(s, host, port, "agent", authorization, std::chrono::seconds(30));
    });
}

// Where the reply head ends: after the first empty line (a line feed, with or without a
// carriage return before it), when that is not the first line.
std::optional<std::size_t> headEnd(std::string_view in) {
    for (std::size_t start = 0;;) {
        std::size_t nl = in.find('\n', start);
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = in.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return start == 0 ? std::nullopt : std::optional(nl + 1);
        start = nl + 1;
    }
}

void checkConnect(std::string_view input, std::size_t piece, const char* host) {
    Outcome out = connect(input, piece, host);
    std::string target = std::string(host).find(':') != std::string::npos && host[0] != '['
                             ? "[" + std::string(host) + "]:443"
                             : std::string(host) + ":443";
    require(out.written == "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                               "\r\nUser-Agent: agent\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    if (!out.ok) {
        require(!out.error.empty());
        require(out.closed);
        return;
    }
    auto end = headEnd(input);
    require(end && out.consumed >= *end && out.rest == input.substr(*end, out.consumed - *end));
    require(out.rest.size() < maxReadAhead);
    std::string_view head = input.substr(0, *end);
    std::size_t firstEnd = head.find('\n');
    std::string_view status = head.substr(0, firstEnd);
    require(status.starts_with("HTTP/") && status.find("200") != std::string_view::npos);

    // The same fields under a plain status line, with bytes of the tunnel after the head.
    std::string again = "HTTP/1.0 200 OK\r\n";
    for (std::string_view rest = head.substr(firstEnd + 1); !rest.empty();) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) again.append(line).append("\r\n");
    }
    again += "\r\n";
    std::size_t headSize = again.size();
    again += "\x16\x03\x01";
    Outcome second = connect(again, piece, host);
    require(second.ok && second.consumed >= headSize &&
            second.rest == again.substr(headSize, second.consumed - headSize));
}

// ---- SOCKS5 ----

// The bytes the client sends for the connect request to `host`.
std::string socksRequest(std::string_view host) {
    std::string r("\x05\x01\x00", 3);
    if (host == "example.com")
        r += std::string("\x03\x0b", 2) + "example.com";
    else if (host == "10.0.0.1")
        r += std::string("\x01\x0a\x00\x00\x01", 5);
    else
        r += std::string("\x04", 1) + std::string(15, '\0') + "\x01";
    return r + "\x01\xbb";
}

struct Expected {
    bool ok = false;
    std::size_t consumed = 0;  // on success
    bool authenticated = false;
};

// A plain reading of the replies: method choice, then the username/password reply when
// that method was chosen, then the connect reply with its bound address and port.
Expected expectSocks(std::string_view in, bool creds) {
    Expected e;
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        if (in.size() - at < n) return false;
        at += n;
        return true;
    };
    if (!take(2) || in[0] != 5) return e;
    auto method = static_cast<std::uint8_t>(in[1]);
    if (method == 2 && creds) {
        if (!take(2) || in[at - 1] != 0) return e;
        e.authenticated = true;
    } else if (method != 0) {
        return e;
    }
    if (!take(4) || in[at - 4] != 5 || in[at - 3] != 0) return e;
    std::size_t addr = 0;
    switch (in[at - 1]) {
        case 1:
            addr = 4;
            break;
        case 4:
            addr = 16;
            break;
        case 3:
            if (!take(1)) return e;
            addr = static_cast<std::uint8_t>(in[at - 1]);
            break;
        default:
            return e;
    }
    if (!take(addr + 2)) return e;
    e.ok = true;
    e.consumed = at;
    return e;
}

void checkSocks(std::string_view input, std::size_t piece, const char* host, bool withCreds) {
    std::optional<ProxyCredentials> creds;
    if (withCreds) creds = ProxyCredentials{"user", "secret"};
    Outcome out = run(input, piece, [&](MemoryStream& s) { return socks5Connect(s, host, port, creds, "proxy:1080"); });
    Expected want = expectSocks(input, withCreds);
    require(out.ok == want.ok);
    if (!out.ok) {
        std::string prefix = std::string("socks connect tcp proxy:1080->") +
                             (std::string_view(host) == "::1" ? "[::1]" : host) + ":443: ";
        require(out.error.starts_with(prefix) && out.error.size() > prefix.size());
        return;
    }
    require(out.consumed == want.consumed);
    std::string hello = withCreds ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    std::string auth = want.authenticated ? std::string("\x01\x04user\x06secret") : std::string();
    require(out.written == hello + auth + socksRequest(host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t options = data[0];
    const std::size_t piece = pf::fuzz::pieceSize(static_cast<std::uint8_t>(options >> 2));
    const char* host = hosts[(options >> 5) & 3];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (options & 3) {
        case 0:
        case 1:
            checkConnect(input, piece, host);
            break;
        case 2:
            checkSocks(input, piece, host, false);
            break;
        default:
            checkSocks(input, piece, host, true);
            break;
    }
    return 0;
}
