#include "http/client/proxy_dialers.hpp"

#include "core/text.hpp"
#include "http/awaitable.hpp"
#include "http/client/io_text.hpp"
#include "http/deadline.hpp"
#include "http/grammar.hpp"
#include "http/strand.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <vector>

namespace pf::http::client {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using core::Error;
using core::Status;

// The target as the proxy is asked for it; the host may come as a bracketed literal.
std::string joinTarget(std::string_view host, std::uint16_t port) {
    return joinHostPort(host, port, HostForm::MaybeBracketed);
}

// The failure of a read that wanted `wanted` bytes and got `got`: a peer that hangs up
// before the message starts gives "EOF", one that hangs up inside it "unexpected EOF".
std::string readFailure(const error_code& ec, std::size_t got) {
    if (isEndOfStream(ec)) return std::string(endOfStreamText(got != 0));
    return errorText(ec);
}

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// ---- SOCKS version 5 (RFC 1928) with username/password (RFC 1929) ----

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kUserPass = 0x02;
constexpr std::uint8_t kNoAcceptable = 0xFF;

std::string socksReplyText(std::uint8_t code) {
    switch (code) {
        case 0x01:
            return "general SOCKS server failure";
        case 0x02:
            return "connection not allowed by ruleset";
        case 0x03:
            return "network unreachable";
        case 0x04:
            return "host unreachable";
        case 0x05:
            return "connection refused";
        case 0x06:
            return "TTL expired";
        case 0x07:
            return "command not supported";
        case 0x08:
            return "address type not supported";
        default:
            return "unknown code: " + std::to_string(code);
    }
}

// The CONNECT request: VER CMD RSV, then the target as ATYP and address, then the port.
core::Result<std::vector<std::uint8_t>> socksRequest(std::string_view host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<std::uint8_t> req{kSocksVersion, 0x01, 0x00};
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (!ec && addr.is_v4()) {
        req.push_back(0x01);
        for (auto b : addr.to_v4().to_bytes()) req.push_back(b);
    } else if (!ec && addr.is_v6()) {
        req.push_back(0x04);
        for (auto b : addr.to_v6().to_bytes()) req.push_back(b);
    } else {
        if (host.empty()) return Error("missing host");
        if (host.size() > 255) return Error("FQDN too long");
        req.push_back(0x03);
        req.push_back(static_cast<std::uint8_t>(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return req;
}

// Reads exactly `n` bytes.
awaitable<Status> readExactly(Stream& s, std::uint8_t* data, std::size_t n) {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), asTuple);
    if (ec) co_return Error(readFailure(ec, got));
    co_return Status();
}

awaitable<Status> writeAll(Stream& s, asio::const_buffer data) {
    auto [ec, sent] = co_await asio::async_write(s, data, asTuple);
    (void)sent;
    if (ec) co_return Error(errorText(ec));
    co_return Status();
}

awaitable<Status> socksAuthenticate(Stream& s, const ProxyCredentials& creds) {
    const auto& user = creds.username;
    const auto& pass = creds.password;
    if (user.empty() || user.size() > 255 || pass.size() > 255) co_return Error("invalid username/password");
    std::vector<std::uint8_t> msg{0x01, static_cast<std::uint8_t>(user.size())};
    msg.insert(msg.end(), user.begin(), user.end());
    msg.push_back(static_cast<std::uint8_t>(pass.size()));
    msg.insert(msg.end(), pass.begin(), pass.end());
    Status sent = co_await writeAll(s, asio::buffer(msg));
    // The message holds the password: wipe it before the buffer is freed.
    OPENSSL_cleanse(msg.data(), msg.size());
    if (!sent) co_return sent;
    std::array<std::uint8_t, 2> reply{};
    if (Status got = co_await readExactly(s, reply.data(), reply.size()); !got) co_return got;
    if (reply[1] != 0x00) co_return Error("username/password authentication failed");
    co_return Status();
}

// Method negotiation and, when the proxy asks for it, authentication.
awaitable<Status> socksGreet(Stream& s, const std::optional<ProxyCredentials>& creds) {
    std::vector<std::uint8_t> hello{kSocksVersion, 1, kNoAuth};
    if (creds) hello = {kSocksVersion, 2, kNoAuth, kUserPass};
    if (Status sent = co_await writeAll(s, asio::buffer(hello)); !sent) co_return sent;
    std::array<std::uint8_t, 2> choice{};
    if (Status got = co_await readExactly(s, choice.data(), choice.size()); !got) co_return got;
    if (choice[0] != kSocksVersion) co_return Error("unexpected protocol version " + std::to_string(choice[0]));
    if (choice[1] == kNoAcceptable) co_return Error("no acceptable authentication methods");
    if (choice[1] == kUserPass && creds) co_return co_await socksAuthenticate(s, *creds);
    if (choice[1] != kNoAuth) co_return Error("unsupported authentication method " + std::to_string(choice[1]));
    co_return Status();
}

// Reads the proxy's reply to the CONNECT request, bound address included.
awaitable<Status> socksReadReply(Stream& s) {
    std::array<std::uint8_t, 4> head{};
    if (Status got = co_await readExactly(s, head.data(), head.size()); !got) co_return got;
    if (head[0] != kSocksVersion) co_return Error("unexpected protocol version " + std::to_string(head[0]));
    if (head[1] != 0x00) co_return Error("unknown error " + socksReplyText(head[1]));
    std::size_t addrLen = 0;
    switch (head[3]) {
        case 0x01:
            addrLen = 4;
            break;
        case 0x04:
            addrLen = 16;
            break;
        case 0x03: {
            std::uint8_t len = 0;
            if (Status got = co_await readExactly(s, &len, 1); !got) co_return got;
            addrLen = len;
            break;
        }
        default:
            co_return Error("unknown address type " + std::to_string(head[3]));
    }
    std::vector<std::uint8_t> bound(addrLen + 2);
    co_return co_await readExactly(s, bound.data(), bound.size());
}

// ---- HTTP CONNECT ----

constexpr std::size_t kMaxReplyHead = 10 << 20;
constexpr std::size_t kReplyReadSize = 16 * 1024;

// The reply head, read in pieces, and the bytes that came after it: those begin the
// tunnel.
struct ReplyHead {
    std::string head;  // its lines, each ended by its line feed, without the empty line
    std::string rest;  // what was read past the empty line
};

// Reads the reply head: the status line and the fields, up to the first empty line (a
// line feed, with or without a carriage return before it). The head through its empty
// line may take `kMaxReplyHead` bytes; each byte is searched once, so the cost is linear
// in the head's size whatever its lines.
awaitable<core::Result<ReplyHead>> readReplyHead(Stream& s) {
    std::string buf;
    std::size_t lineStart = 0;
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t have = buf.size();
        buf.resize(have + kReplyReadSize);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + have, kReplyReadSize), asTuple);
        buf.resize(have + n);
        if (ec && n == 0) co_return Error(readFailure(ec, buf.size()));
        for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
            if (nl >= kMaxReplyHead) co_return Error("CONNECT response header too large");
            scanned = nl + 1;
            std::size_t lineEnd = nl;
            if (lineEnd > lineStart && buf[lineEnd - 1] == '\r') --lineEnd;
            if (lineEnd != lineStart) {
                lineStart = scanned;
                continue;
            }
            if (lineStart == 0) co_return Error("malformed HTTP response \"\"");
            ReplyHead reply;
            reply.rest = buf.substr(scanned);
            buf.resize(lineStart);
            reply.head = std::move(buf);
            co_return reply;
        }
        scanned = buf.size();
        if (buf.size() > kMaxReplyHead) co_return Error("CONNECT response header too large");
    }
}

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view nextLine(std::string_view& rest) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Checks the reply head; on success gives the status code and the reason phrase
// (empty when the status line has none).
core::Result<std::pair<int, std::string>> parseReplyHead(std::string_view head) {
    std::string_view line = nextLine(head);
    auto parts = splitStatusLine(line);
    if (!parts) return parts.error();
    while (!head.empty()) {
        std::string_view field = nextLine(head);
        if (field.find(':') == std::string_view::npos || field.front() == ' ' || field.front() == '\t')
            return Error(core::format("malformed MIME header line: %s", field));
    }
    return std::make_pair(std::stoi(std::string(parts->code)), std::string(parts->reason));
}

// On success `rest` holds the bytes that came after the reply head.
awaitable<Status> connectExchange(Stream& s, const std::string& request, std::string& rest) {
    if (Status sent = co_await writeAll(s, asio::buffer(request)); !sent) co_return sent;
    auto reply = co_await readReplyHead(s);
    if (!reply) co_return reply.error();
    auto parsed = parseReplyHead(reply->head);
    if (!parsed) co_return parsed.error();
    if (parsed->first != 200) co_return Error(parsed->second.empty() ? "unknown status code" : parsed->second);
    rest = std::move(reply->rest);
    co_return Status();
}

// The exchange under its deadline: when the time runs out first, the stream is closed,
// which ends whatever read or write is pending on it.
//
// A dial runs on the executor of the request that asked for it, which is no strand, and
// the I/O threads are several: a timer handler there could run on one thread while the
// exchange, on another, starts a read on the stream.
// The guarded exchange therefore runs on a strand made for it (see httpConnectTunnel),
// the timer is given that strand, and the Deadline lives inside the exchange's coroutine:
// - the handler and every step of the exchange are serialised by the strand, so a close
//   lands between two steps, where a pending operation completes with an error, never
//   inside one;
// - the Deadline is finished before the exchange returns, so a handler that runs later
//   does not touch the stream, which only the exchange's caller may free, after that return.
awaitable<Status> guardedExchange(Stream& s, const std::string& request, std::chrono::steady_clock::duration timeout,
                                  std::string& rest) {
    Deadline deadline(co_await asio::this_coro::executor, timeout, [stream = &s] { stream->close(); });
    Status result = co_await connectExchange(s, request, rest);
    if (deadline.expired())
        result = Error(core::format("proxy did not answer CONNECT within %v", core::Duration(timeout)));
    co_return result;
}

}  // namespace

awaitable<Status> socks5Connect(Stream& s, std::string_view host, std::uint16_t port,
                                const std::optional<ProxyCredentials>& creds, std::string_view proxyAddress) {
    auto fail = [&](const Error& reason) {
        std::string prefix = "socks connect tcp ";
        if (!proxyAddress.empty()) prefix += std::string(proxyAddress) + "->";
        prefix += joinTarget(host, port) + ": ";
        return Error(prefix + reason.message(), reason);
    };
    auto request = socksRequest(host, port);
    if (!request) co_return fail(request.error());
    if (Status greeted = co_await socksGreet(s, creds); !greeted) co_return fail(greeted.error());
    if (Status sent = co_await writeAll(s, asio::buffer(*request)); !sent) co_return fail(sent.error());
    if (Status replied = co_await socksReadReply(s); !replied) co_return fail(replied.error());
    co_return Status();
}

awaitable<core::Result<std::string>> httpConnectTunnel(Stream& s, std::string_view host, std::uint16_t port,
                                                       std::string_view userAgent,
                                                       const std::optional<std::string>& proxyAuthorization,
                                                       std::chrono::steady_clock::duration timeout) {
    // The head is written byte for byte from these values: a line break in any of them
    // would let the caller's input add header fields or requests.
    if (hasControl(host) || hasControl(userAgent) || (proxyAuthorization && hasControl(*proxyAuthorization))) {
        s.close();
        co_return Error("invalid CONNECT request: control character in host or header value");
    }
    std::string target = joinTarget(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!userAgent.empty()) request += "User-Agent: " + std::string(userAgent) + "\r\n";
    if (proxyAuthorization) request += "Proxy-Authorization: " + *proxyAuthorization + "\r\n";
    request += "\r\n";

    // Named before the co_await: g++ 12 mishandles temporaries within co_await expressions.
    asio::any_io_executor strand = makeStrand(co_await asio::this_coro::executor);
    std::string rest;
    awaitable<Status> exchange = guardedExchange(s, request, timeout, rest);
    Status result = co_await asio::co_spawn(strand, std::move(exchange), use_awaitable);
    OPENSSL_cleanse(request.data(), request.size());  // it may hold credentials
    if (!result) {
        s.close();
        co_return result.error();
    }
    co_return rest;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
    std::string plain;
    plain.reserve(user.size() + 1 + password.size());
    plain.append(user).append(1, ':').append(password);
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(n));
    OPENSSL_cleanse(plain.data(), plain.size());
    return "Basic " + encoded;
}

}  // namespace pf::http::client
