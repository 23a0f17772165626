#include "upstream/proxy_url.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/grammar.hpp"
#include "http/url.hpp"

#include <boost/asio/ip/address_v6.hpp>

namespace pf::upstream {
namespace {

using core::Error;
using http::client::ProxyCredentials;

bool isIpv6(const std::string& s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(s, ec);
    return !ec;
}

// What the parser accepts but no proxy address can be: a missing host, anything after
// the host and port (the port would be lost), a port or host with stray colons, and a
// bracketed host that is no IPv6 address. `schemeEnd` is where "://" starts.
core::Status checkProxyAddress(const http::ParsedUrl& u, std::string_view text, std::size_t schemeEnd,
                               std::string_view port) {
    if (u.scheme.empty()) return Error("missing protocol scheme");
    if (!u.opaque.empty() || u.hostname().empty()) return Error("missing host");
    if (auto rest = text.find_first_of("/?#", schemeEnd + 3); rest != std::string_view::npos)
        return Error(core::format("unexpected %q after host", text.substr(rest)));
    if (u.port() != port) return Error(core::format("invalid port %q after host", ":" + std::string(port)));
    std::string host = u.hostname();
    bool bracketed = u.host.starts_with('[');
    if ((bracketed || host.find(':') != std::string::npos) && !isIpv6(host)) {
        if (bracketed) return Error(core::format("invalid IPv6 address %q in host", host));
        return Error("invalid character \":\" in host name");
    }
    return {};
}

// User information written into the host setting ("user:pass@proxy"): decoded, it
// stands as the proxy's credentials unless the credential settings attach their own.
core::Result<std::optional<ProxyCredentials>> userinfoCredentials(const http::ParsedUrl& u, bool& passwordPresent) {
    passwordPresent = false;
    if (!u.hasUserinfo) return std::optional<ProxyCredentials>();
    std::string_view raw = u.userinfo;
    std::string_view user = raw.substr(0, raw.find(':'));
    std::string_view pass = user.size() < raw.size() ? raw.substr(user.size() + 1) : "";
    auto decodedUser = http::percentDecode(user);
    auto decodedPass = http::percentDecode(pass);
    if (!decodedUser || !decodedPass) return Error("invalid URL escape in user information");
    passwordPresent = user.size() < raw.size();
    return std::optional<ProxyCredentials>(ProxyCredentials{std::move(*decodedUser), std::move(*decodedPass)});
}

}  // namespace

core::Result<http::client::ProxyEndpoint> makeProxyEndpoint(const config::ProxyConfig& cfg) {
    std::string text = core::format("%s://%s", cfg.Scheme, core::format("%s:%s", cfg.Host, cfg.Port));
    // Errors show the text with a password in the host setting masked.
    auto failed = [&](const Error& reason) {
        std::string shown =
            core::format("%s://%s", cfg.Scheme, core::format("%s:%s", config::shownProxyHost(cfg.Host), cfg.Port));
        Error cause(core::format("parse %q: %v", shown, reason), reason);
        return Error(core::format("failed to parse proxy URL: %v", cause), cause);
    };
    auto parsed = http::parseUrl(text);
    if (!parsed) return failed(http::parseReason(parsed.error()));
    const http::ParsedUrl& u = *parsed;
    bool passwordPresent = false;
    auto urlCreds = userinfoCredentials(u, passwordPresent);
    core::Status checked =
        urlCreds ? checkProxyAddress(u, text, cfg.Scheme.size(), cfg.Port) : core::Status(urlCreds.error());
    if (!checked) return failed(checked.error());

    http::client::ProxyEndpoint ep{u.scheme, u.hostname(), u.port(), *urlCreds};
    if (cfg.CredentialsEnabled && !cfg.Username.empty()) {
        ep.credentials = ProxyCredentials{cfg.Username, cfg.Password};
        passwordPresent = true;
        core::logLine("Proxy authentication enabled (credentials provided)");
    } else if (cfg.CredentialsEnabled) {
        core::logLine("Proxy credentials enabled but username not provided - proceeding without authentication");
    } else {
        core::logLine("Proxy credentials disabled - proceeding without authentication");
    }

    std::string shown = ep.scheme + "://";
    if (ep.credentials) {
        shown += http::percentEncode(ep.credentials->username, http::urlUserinfoKeep);
        if (passwordPresent) shown += ":xxxxx";
        shown += '@';
    }
    shown += http::percentEncode(u.host, http::urlHostKeep);
    core::logLine(core::format("Using HTTP proxy: %s", shown));
    return ep;
}

}  // namespace pf::upstream
