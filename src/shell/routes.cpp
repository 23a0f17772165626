/*
 * Answers health checks with a small JSON body built from the process start time, the wall clock
 * and one flag fixed when the handler is created. createHealthHandler returns a coroutine that
 * checks the method, gathers the values and lets healthJson lay them out.
 */
#include "shell/routes.hpp"

#include "core/text.hpp"
#include "http/server/response_writer.hpp"
#include "http/server/route_table.hpp"
#include "shell/start_time.hpp"

#include <chrono>

namespace pf::shell {
namespace {

namespace server = http::server;
namespace asio = boost::asio;

// A JSON string: quotes, backslashes and controls escaped, and the HTML-sensitive < > &
// as \u003c \u003e \u0026; other UTF-8 bytes pass unchanged.
void appendJsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Unsigned, since bytes of multi-byte UTF-8 characters can be negative as char and would
        // then pass the test for controls.
        unsigned char c = static_cast<unsigned char>(ch);
        if (const char* e = core::commonEscape(ch)) {
            out += e;
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

std::string healthJson(std::string_view uptime, std::int64_t timestamp, bool proxyEnabled) {
    std::string body = "{\"status\":\"healthy\",\"uptime\":";
    appendJsonString(body, uptime);
    body += ",\"timestamp\":";
    body += std::to_string(timestamp);
    body += ",\"proxy_enabled\":";
    body += proxyEnabled ? "true" : "false";
    body += "}\n";
    return body;
}

server::Handler createHealthHandler(bool proxyEnabled) {
    // The flag is captured by value but stays in the handler object, which must outlive any
    // coroutine it has started.
    return [proxyEnabled](server::ResponseWriter& w, server::Request& req) -> asio::awaitable<void> {
        if (req.method != "GET") {
            co_await server::plainTextError(w, "Method not allowed. Use GET for health check.", 405);
            co_return;
        }
        // Uptime uses the monotonic clock, so setting the system time does not disturb it; the
        // timestamp needs the wall clock.
        auto uptime = std::chrono::steady_clock::now() - startTime().monotonic;
        auto timestamp =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::string body = healthJson(core::durationText(core::Duration(uptime).ns),
                                      static_cast<std::int64_t>(timestamp), proxyEnabled);
        w.header().set("Content-Type", "application/json");
        w.writeHeader(200);
        auto written = co_await w.write(body);
        (void)written;  // the client has gone: nothing to do
    };
}

}  // namespace pf::shell
