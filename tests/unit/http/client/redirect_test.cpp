#include "http/client/redirect.hpp"
#include "http/client/call_error.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

using namespace pf::http;
using namespace pf::http::client;

namespace {

boost::urls::url urlOf(std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

}  // namespace

TEST(Redirect, MethodOfTheNextRequest) {
    struct Case {
        int status;
        const char* method;
        bool reproducible;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {301, "GET", false, "GET"},       {302, "HEAD", false, "HEAD"},      {303, "POST", false, "GET"},
        {307, "PUT", true, "PUT"},        {308, "GET", false, std::nullopt}, {300, "GET", true, std::nullopt},
        {304, "GET", true, std::nullopt}, {200, "GET", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(redirectMethod(c.status, c.method, c.reproducible), c.next) << c.status;
}

TEST(Redirect, LocationIsResolvedAgainstTheCurrentUrl) {
    const auto base = urlOf("https://u:p@a.test:8443/dir/page?q=1");
    const std::pair<const char*, const char*> cases[] = {
        {"/root", "https://u:p@a.test:8443/root"},
        {"other", "https://u:p@a.test:8443/dir/other"},
        {"?z", "https://u:p@a.test:8443/dir/page?z"},
        {"//b.test/x", "https://b.test/x"},
        {"HTTP://C.test/y#frag", "http://C.test/y#frag"},
        {"/with space/é", "https://u:p@a.test:8443/with%20space/%C3%A9"},
        {"/q?a[]=1 2", "https://u:p@a.test:8443/q?a%5B%5D=1%202"},
    };
    for (const auto& [location, expected] : cases) {
        auto r = resolveLocation(base, location);
        ASSERT_TRUE(r) << location << ": " << r.error().message();
        EXPECT_EQ(r->buffer(), expected) << location;
    }
}

TEST(Redirect, LocationThatDoesNotParse) {
    const auto base = urlOf("http://a.test/");
    EXPECT_EQ(resolveLocation(base, "http://[::1").error().message(),
              R"(failed to parse Location header "http://[::1": parse "http://[::1": missing ']' in host)");
    EXPECT_EQ(resolveLocation(base, "/%zz").error().message(),
              R"(failed to parse Location header "/%zz": parse "/%zz": invalid URL escape "%zz")");
    EXPECT_EQ(resolveLocation(base, "http://h:8x/").error().message(),
              R"(failed to parse Location header "http://h:8x/": parse "http://h:8x/": invalid port ":8x" after host)");
}

// A password in a Location that cannot be followed shows as "xxxxx", also where the
// parser's own reason would quote part of it.
TEST(Redirect, LocationThatDoesNotParseHidesItsPassword) {
    const auto base = urlOf("http://a.test/");
    struct Case {
        const char* location;
        const char* message;
    };
    const Case cases[] = {
        {"http://user:secret@h:8x/",
         R"(failed to parse Location header "http://user:xxxxx@h:8x/": parse "http://user:xxxxx@h:8x/": )"
         R"(invalid port ":8x" after host)"},
        {"http://user:se/cret@h/p",
         R"(failed to parse Location header "http://user:xxxxx@h/p": parse "http://user:xxxxx@h/p": invalid userinfo)"},
        {"http://user:sec ret@h/",
         R"(failed to parse Location header "http://user:xxxxx@h/": parse "http://user:xxxxx@h/": invalid userinfo)"},
        {"//user:se?cret@h/%zz", R"(failed to parse Location header "//user:xxxxx@h/%zz": parse "//user:xxxxx@h/%zz": )"
                                 R"(invalid URL escape "%zz")"},
        {"HTTP://user:se#cret@[::1/",
         R"(failed to parse Location header "HTTP://user:xxxxx@[::1/": parse "HTTP://user:xxxxx@[::1/": )"
         R"(missing ']' in host)"},
        {"http://user:sec@ret@h:8x/",
         R"(failed to parse Location header "http://user:xxxxx@h:8x/": parse "http://user:xxxxx@h:8x/": )"
         R"(invalid port ":8x" after host)"},
    };
    for (const auto& c : cases) {
        auto r = resolveLocation(base, c.location);
        ASSERT_FALSE(r) << c.location;
        EXPECT_EQ(r.error().message(), c.message) << c.location;
    }
}

TEST(Redirect, DomainOrSubdomain) {
    EXPECT_TRUE(isDomainOrSubdomain("example.com", "example.com"));
    EXPECT_TRUE(isDomainOrSubdomain("www.example.com", "example.com"));
    EXPECT_FALSE(isDomainOrSubdomain("badexample.com", "example.com"));
    EXPECT_FALSE(isDomainOrSubdomain("example.com", "www.example.com"));
    EXPECT_FALSE(isDomainOrSubdomain("::1%.example.com", "example.com"));
    EXPECT_TRUE(isDomainOrSubdomain("10.0.0.1", "10.0.0.1"));
}

TEST(Redirect, HeadersOfTheNextRequest) {
    Headers first;
    first.add("Cookie", "c=1");
    first.add("authorization", "Basic x");
    first.add("X-Other", "o");

    Headers same = redirectHeaders(first, false, urlOf("http://u:p@a.test/1"), urlOf("http://a.test/2"));
    EXPECT_EQ(*same.get("Cookie"), "c=1");
    EXPECT_EQ(*same.get("Referer"), "http://a.test/1");

    Headers other = redirectHeaders(first, true, urlOf("https://a.test/1"), urlOf("http://b.test/2"));
    EXPECT_FALSE(other.get("Cookie"));
    EXPECT_FALSE(other.get("Authorization"));
    EXPECT_EQ(*other.get("X-Other"), "o");
    EXPECT_FALSE(other.get("Referer"));  // https to http

    first.add("Referer", "https://origin.test/");
    Headers kept = redirectHeaders(first, true, urlOf("https://a.test/1"), urlOf("http://b.test/2"));
    EXPECT_EQ(kept.values("Referer"), std::vector<std::string_view>{"https://origin.test/"});
}

TEST(CallError, TextOfAFailedCall) {
    pf::core::Error cause("dial tcp 127.0.0.1:1: connect: connection refused");
    auto e = callError(callOperation("HEAD"), callUrlText(urlOf("http://u:secret@h/x")), cause);
    EXPECT_EQ(e.message(), R"(Head "http://u:xxxxx@h/x": dial tcp 127.0.0.1:1: connect: connection refused)");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(callOperation("get"), "get");
    EXPECT_EQ(callOperation(""), "Get");
}
