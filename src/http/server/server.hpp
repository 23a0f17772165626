// The inbound HTTP/1.0 and 1.1 server: a plain TCP listener on every local address, one
// coroutine per connection while it has requests to serve (one operation in flight at a
// time; an idle keep-alive connection keeps only a small pending read), keep-alive, no time
// limits and no connection limit. On stop it closes the listener and every connection at once.
#pragma once

#include "core/error.hpp"
#include "http/server/handler.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pf::http::server {

class Server {
public:
    // `address` is "[host]:port"; an empty host means every local address (IPv6 and
    // IPv4 where the system has IPv6, else IPv4). The port is a decimal number or a
    // service name from the services database. Nothing is opened yet.
    Server(asio::any_io_executor executor, std::string address, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& address() const;
    // The port the listener is bound to; 0 until it listens.
    std::uint16_t localPort() const;

    // Opens the listener and serves until close() or a failure. Success means the server
    // was closed (also when close() came first and nothing was ever opened); an error is
    // a failure to listen or an accept failure that is not temporary. Temporary accept
    // failures are logged and retried after a pause from 5 ms doubling up to 1 s.
    asio::awaitable<core::Status> listenAndServe();

    // Marks the server closed, closes the listener, waits until the accept loop has let
    // go of it, then closes every connection, idle or busy; running handlers are not
    // waited for. Call from outside the executor's threads while the executor runs.
    core::Status close();

    // Stops taking connections and lets the open ones finish: closes the listener and
    // every idle connection; a busy one answers the request it serves, its reply saying
    // "Connection: close", and closes. close() still ends whatever is left. Call from
    // outside the executor's threads while the executor runs.
    core::Status drain();
    // The connections not closed yet.
    std::size_t openConnections() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The port of a listen address: decimal digits (at most 65535) or a service name.
core::Result<std::uint16_t> resolveListenPort(std::string_view port);

}  // namespace pf::http::server
