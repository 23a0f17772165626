#include "forwarding/outbound_url.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

using pf::forwarding::completeTarget;
using pf::forwarding::outboundUrl;

// The URL made from the completed target must be the one parsing its text gives, for
// targets the shortcut takes and for those it leaves to the parser.
TEST(OutboundUrl, FromTheTargetEqualsParsingItsText) {
    struct Case {
        const char* target;
        const char* proto;  // X-Forwarded-Proto, "" for none
        const char* host;   // Host field
    };
    const Case cases[] = {
        {"/small.bin", "http", "127.0.0.1:8080"},
        {"/a/b?x=1&y=%41", "", "example.com"},
        {"/a%2Fb/%7e?q=%zz", "https", "Example.COM:443"},
        {"http://origin.test:81/p?q", "", "ignored.test"},
        {"/p", "HTTP", "h"},                     // scheme folded by the parser
        {"/p", "ftp", "h"},                      // scheme the client refuses later
        {"/p", "a b", "h"},                      // no scheme at all
        {"/p#frag", "http", "h"},                // "#" starts a fragment when the text is parsed
        {"/p?a#b", "http", "h"},                 // ... also inside the query
        {"/p", "http", "h:"},                    // empty port
        {"/p", "http", "h:80a"},                 // invalid port
        {"/p", "http", "[::1]:80"},              // IPv6 literal
        {"/p", "http", "a@b"},                   // user information in the Host field
        {"/p", "http", "h%41"},                  // escape in the host
        {"/caf\xc3\xa9?\xc3\xa9", "http", "h"},  // bytes outside ASCII
        {"*", "http", "h"},                      // not a path from "/"
        {"/p", "http", ""},                      // no host: the request's own
        {"http://u:secret@h/p", "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " | " + c.proto + " | " + c.host);
        auto parsed = pf::http::parseRequestTarget(c.target);
        pf::http::ParsedUrl target;
        if (parsed)
            target = std::move(*parsed);
        else
            target.path = c.target;
        pf::http::Headers fields;
        if (*c.proto) fields.add("X-Forwarded-Proto", c.proto);
        if (*c.host) fields.add("Host", c.host);
        const bool fromHeader = completeTarget(target, fields, "request.host");
        const std::string text = target.text(), shown = target.redactedText();
        const std::string_view scheme = fromHeader ? std::string_view(target.scheme) : std::string_view();
        auto byText = outboundUrl(text, shown, scheme);
        auto byTarget = outboundUrl(target, text, shown, scheme);
        ASSERT_EQ(byTarget.has_value(), byText.has_value());
        if (byText)
            EXPECT_TRUE(byTarget->url == byText->url) << byTarget->url.text() << " | " << byText->url.text();
        else
            EXPECT_EQ(byTarget.error().message(), byText.error().message());
    }
}

// The query goes to the origin as it came in, whatever bytes it holds, and never moves the
// request to another host; only the client's URL holds it escaped.
TEST(OutboundUrl, KeepsTheQueryAsReceived) {
    struct Case {
        const char* target;
        const char* query;  // nullptr: the outbound URL has none
    };
    const Case cases[] = {
        {"/x?p=100%", "p=100%"},
        {"/x?d=50%off", "d=50%off"},
        {"/x?u=%u00e9", "u=%u00e9"},
        {"/x?a=b%2", "a=b%2"},
        {"/x?q=|^{}<>\"`\\", "q=|^{}<>\"`\\"},
        {"/x?q=caf\xc3\xa9&r=\xff", "q=caf\xc3\xa9&r=\xff"},
        {"/x?a=%41%zz", "a=%41%zz"},
        {"/x?@evil.test:1/y", "@evil.test:1/y"},
        {"/x?//evil.test/", "//evil.test/"},
        {"/x?", ""},
        {"/x", nullptr},
        {"/x?a%#b", "a%"},  // the text is parsed afresh: "#" starts a fragment, which stays home
        {"http://origin.test:81/x?p=100%", "p=100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto parsed = pf::http::parseRequestTarget(c.target);
        ASSERT_TRUE(parsed) << parsed.error().message();
        pf::http::ParsedUrl target = std::move(*parsed);
        pf::http::Headers fields;
        fields.add("Host", "h.test:8080");
        const bool fromHeader = completeTarget(target, fields, "request.host");
        const std::string text = target.text();
        auto byText = outboundUrl(text, text, fromHeader ? std::string_view(target.scheme) : std::string_view());
        auto byTarget = outboundUrl(target, text, text, std::string_view());
        for (const auto* url : {&byText, &byTarget}) {
            ASSERT_TRUE(*url) << (*url).error().message();
            const auto& out = **url;
            EXPECT_EQ(out.url.hostAndPort(), target.host);
            EXPECT_EQ(out.url.path(), "/x");
            ASSERT_EQ(out.query.has_value(), c.query != nullptr);
            if (c.query) {
                EXPECT_EQ(*out.query, c.query);
            }
        }
    }
}
