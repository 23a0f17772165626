#include "http/server/server.hpp"

#include "http/awaitable.hpp"
#include "http/net_text.hpp"
#include "http/server/connection.hpp"
#include "http/strand.hpp"
#include "metrics/metrics.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <future>

#include <netdb.h>

namespace pf::http::server {
namespace {

using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

core::Result<ListenAddress> parseListenAddress(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return core::Error("address " + address + ": missing port in address");
    ListenAddress out;
    std::string_view host(address.data(), colon);
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return core::Error("address " + address + ": too many colons in address");
    out.host = host;
    auto port = resolveListenPort(std::string_view(address).substr(colon + 1));
    if (!port) return port.error();
    out.port = *port;
    return out;
}

bool temporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case ECONNRESET:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct Server::State {
    State(asio::any_io_executor ex, std::string addr, Handler h)
        : executor(ex),
          strand(http::makeStrand(ex)),
          address(std::move(addr)),
          listenAddress(parseListenAddress(address)),
          connections(std::make_shared<ConnectionSet>(std::move(h))),
          acceptor(strand) {}

    asio::any_io_executor executor;
    asio::any_io_executor strand;  // the accept loop and the listener's close
    std::string address;
    core::Result<ListenAddress> listenAddress;  // resolved up front, off the I/O threads
    // The open connections, the handler they serve and the flags that stop or drain them.
    std::shared_ptr<ConnectionSet> connections;
    tcp::acceptor acceptor;
    bool closed = false;  // on the strand
    std::atomic<std::uint16_t> boundPort{0};

    core::Status openListener();
    static asio::awaitable<core::Status> acceptLoop(std::shared_ptr<State> self);
    static error_code closeListener(const std::shared_ptr<State>& st);
};

core::Result<std::uint16_t> resolveListenPort(std::string_view port) {
    if (port.empty()) return std::uint16_t{0};
    if (core::isDigits(port)) {
        if (auto v = parsePort(port)) return *v;
        return core::Error("invalid port " + core::quote(port));
    }
    std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char scratch[4096];
    if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
        return core::Error("lookup tcp/" + name + ": unknown port");
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

core::Status Server::State::openListener() {
    if (!listenAddress) return core::Error("listen tcp " + address + ": " + listenAddress.error().message());
    const ListenAddress& la = *listenAddress;
    auto fail = [&](std::string_view op, const error_code& ec) {
        error_code ignored;
        acceptor.close(ignored);
        return core::Error("listen tcp " + address + ": " + std::string(op) + ": " + ec.message());
    };
    auto bindAndListen = [&](const tcp::endpoint& ep) -> error_code {
        error_code ec;
        acceptor.open(ep.protocol(), ec);
        if (ec) return ec;
        if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(ep, ec);
        return ec;
    };
    error_code ec;
    if (la.host.empty()) {
        ec = bindAndListen(tcp::endpoint(tcp::v6(), la.port));
        if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
            error_code ignored;
            acceptor.close(ignored);
            ec = bindAndListen(tcp::endpoint(tcp::v4(), la.port));
        }
    } else {
        error_code parse;
        auto ip = asio::ip::make_address(la.host, parse);
        if (parse) return core::Error("listen tcp " + address + ": lookup " + la.host + ": no such host");
        ec = bindAndListen(tcp::endpoint(ip, la.port));
    }
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    boundPort = acceptor.local_endpoint(ec).port();
    return core::Status();
}

asio::awaitable<core::Status> Server::State::acceptLoop(std::shared_ptr<State> self) {
    if (self->closed) co_return core::Status();
    if (auto opened = self->openListener(); !opened) co_return opened;
    std::chrono::milliseconds delay{0};
    while (!self->closed) {
        // Plain variables, no structured binding of the co_await result: g++ 12 destroys
        // that hidden tuple twice, and a moved-from socket still holds its executor.
        // Connections run on the I/O context itself, not on a strand each: a connection is
        // one coroutine with one operation in flight, and with per-connection strands this
        // build released a strand while a completing read still held it (a use-after-free
        // whenever the server closed a connection after its reply).
        asio::any_io_executor connectionExecutor = self->executor;
        std::tuple<error_code, tcp::socket> accepted =
            co_await self->acceptor.async_accept(connectionExecutor, asTuple);
        error_code ec = std::get<0>(accepted);
        tcp::socket& socket = std::get<1>(accepted);
        if (self->closed) break;
        if (!ec) {
            delay = 0ms;
            startConnection(std::move(socket), self->connections);
            continue;
        }
        error_code ignored;
        core::Error failure("accept tcp " + endpointText(self->acceptor.local_endpoint(ignored)) + ": " + ec.message());
        metrics::countAcceptError();
        if (!temporaryAcceptError(ec)) co_return failure;
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        core::logLine(core::format("http: Accept error: %v; retrying in %v", failure, core::Duration(delay)));
        asio::steady_timer pause(self->strand, delay);
        co_await pause.async_wait(asTuple);
    }
    co_return core::Status();
}

Server::Server(asio::any_io_executor executor, std::string address, Handler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(address), std::move(handler))) {}

Server::~Server() = default;

const std::string& Server::address() const { return state_->address; }

std::uint16_t Server::localPort() const { return state_->boundPort.load(); }

asio::awaitable<core::Status> Server::listenAndServe() {
    // Built outside the co_await expression: g++ 12 mishandles such temporaries.
    asio::awaitable<core::Status> loop = State::acceptLoop(state_);
    co_return co_await asio::co_spawn(state_->strand, std::move(loop), asio::use_awaitable);
}

// Marks the server closed and closes the listener, on the accept loop's strand; waits
// for that and returns its error.
error_code Server::State::closeListener(const std::shared_ptr<State>& st) {
    std::promise<error_code> closed;
    asio::post(st->strand, [st, &closed] {
        st->closed = true;
        error_code ec;
        if (st->acceptor.is_open()) st->acceptor.close(ec);
        closed.set_value(ec);
    });
    return closed.get_future().get();
}

core::Status Server::close() {
    auto st = state_;
    st->connections->stopped.store(true);
    error_code ec = State::closeListener(st);
    // Each connection closes its own socket from its own task.
    st->connections->shutDownAll();
    if (ec) return core::Error("close tcp " + st->address + ": " + ec.message());
    return core::Status();
}

core::Status Server::drain() {
    auto st = state_;
    st->connections->draining.store(true);
    error_code ec = State::closeListener(st);
    // An idle connection waits for a request that will not be served: dropped now. A busy
    // one closes by itself after its reply.
    st->connections->shutDownIdle();
    if (ec) return core::Error("close tcp " + st->address + ": " + ec.message());
    return core::Status();
}

std::size_t Server::openConnections() const { return state_->connections->size(); }

}  // namespace pf::http::server
