// The route table: exact paths and one catch-all, plus the answers the table gives itself
// before any handler runs (targets of "*", unclean paths, CONNECT tunnel requests).
#pragma once

#include "http/server/handler.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pf::http::server {

// The canonical form of a path: rooted, "." segments dropped, ".." removing the segment
// before it (never above the root), runs of slashes collapsed; a trailing slash stays.
std::string cleanPath(std::string_view path);
// Whether cleanPath would return `path` unchanged (the common case, without a copy).
bool isCleanPath(std::string_view path);

class Routes {
public:
    // Registers `handler` for exactly `path`. A request path matches when it has the same
    // segments, each compared after percent-decoding (so "%2F" inside a segment does not
    // split it), with case.
    void handle(std::string_view path, Handler handler);
    // The handler for every path no exact route matches.
    void handleOther(Handler handler);

    // Answers the request: redirects or refuses it itself, or runs the selected handler.
    asio::awaitable<void> serve(ResponseWriter& w, Request& req) const;
    // The handler for an already clean, percent-encoded path.
    const Handler& select(std::string_view path) const;

private:
    struct Route {
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> exact_;
    Handler other_;
};

// The table as the server's handler; the table is shared, read-only, by every request.
Handler routeTableHandler(Routes routes);

}  // namespace pf::http::server
