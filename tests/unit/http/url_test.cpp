#include "http/url.hpp"
#include "http/net_text.hpp"

#include <gtest/gtest.h>

using pf::http::parseRequestTarget;
using pf::http::parseUrl;

TEST(ParseUrl, KeepsTheUrlAsWritten) {
    struct Case {
        const char* in;
        const char* text;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https://example.com/a/b?x=1", "https://example.com/a/b?x=1", "example.com", "/a/b"},
        {"HTTPS://Example.com:8443/", "https://Example.com:8443/", "Example.com:8443", "/"},
        {"http://h/a%2Fb%7e?q=%zz", "http://h/a%2Fb%7e?q=%zz", "h", "/a/b~"},
        {"http://h/a!b'c", "http://h/a!b'c", "h", "/a!b'c"},
        {"http://h/a?", "http://h/a?", "h", "/a"},
        {"http://[::1]:80/p", "http://[::1]:80/p", "[::1]:80", "/p"},
        {"https:///p", "https:///p", "", "/p"},
        {"https://h:/p", "https://h:/p", "h:", "/p"},
        {"ftp://h/p", "ftp://h/p", "h", "/p"},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().message();
        EXPECT_EQ(u->text(), c.text);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->path, c.path);
    }
}

TEST(ParseUrl, ErrorsNameTheUrlAndTheReason) {
    struct Case {
        std::string in;
        const char* message;
    };
    const Case cases[] = {
        {"http, https://example.com/a",
         "parse \"http, https://example.com/a\": first path segment in URL cannot contain colon"},
        {"https://h:80a/x", "parse \"https://h:80a/x\": invalid port \":80a\" after host"},
        {"socks5://proxy:1080x", "parse \"socks5://proxy:1080x\": invalid port \":1080x\" after host"},
        {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
        {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
        {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
        {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
        {":foo", "parse \":foo\": missing protocol scheme"},
        {std::string("http://h/\x01"), "parse \"http://h/\\x01\": invalid control character in URL"},
        {"http://a b@h/", "parse \"http://a b@h/\": invalid userinfo"},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.in);
        ASSERT_FALSE(u) << c.in;
        EXPECT_EQ(u.error().message(), c.message);
    }
}

TEST(ParseUrl, HostnameAndPort) {
    auto u = parseUrl("http://[::1]:8080/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->hostname(), "::1");
    EXPECT_EQ(u->port(), "8080");
    auto v = parseUrl("http://example.com/");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->hostname(), "example.com");
    EXPECT_EQ(v->port(), "");
}

TEST(ParseUrl, ConvertsForTheClient) {
    auto u = parseUrl("http://h:81/a%20b?x=\"1\"");
    ASSERT_TRUE(u);
    auto url = u->toUrl();
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->encoded_path(), "/a%20b");
    EXPECT_EQ(url->port(), "81");
    EXPECT_EQ(url->encoded_query(), "x=%221%22");

    // User information holding "@": the host is the one after the last "@", for the client too.
    auto at = parseUrl("http://ass@exae.co:752x@other.test/p");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->host, "other.test");
    auto atUrl = at->toUrl();
    ASSERT_TRUE(atUrl) << atUrl.error().message();
    EXPECT_EQ(atUrl->host(), "other.test");
    EXPECT_EQ(atUrl->user(), "ass@exae.co");

    // A host the client would read as another one is refused.
    auto prefix = parseUrl("https://10.0.0.1x:8080/p");
    ASSERT_TRUE(prefix);
    EXPECT_FALSE(prefix->toUrl());
    // An escaped "%" in the host is decoded once, not twice.
    auto percent = parseUrl("http://a%2500.test/p");
    ASSERT_TRUE(percent);
    auto percentUrl = percent->toUrl();
    ASSERT_TRUE(percentUrl) << percentUrl.error().message();
    EXPECT_EQ(percentUrl->host(), "a%00.test");
}

// A query is taken as written: a "%" that starts no escape and bytes a strict parser
// refuses do not fail the conversion; the client's URL holds them escaped, the host and
// path unchanged.
TEST(ParseUrl, ConvertsAnyQueryForTheClient) {
    struct Case {
        const char* in;
        const char* query;  // the client URL's encoded query
    };
    const Case cases[] = {
        {"https://h/x?p=100%", "p=100%25"},
        {"https://h/x?d=50%off", "d=50%25off"},
        {"https://h/x?u=%u00e9", "u=%25u00e9"},
        {"https://h/x?a=b%2", "a=b%252"},
        {"https://h/x?%", "%25"},
        {"https://h/x?a=%41%%42", "a=%41%25%42"},
        {"https://h/x?q=|^{}<>\"`\\", "q=%7C%5E%7B%7D%3C%3E%22%60%5C"},
        {"https://h/x?q=caf\xc3\xa9", "q=caf%C3%A9"},
        {"https://h/x?@evil.test:1/", "@evil.test:1/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parseUrl(c.in);
        ASSERT_TRUE(u) << u.error().message();
        auto url = u->toUrl();
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(url->encoded_query(), c.query);
        EXPECT_EQ(url->encoded_host_and_port(), "h");
        EXPECT_EQ(url->encoded_path(), "/x");
    }
}

// How a URL as received is shown: the parser's password masked when the text parses; for
// one that does not, the text between "scheme://user:" and the last "@" before the path.
TEST(RedactedUrlText, MasksThePasswordAndKeepsTheRest) {
    struct Case {
        const char* in;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:secret@h/p?q=1#f", "http://user:xxxxx@h/p?q=1#f"},
        {"HTTPS://user:secret@h:8443/a%2Fb", "HTTPS://user:xxxxx@h:8443/a%2Fb"},
        {"//user:secret@h/p", "//user:xxxxx@h/p"},
        {"http://user:@h/", "http://user:xxxxx@h/"},
        {"http://a@b:secret@h/", "http://a@b:xxxxx@h/"},  // the user information ends at the last "@"
        {"http://user@h/", "http://user@h/"},
        {"http://h:8080/p@q", "http://h:8080/p@q"},
        {"http://h/p?u=user:secret@x", "http://h/p?u=user:secret@x"},
        {"/relative:x@y", "/relative:x@y"},
        {"mailto:user:secret@h", "mailto:user:secret@h"},
        // Texts that do not parse.
        {"http://user:secret@h:8x/", "http://user:xxxxx@h:8x/"},
        {"http://user:se/cret@h/p", "http://user:xxxxx@h/p"},
        {"http://user:se?cr#et@h/p", "http://user:xxxxx@h/p"},
        {"http://user:sec ret@h", "http://user:xxxxx@h"},
        {"http://user:s@c@h:8x/p@q/r", "http://user:xxxxx@h:8x/p@q/r"},
        {"1http://user:secret@h/", "1http://user:xxxxx@h/"},
        {"http://h:8x/p@q", "http://h:xxxxx@q"},  // masks too much rather than too little
        {"http://h:8x/p", "http://h:8x/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::http::redactedUrlText(c.in), c.shown) << c.in;
}

TEST(ParseRequestTarget, OriginAndAbsoluteForms) {
    auto a = parseRequestTarget("/a/b?x=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(), "/a/b?x=1");
    EXPECT_TRUE(a->scheme.empty());
    auto b = parseRequestTarget("http://h/p");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->scheme, "http");
    EXPECT_EQ(b->host, "h");
    EXPECT_FALSE(parseRequestTarget("a/b"));
}

TEST(ParsePort, Table) {
    struct Case {
        std::string_view in;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"80", 80},
        {"0", 0},
        {"65535", 65535},
        {"00080", 80},
        {"0000000000080", 80},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+80", std::nullopt},
        {"-1", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8o", std::nullopt},
        {"http", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::http::parsePort(c.in), c.port) << c.in;
}

// The client's pool keys take a host as a name or bare address (a name may hold a '[' that
// came escaped in the URL), the proxy handshakes also take a bracketed literal: only a
// host that starts with '[' and holds a colon is written differently by the two.
TEST(JoinHostPort, Table) {
    using pf::http::HostForm;
    using pf::http::joinHostPort;
    struct Case {
        std::string_view host;
        const char* bare;
        const char* maybeBracketed;
    };
    const Case cases[] = {
        {"example.com", "example.com:443", "example.com:443"},
        {"127.0.0.1", "127.0.0.1:443", "127.0.0.1:443"},
        {"::1", "[::1]:443", "[::1]:443"},
        {"fe80::1%eth0", "[fe80::1%eth0]:443", "[fe80::1%eth0]:443"},
        {"", ":443", ":443"},
        {"[::1]", "[[::1]]:443", "[::1]:443"},
        {"[a:b", "[[a:b]:443", "[a:b:443"},
        {"[name]", "[name]:443", "[name]:443"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joinHostPort(c.host, 443), c.bare) << c.host;
        EXPECT_EQ(joinHostPort(c.host, 443, HostForm::MaybeBracketed), c.maybeBracketed) << c.host;
    }
}
