#include "http/client/request_url.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include <optional>
#include <string>

using pf::http::client::RequestUrl;

namespace {

RequestUrl parsedUrl(std::string_view s) { return RequestUrl(*boost::urls::parse_uri(s)); }

}  // namespace

// Parts taken as they stand must read exactly as the parser reads their joined text; any
// part the parser could read otherwise is left to it.
TEST(RequestUrl, PlainPartsReadAsTheParserReadsThem) {
    struct Case {
        const char* scheme;
        const char* host;
        const char* path;
        std::optional<const char*> query;
        bool plain;
    };
    const Case cases[] = {
        {"http", "127.0.0.1:8080", "/bytes/100", std::nullopt, true},
        {"https", "Example.COM", "/a/b", "x=1&y=%41", true},
        {"http", "h:", "/p", std::nullopt, true},                 // empty port
        {"http", "h", "", "q", true},                             // no path, a query
        {"http", "h", "", std::nullopt, true},                    // neither
        {"http", "h", "/p", "", true},                            // a "?" alone
        {"http", "h", "/a:b@c/;x=$&'()*+,~", "/?:@!", true},      // every byte a path or query keeps
        {"http", "a-b.c-d.example", "/%2F", std::nullopt, true},  // an escape
        {"http", "255.255.255.255:65535", "/", std::nullopt, true},
        {"HTTP", "h", "/p", std::nullopt, false},               // the parser folds the scheme
        {"ftp", "h", "/p", std::nullopt, false},                // not a scheme the client speaks
        {"http", "10.0.0.1x:8080", "/p", std::nullopt, false},  // begins like an IPv4 address
        {"http", "256.0.0.1", "/p", std::nullopt, false},       // ... and is none
        {"http", "01.2.3.4", "/p", std::nullopt, false},        // leading zero
        {"http", "1host", "/p", std::nullopt, false},
        {"http", "[::1]:80", "/p", std::nullopt, false},  // IPv6 literal
        {"http", "h_x", "/p", std::nullopt, false},
        {"http", "h:80a", "/p", std::nullopt, false},
        {"http", "h:123456", "/p", std::nullopt, false},  // a port the parser judges
        {"http", "", "/p", std::nullopt, false},
        {"http", "h", "p", std::nullopt, false},      // a path not from "/"
        {"http", "h", "/a%zz", std::nullopt, false},  // "%" starting no escape
        {"http", "h", "/a[b]", std::nullopt, false},
        {"http", "h", "/p", "a#b", false},
        {"http", "h", "/p", "a b", false},
    };
    for (const auto& c : cases) {
        const std::string joined =
            std::string(c.scheme) + "://" + c.host + c.path + (c.query ? "?" : "") + (c.query ? *c.query : "");
        SCOPED_TRACE(joined);
        auto plain = RequestUrl::fromPlainParts(c.scheme, c.host, c.path,
                                                c.query ? std::optional<std::string_view>(*c.query) : std::nullopt);
        ASSERT_EQ(plain.has_value(), c.plain);
        if (!plain) continue;
        EXPECT_EQ(plain->text(), joined);
        EXPECT_EQ(*plain, parsedUrl(joined));
    }
}

TEST(RequestUrl, PartsOfAParsedUrl) {
    const RequestUrl u = parsedUrl("HTTPS://user:pw@[::1]:8443/a%20b?q=1#frag");
    EXPECT_EQ(u.text(), "https://user:pw@[::1]:8443/a%20b?q=1#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.hostAndPort(), "[::1]:8443");
    EXPECT_EQ(u.hostAddress(), "::1");
    EXPECT_TRUE(u.hasPort());
    EXPECT_EQ(u.port(), "8443");
    EXPECT_EQ(u.path(), "/a%20b");
    EXPECT_EQ(u.target(), "/a%20b?q=1");
    EXPECT_TRUE(u.hasQuery());
    EXPECT_TRUE(u.hasPassword());
    EXPECT_EQ(RequestUrl(u.parsed()), u);

    const RequestUrl bare = parsedUrl("http://h%41st");
    EXPECT_EQ(bare.hostAddress(), "hAst");
    EXPECT_FALSE(bare.hasPort());
    EXPECT_EQ(bare.port(), "");
    EXPECT_EQ(bare.target(), "");
    EXPECT_FALSE(bare.hasQuery());
}
