/*
 * Picks an answer for each request by its target: a 400 for a malformed target or "*", a 301 to
 * the cleaned path, or the handler of the matching route. Exact routes are kept as lists of
 * segments and tried in turn, with one catch-all after them. The request path is checked for
 * cleanliness before the lookup, except for CONNECT, whose path is looked up as sent. Routes are
 * added first; the table is then moved into shared, constant storage and only read while serving.
 */
#include "http/server/route_table.hpp"

#include "http/grammar.hpp"
#include "http/server/target.hpp"

namespace pf::http::server {
namespace {

// Yields at least one segment, and a trailing slash yields a final empty one: "/" gives {""},
// "/a/" gives {"a", ""}. That keeps "/a" and "/a/" apart as routes.
std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// Walks the path in step with the pattern instead of splitting it, so a segment without "%" is
// compared with no allocation.
bool segmentsMatch(const std::vector<std::string>& pattern, std::string_view path) {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::size_t slash = path.find('/');
        bool last = i + 1 == pattern.size();
        // The path must run out of slashes exactly at the last pattern segment. For {"a", "b"},
        // "/a" fails at i = 0 and "/a/b/c" at i = 1.
        if (last != (slash == std::string_view::npos)) return false;
        std::string_view segment = path.substr(0, slash);
        if (segment.find('%') == std::string_view::npos) {
            if (segment != pattern[i]) return false;
        } else if (percentDecode(segment) != pattern[i]) {
            return false;
        }
        if (!last) path.remove_prefix(slash + 1);
    }
    return true;
}

// Bytes a Location keeps as they are: all of ASCII.
constexpr CharSet asciiBytes = CharSet::range(0, 0x7F);

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A browser reads a backslash in a Location as "/": "/\evil.test" would lead it to
// "//evil.test", another host. Written as "%5C" it stays a byte of the path on this host.
std::string escapeBackslashes(std::string_view location) {
    std::string out;
    out.reserve(location.size());
    for (char c : location) {
        if (c == '\\')
            out += "%5C";
        else
            out += c;
    }
    return out;
}

asio::awaitable<void> badTarget(ResponseWriter& w, const Request& req) {
    if (req.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
}

// The target is taken by value because serve() returns before this coroutine runs, and its local
// strings are gone by then.
asio::awaitable<void> redirect(ResponseWriter& w, const Request& req, std::string target) {
    const std::string location = escapeBackslashes(target);
    Headers& h = w.header();
    // Read before writeHeader, which empties the map.
    const bool hadType = h.has("Content-Type");
    // "%" is ASCII and so kept: escapes already in the path are not encoded twice.
    h.set("Location", percentEncode(location, asciiBytes));
    const bool get = req.method == "GET";
    if (!hadType && (get || req.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    if (!hadType && get) {
        std::string body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        auto written = co_await w.write(body);
        (void)written;  // the client may have gone; nothing else to do
    }
}

}  // namespace

bool isCleanPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        // Empty after a trailing slash, which passes: "/a/" is clean, and so is "/a/..b".
        std::string_view rest = path.substr(i + 1);
        if (rest.starts_with('/')) return false;
        if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) return false;
    }
    return true;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string out;
    out.reserve(path.size() + 1);
    for (std::string_view segment : splitSegments(path)) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A non-empty result starts with "/", so rfind finds one: "/a/b" shrinks to "/a", and
            // "/a" to nothing.
            out.resize(out.empty() ? 0 : out.rfind('/'));
            continue;
        }
        out += '/';
        out += segment;
    }
    if (out.empty() || path.back() == '/') out += '/';
    return out;
}

// Segments are stored undecoded, while request segments are decoded before comparison, so `path`
// must be given in decoded form. For a path registered twice, the first handler wins.
void Routes::handle(std::string_view path, Handler handler) {
    std::vector<std::string> segments;
    for (auto s : splitSegments(path)) segments.emplace_back(s);
    exact_.push_back(Route{std::move(segments), std::move(handler)});
}

void Routes::handleOther(Handler handler) { other_ = std::move(handler); }

const Handler& Routes::select(std::string_view path) const {
    for (const auto& r : exact_)
        if (segmentsMatch(r.segments, path)) return r.handler;
    return other_;
}

// Not a coroutine itself: it returns the operation that answers the request, so a request
// for a handler runs in the handler's frame with none of the table's around it.
asio::awaitable<void> Routes::serve(ResponseWriter& w, Request& req) const {
    const bool connect = req.method == "CONNECT";
    auto target = splitTarget(req.target, connect);
    if (!target || target->form == RequestTarget::Form::Asterisk) return badTarget(w, req);
    std::string_view path = target->path;
    if (connect) {
        // A tunnel request (host and port, no path) is never opened.
        if (path.empty()) return redirect(w, req, "/");
    } else {
        if (!isCleanPath(path)) {
            std::string clean = cleanPath(path);
            // Tested by flag, not by content, so a bare "?" survives the redirect: "/a//b?" goes
            // to "/a/b?".
            if (target->hasQuery) {
                clean += '?';
                clean += target->query;
            }
            return redirect(w, req, std::move(clean));
        }
    }
    return select(path)(w, req);
}

Handler routeTableHandler(Routes routes) {
    auto table = std::make_shared<const Routes>(std::move(routes));
    return [table](ResponseWriter& w, Request& req) { return table->serve(w, req); };
}

}  // namespace pf::http::server
