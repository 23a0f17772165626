// The upstream proxy an HTTP client sends every request through.
#pragma once

#include <optional>
#include <string>

namespace pf::http::client {

struct ProxyCredentials {
    std::string username;
    std::string password;  // may be empty, and is then still sent
};

struct ProxyEndpoint {
    std::string scheme;  // lower case: "http", "https", "socks5", "socks5h", or another word spoken as "http"
    std::string host;    // as parsed from the proxy URL (no brackets for IPv6 literals)
    std::string port;    // decimal digits
    std::optional<ProxyCredentials> credentials;
};

}  // namespace pf::http::client
