// Reading a request target: origin form ("/path?query"), absolute form
// ("http://host/path?query"), authority form ("host:port", CONNECT only) or "*".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pf::http::server {

struct RequestTarget {
    enum class Form { Origin, Absolute, Authority, Asterisk };
    Form form = Form::Origin;
    std::string_view host;   // absolute and authority forms: host and optional ":port"
    std::string_view path;   // percent-encoded, as sent; empty when the target has none
    std::string_view query;  // without the "?"
    bool hasQuery = false;
};

// Splits `target` (a view into it is returned). Nothing when the target is malformed:
// not one of the four forms, or a path with a bad percent escape.
std::optional<RequestTarget> splitTarget(std::string_view target, bool isConnect);

}  // namespace pf::http::server
