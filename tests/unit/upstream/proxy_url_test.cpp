// The proxy endpoint built from the settings: URL checks with their error texts, the
// scheme folding, the credential cases and the lines they log (never a password).
#include "upstream/proxy_url.hpp"

#include <gtest/gtest.h>

#include <sstream>

using pf::config::ProxyConfig;
using pf::upstream::makeProxyEndpoint;

namespace {

// Credentials are off unless asked for, so the shorter calls describe a proxy without a login.
ProxyConfig config(std::string scheme, std::string host, std::string port, bool credentialsEnabled = false,
                   std::string user = "", std::string password = "") {
    ProxyConfig c;
    c.Scheme = std::move(scheme);
    c.Host = std::move(host);
    c.Port = std::move(port);
    c.CredentialsEnabled = credentialsEnabled;
    c.Username = std::move(user);
    c.Password = std::move(password);
    return c;
}

// The messages of the lines logged while `fn` runs, without their time stamps.
template <class F>
std::vector<std::string> loggedLines(F&& fn) {
    testing::internal::CaptureStderr();
    fn();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    // A stamp takes 10 + 1 + 8 + 1 = 20 characters. A shorter line has no full stamp and is kept
    // whole, which also avoids a substr beyond its end.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    return lines;
}

// The first logged line is one of these three; the second shows the proxy URL.
const char* kDisabled = "Proxy credentials disabled - proceeding without authentication";
const char* kEnabled = "Proxy authentication enabled (credentials provided)";
const char* kNoUser = "Proxy credentials enabled but username not provided - proceeding without authentication";

struct Case {
    const char* name;
    ProxyConfig cfg;
    // The expected parts as the endpoint holds them: the scheme in lower case and an IPv6 host
    // without brackets.
    std::string scheme, host, port;
    std::optional<std::pair<std::string, std::string>> creds;  // user, password sent
    std::vector<std::string> lines;
};

TEST(BuildProxyEndpoint, EndpointsAndLines) {
    // The endpoint carries the user name and password unencoded, while the log line shows the name
    // percent-encoded and xxxxx for the password, even an empty one. So "a:b" is sent as it is but
    // logged as a%3Ab. Credentials written into the host setting are decoded (u%40x becomes u@x)
    // and used although the credentials switch is off; with the switch on and a user name set, v
    // and new replace u and old. Without a user name, the password setting is dropped too.
    const std::vector<Case> cases = {
        {"plain http proxy",
         config("http", "proxy.local", "3128"),
         "http",
         "proxy.local",
         "3128",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: http://proxy.local:3128"}},
        {"upper-case scheme selects https",
         config("HTTPS", "proxy.local", "443"),
         "https",
         "proxy.local",
         "443",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: https://proxy.local:443"}},
        {"socks5 keeps the same line",
         config("socks5", "127.0.0.1", "1080"),
         "socks5",
         "127.0.0.1",
         "1080",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: socks5://127.0.0.1:1080"}},
        {"any other scheme passes",
         config("proxy", "p", "8080"),
         "proxy",
         "p",
         "8080",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: proxy://p:8080"}},
        {"credentials attached, user name encoded, password hidden",
         config("http", "p", "3128", true, "a:b@c%d \xC3\xA9/", "s3cret:@%"),
         "http",
         "p",
         "3128",
         std::pair<std::string, std::string>("a:b@c%d \xC3\xA9/", "s3cret:@%"),
         {kEnabled, "Using HTTP proxy: http://a%3Ab%40c%25d%20%C3%A9%2F:xxxxx@p:3128"}},
        {"characters user information keeps",
         config("http", "p", "3128", true, "Az09-_.~$&+,;=!*", ""),
         "http",
         "p",
         "3128",
         std::pair<std::string, std::string>("Az09-_.~$&+,;=!*", ""),
         {kEnabled, "Using HTTP proxy: http://Az09-_.~$&+,;=%21%2A:xxxxx@p:3128"}},
        {"enabled without user name",
         config("http", "p", "3128", true, "", "s3cret"),
         "http",
         "p",
         "3128",
         std::nullopt,
         {kNoUser, "Using HTTP proxy: http://p:3128"}},
        {"disabled although user and password are set",
         config("http", "p", "3128", false, "u", "s3cret"),
         "http",
         "p",
         "3128",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: http://p:3128"}},
        {"IPv6 literal in brackets",
         config("http", "[::1]", "3128"),
         "http",
         "::1",
         "3128",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: http://[::1]:3128"}},
        {"IPv6 literal without brackets",
         config("http", "::1", "3128"),
         "http",
         "::1",
         "3128",
         std::nullopt,
         {kDisabled, "Using HTTP proxy: http://::1:3128"}},
        {"user information inside the host setting",
         config("http", "u%40x:s3cret@p", "3128"),
         "http",
         "p",
         "3128",
         std::pair<std::string, std::string>("u@x", "s3cret"),
         {kDisabled, "Using HTTP proxy: http://u%40x:xxxxx@p:3128"}},
        {"credential settings win over the host's",
         config("http", "u:old@p", "3128", true, "v", "new"),
         "http",
         "p",
         "3128",
         std::pair<std::string, std::string>("v", "new"),
         {kEnabled, "Using HTTP proxy: http://v:xxxxx@p:3128"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as an error, so a lambda that never assigned it would fail the next check with
        // "not run".
        pf::core::Result<pf::http::client::ProxyEndpoint> ep = pf::core::Error("not run");
        auto lines = loggedLines([&] { ep = makeProxyEndpoint(c.cfg); });
        ASSERT_TRUE(ep) << ep.error().message();
        EXPECT_EQ(ep->scheme, c.scheme);
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        // Stops on a mismatch, so that the credentials are read below only when both sides have
        // them.
        ASSERT_EQ(ep->credentials.has_value(), c.creds.has_value());
        if (c.creds) {
            EXPECT_EQ(ep->credentials->username, c.creds->first);
            EXPECT_EQ(ep->credentials->password, c.creds->second);
        }
        EXPECT_EQ(lines, c.lines);
        // Searches for the password text itself, apart from the exact comparison above, so a wrong
        // expected line could not let it through.
        for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    }
}

// A URL that cannot be used must give an error and leave the log empty, without even the
// credentials line that comes first on success.
TEST(BuildProxyEndpoint, UnusableUrlsFailWithoutLogging) {
    struct Bad {
        ProxyConfig cfg;
        std::string cause;  // `parse "<text>": <reason>`
    };
    // The checked text is scheme, "://", host, ":" and port joined together, so a bad setting
    // affects what follows it: host p/x with port 80 leaves "/x:80" after the host, and u@ leaves
    // no host at all. A second colon is blamed on the port for port 80:81, but on the host name
    // for host a:b.
    const std::vector<Bad> cases = {
        {config("http", "proxy.local", "80a"), R"(parse "http://proxy.local:80a": invalid port ":80a" after host)"},
        {config("http", "p", "80:81"), R"(parse "http://p:80:81": invalid port ":80:81" after host)"},
        {config("http", "p", " 80"), R"(parse "http://p: 80": invalid port ": 80" after host)"},
        {config("http", "proxy local", "80"), R"(parse "http://proxy local:80": invalid character " " in host name)"},
        {config("http", "[::1", "80"), R"(parse "http://[::1:80": missing ']' in host)"},
        {config("http", "[zz]", "80"), R"(parse "http://[zz]:80": invalid IPv6 address "zz" in host)"},
        {config("http", "a:b", "80"), R"(parse "http://a:b:80": invalid character ":" in host name)"},
        {config("http", "p/x", "80"), R"(parse "http://p/x:80": unexpected "/x:80" after host)"},
        {config("http", "p#x", "80"), R"(parse "http://p#x:80": unexpected "#x:80" after host)"},
        {config("http", "u@", "80"), R"(parse "http://u@:80": missing host)"},
        {config("a/b", "p", "80"), R"(parse "a/b://p:80": missing protocol scheme)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        pf::core::Result<pf::http::client::ProxyEndpoint> ep = pf::core::Error("not run");
        auto lines = loggedLines([&] { ep = makeProxyEndpoint(c.cfg); });
        ASSERT_FALSE(ep);
        // Rules out the initial "not run" error as well, which would pass the check above.
        EXPECT_EQ(ep.error().message(), "failed to parse proxy URL: " + c.cause);
        // The reason is also kept as the single cause, without the prefix, so callers can get at
        // it separately.
        ASSERT_EQ(ep.error().causes().size(), 1u);
        EXPECT_EQ(ep.error().causes()[0].message(), c.cause);
        EXPECT_TRUE(lines.empty());
    }

    // Control characters, and schemes the URL grammar refuses, fail by the parser's rules.
    for (const auto& cfg : {config("http", "p\nx", "80"), config("http", "p", "80\x7F"), config("ht tp", "p", "80")}) {
        // These inputs are a newline in the host, a DEL character after the port and a space in
        // the scheme.
        pf::core::Result<pf::http::client::ProxyEndpoint> ep = pf::core::Error("not run");
        auto lines = loggedLines([&] { ep = makeProxyEndpoint(cfg); });
        ASSERT_FALSE(ep);
        // Only the start is compared, because the reason that follows is worded by the parser. The
        // prefix still tells a real parse failure from "not run".
        EXPECT_TRUE(ep.error().message().starts_with("failed to parse proxy URL: parse \"")) << ep.error().message();
        EXPECT_TRUE(lines.empty());
    }
}

}  // namespace
