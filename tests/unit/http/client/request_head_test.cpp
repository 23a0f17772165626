#include "http/client/request_head.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

using namespace pf::http;
using namespace pf::http::client;

namespace {

boost::urls::url urlOf(std::string_view s) { return boost::urls::url(*boost::urls::parse_uri(s)); }

Headers headersOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (const auto& [n, v] : fields) h.add(n, v);
    return h;
}

}  // namespace

TEST(RequestHead, LayoutOfTheHead) {
    struct Case {
        const char* url;
        Headers headers;
        HeadOptions options;
        std::string head;
    };
    HeadOptions proxied;
    proxied.absoluteForm = true;
    proxied.acceptGzip = true;
    proxied.proxyAuthorization = "Basic dTpw";
    HeadOptions chunked;
    chunked.chunked = true;
    // The query as the caller received it goes out in place of the URL's escaped one.
    HeadOptions asReceived;
    asReceived.query = "p=100%&q=|^{}\xc3\xa9";
    HeadOptions proxiedAsReceived = proxied;
    proxiedAsReceived.query = "d=50%off";
    const Case cases[] = {
        {"http://h/x?p=100%25&q=%7C%5E%7B%7D%C3%A9",
         {},
         asReceived,
         "GET /x?p=100%&q=|^{}\xc3\xa9 HTTP/1.1\r\nHost: h\r\nUser-Agent: proxy-forwarder/1.0\r\n\r\n"},
        {"http://h:81?d=50%25off",
         {},
         proxiedAsReceived,
         "GET http://h:81/?d=50%off HTTP/1.1\r\nHost: h:81\r\nUser-Agent: proxy-forwarder/1.0\r\n"
         "Accept-Encoding: gzip\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
        {"http://h:/p", {}, {}, "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: proxy-forwarder/1.0\r\n\r\n"},
        {"http://h?x=1", {}, {}, "GET /?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: proxy-forwarder/1.0\r\n\r\n"},
        {"https://[::1]:8443",
         headersOf({{"user-agent", "  ua/1 "}}),
         {},
         "GET / HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: ua/1\r\n\r\n"},
        {"http://h/", headersOf({{"User-Agent", ""}, {"b-field", "2"}, {"A-Field", "1"}, {"b-field", "3"}}), chunked,
         "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nA-Field: 1\r\nB-Field: 2\r\nB-Field: 3\r\n\r\n"},
        {"http://h:81/x?y", headersOf({{"Proxy-Authorization", "caller"}, {"Accept", "*/*"}}), proxied,
         "GET http://h:81/x?y HTTP/1.1\r\nHost: h:81\r\nUser-Agent: proxy-forwarder/1.0\r\nAccept: */*\r\n"
         "Proxy-Authorization: caller\r\nAccept-Encoding: gzip\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildRequestHead("GET", urlOf(c.url), c.headers, c.options), c.head) << c.url;
}

TEST(RequestHead, FieldsTheCallerCannotSet) {
    Headers h = headersOf(
        {{"Host", "evil"}, {"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}, {"trailer", "X"}, {"X-Kept", "k"}});
    EXPECT_EQ(buildRequestHead("HEAD", urlOf("http://h/"), h, {}),
              "HEAD / HTTP/1.1\r\nHost: h\r\nUser-Agent: proxy-forwarder/1.0\r\nX-Kept: k\r\n\r\n");
}

TEST(RequestHead, RequestsThatCannotBeWritten) {
    struct Case {
        const char* method;
        Headers headers;
        const char* error;  // empty: valid
    };
    const Case cases[] = {
        {"GET", headersOf({{"X", "a\tb"}}), ""},
        {"GE T", {}, "invalid method \"GE T\""},
        {"", {}, "invalid method \"\""},
        {"GET", headersOf({{"Bad Name", "v"}}), "invalid header field name \"Bad Name\""},
        {"GET", headersOf({{"X-Split", "a\r\nInjected: 1"}}), "invalid header field value for \"X-Split\""},
    };
    for (const auto& c : cases) {
        auto st = validateRequest(c.method, c.headers);
        EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.method;
    }
}

// A query taken as received must not end the request line or the query early.
TEST(RequestHead, QueryBytesARequestLineCannotCarry) {
    EXPECT_TRUE(validateQuery("p=100%&q=|^{}<>\"`\\\xc3\xa9"));
    using namespace std::string_view_literals;
    for (std::string_view bad : {"a b"sv, "a\tb"sv, "a\rb"sv, "a\nb"sv, "a\0b"sv, "a\x7f"sv, "a#b"sv})
        EXPECT_FALSE(validateQuery(bad)) << bad;
}

TEST(RequestHead, WhenTheClientAsksForGzip) {
    EXPECT_TRUE(wantsGzip("GET", {}));
    EXPECT_TRUE(wantsGzip("GET", headersOf({{"Accept-Encoding", ""}})));
    EXPECT_FALSE(wantsGzip("GET", headersOf({{"accept-encoding", "br"}})));
    EXPECT_FALSE(wantsGzip("GET", headersOf({{"Range", "bytes=0-1"}})));
    EXPECT_FALSE(wantsGzip("HEAD", {}));
}

TEST(RequestHead, ConnectionClose) {
    EXPECT_TRUE(wantsClose(headersOf({{"Connection", "close"}})));
    EXPECT_TRUE(wantsClose(headersOf({{"connection", "Upgrade, CLOSE"}})));
    EXPECT_FALSE(wantsClose(headersOf({{"Connection", "closed"}})));
    EXPECT_FALSE(wantsClose(headersOf({{"Connection", "keep-alive"}, {"Connection", "close"}})));
    EXPECT_FALSE(wantsClose({}));
}
