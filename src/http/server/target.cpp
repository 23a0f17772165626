/*
 * Decides which form a request target has and cuts it into views, copying nothing, so the caller's
 * buffer must outlive the result. A lone "*" or a leading '/' settles the form at once; then
 * CONNECT takes the text as an authority, and anything else needs a scheme before "://".
 */
#include "http/server/target.hpp"

#include "http/grammar.hpp"

namespace pf::http::server {
namespace {

bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Fills path and query from "[/path][?query]".
bool splitPathAndQuery(std::string_view rest, RequestTarget& t) {
    // The first '?' divides: "/a?b?c" gives the query "b?c", and "/a?" an empty query with
    // hasQuery set.
    std::size_t q = rest.find('?');
    t.path = rest.substr(0, q);
    if (q != std::string_view::npos) {
        t.hasQuery = true;
        t.query = rest.substr(q + 1);
    }
    return validEscapes(t.path);
}

// Splits "authority[/path][?query]"; the host is the authority without user information.
std::optional<RequestTarget> splitAuthorityAndRest(std::string_view s, RequestTarget::Form form) {
    RequestTarget t;
    t.form = form;
    // Ending the authority first keeps an '@' in the path or query from being taken for user
    // information.
    std::size_t end = s.find_first_of("/?");
    std::string_view authority = s.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    t.host = authority;
    if (end == std::string_view::npos) return t;
    if (!splitPathAndQuery(s.substr(end), t)) return std::nullopt;
    return t;
}

}  // namespace

std::optional<RequestTarget> splitTarget(std::string_view target, bool isConnect) {
    if (target == "*") return RequestTarget{RequestTarget::Form::Asterisk, {}, {}, {}, false};
    if (target.starts_with('/')) {
        RequestTarget t;
        if (!splitPathAndQuery(target, t)) return std::nullopt;
        return t;
    }
    if (isConnect) return splitAuthorityAndRest(target, RequestTarget::Form::Authority);
    std::size_t colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(target[i], i == 0)) return std::nullopt;
    return splitAuthorityAndRest(target.substr(colon + 3), RequestTarget::Form::Absolute);
}

}  // namespace pf::http::server
