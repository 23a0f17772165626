// What a request handler sees: the parsed request, the reply writer (response_writer.hpp),
// the handler type, and the plain-text error reply.
#pragma once

#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/server/response_writer.hpp"
#include "metrics/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pf::http::server {

namespace asio = boost::asio;

struct Request {
    std::string method;
    std::string target;     // the request target exactly as sent
    unsigned version = 11;  // 10 or 11
    std::string host;       // an absolute-form target's host, else the Host header's value
    Headers headers;        // names in canonical form; Host is moved out into `host`
    // Never null; reads end at once when there is no body. Read it from the handler's own
    // coroutine (or one it awaits), never concurrently with another read or with a write
    // to the reply.
    std::shared_ptr<BodyReader> body;
    // Who answers it, for the request counters: the server itself until a route hands it on.
    metrics::Route route = metrics::Route::Service;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Removes Content-Length, sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", sends `status` and writes `message` and a line feed.
// When a status was already sent, only the message line goes out, as further body bytes.
asio::awaitable<void> plainTextError(ResponseWriter& w, std::string_view message, int status);

}  // namespace pf::http::server
