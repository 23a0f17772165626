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
            EXPECT_EQ(byTarget->buffer(), byText->buffer());
        else
            EXPECT_EQ(byTarget.error().message(), byText.error().message());
    }
}
