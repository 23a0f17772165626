/*
 * Checks, in table form, how a request's target leads to a handler: splitTarget() takes the target
 * apart, cleanPath() normalises a path, and Routes picks a handler or redirects to the clean form.
 * The first three tests call these steps singly, so select() gets its paths straight from the
 * table; the last sends a whole request through serve() and reads the reply bytes.
 */
#include "http/server/route_table.hpp"
#include "http/server/target.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace pf::http::server;

TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Traced: in /a/../../b/ the first .. removes a, the second finds the root and is dropped, b
    // is added and the closing slash kept, giving /b/. A final dot leaves no slash behind: /a/.
    // gives /a. Encoded dots stay as they are, because the path is not decoded here.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"a", "/a"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/./", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/../../b/", "/b/"},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/%2e%2e/x", "/%2e%2e/x"},
        {"/a/", "/a/"},
        {"/.a", "/.a"},
        {"/a/...", "/a/..."},
        {"/a//", "/a/"},
        {"/a/../", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
        // isCleanPath() has to be true exactly where cleaning changes nothing. The view makes this
        // a comparison of text; two plain pointers would be compared by address.
        EXPECT_EQ(isCleanPath(c.in), std::string_view(c.in) == c.out) << c.in;
    }
}

TEST(SplitTarget, FormsHostsPathsAndQueries) {
    struct Case {
        const char* target;
        bool connect;
        bool ok;
        RequestTarget::Form form;
        const char* host;
        const char* path;
        const char* query;
        bool hasQuery;
    };
    using F = RequestTarget::Form;
    // The same text can be good or bad by method: example.com:443 is an authority for CONNECT and
    // an error otherwise. Escapes are checked in the path but not in the query, a user and
    // password before the host are cut, and hasQuery tells an empty query, as in /a?, from none.
    const Case cases[] = {
        {"/a/b?x=1", false, true, F::Origin, "", "/a/b", "x=1", true},
        {"/a?", false, true, F::Origin, "", "/a", "", true},
        {"*", false, true, F::Asterisk, "", "", "", false},
        {"http://h:81/p?q", false, true, F::Absolute, "h:81", "/p", "q", true},
        {"HTTPS://h", false, true, F::Absolute, "h", "", "", false},
        {"http://h?x", false, true, F::Absolute, "h", "", "x", true},
        {"http://u:p@h/x", false, true, F::Absolute, "h", "/x", "", false},
        {"example.com:443", true, true, F::Authority, "example.com:443", "", "", false},
        {"/tunnel", true, true, F::Origin, "", "/tunnel", "", false},
        {"/a%41", false, true, F::Origin, "", "/a%41", "", false},
        {"/a%zz", false, false, F::Origin, "", "", "", false},
        {"/a%4", false, false, F::Origin, "", "", "", false},
        {"/ok?bad=%zz", false, true, F::Origin, "", "/ok", "bad=%zz", true},
        {"example.com:443", false, false, F::Origin, "", "", "", false},
        {"1http://h/", false, false, F::Origin, "", "", "", false},
        {"http:/x", false, false, F::Origin, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto t = splitTarget(c.target, c.connect);
        ASSERT_EQ(t.has_value(), c.ok) << c.target;
        if (!t) continue;
        EXPECT_EQ(t->form, c.form) << c.target;
        EXPECT_EQ(t->host, c.host) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->query, c.query) << c.target;
        EXPECT_EQ(t->hasQuery, c.hasQuery) << c.target;
    }
}

TEST(Routes, ExactPathMatchesSegmentBySegmentAfterDecoding) {
    int chosen = 0;
    auto mark = [&](int n) -> Handler {
        return [&chosen, n](ResponseWriter&, Request&) -> boost::asio::awaitable<void> {
            chosen = n;
            co_return;
        };
    };
    Routes routes;
    routes.handle("/internal/api/proxy-forwarder/v1/health", mark(1));
    routes.handleOther(mark(2));
    struct Case {
        const char* path;
        int handler;
    };
    // Splitting comes before decoding: %2F becomes a slash inside one segment and so does not
    // match, while %68 and %2D turn into h and a hyphen and do. Case counts, and so does a
    // trailing slash.
    const Case cases[] = {
        {"/internal/api/proxy-forwarder/v1/health", 1},
        {"/internal/api/proxy-forwarder/v1/%68ealth", 1},
        {"/internal/api/proxy%2Dforwarder/v1/health", 1},
        {"/internal/api/proxy-forwarder/v1/health/", 2},
        {"/internal/api/proxy-forwarder/v1/Health", 2},
        {"/internal/api%2Fproxy-forwarder/v1/health", 2},
        {"/internal/api/proxy-forwarder/v1", 2},
        {"/internal/api/proxy-forwarder/v1/health/x", 2},
        {"/", 2},
    };
    Request req;
    test::FakeSink sink;
    std::string head, out;
    for (const auto& c : cases) {
        // Cleared so that a handler that does not run cannot pass on the previous row's number.
        chosen = 0;
        ResponseWriter w(sink, {}, head, out);
        test::runToEnd([&] { return routes.select(c.path)(w, req); });
        EXPECT_EQ(chosen, c.handler) << c.path;
    }
}

// The redirect to the clean path names a path on this host: a backslash, which a browser
// reads as "/", goes out as "%5C" in the Location and the link; every other byte as before.
TEST(Routes, RedirectToTheCleanPathStaysOnThisHost) {
    Routes routes;
    routes.handleOther([](ResponseWriter&, Request&) -> boost::asio::awaitable<void> {
        ADD_FAILURE() << "an unclean path reached a handler";
        co_return;
    });
    struct Case {
        const char* target;
        const char* location;
        const char* href;
    };
    const Case cases[] = {
        {"/./\\evil.com", "/%5Cevil.com", "/%5Cevil.com"},
        {"//\\evil.com/x", "/%5Cevil.com/x", "/%5Cevil.com/x"},
        {"/a/../\\\\evil.com", "/%5C%5Cevil.com", "/%5C%5Cevil.com"},
        {"/./a\\b?q=\\", "/a%5Cb?q=%5C", "/a%5Cb?q=%5C"},
        {"/./%5Cevil.com", "/%5Cevil.com", "/%5Cevil.com"},
        {"/a//b?x=<&y", "/a/b?x=<&y", "/a/b?x=&lt;&amp;y"},
        {"/./caf\xc3\xa9", "/caf%C3%A9", "/caf\xc3\xa9"},
        {"http://h", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request req;
        req.method = "GET";
        req.target = c.target;
        test::FakeSink sink;
        std::string head, out;
        ResponseWriter w(sink, {}, head, out);
        test::runToEnd([&]() -> boost::asio::awaitable<void> {
            co_await routes.serve(w, req);
            auto finished = co_await w.finish();
            EXPECT_TRUE(finished);
        });
        EXPECT_TRUE(sink.bytes.starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
        EXPECT_NE(sink.bytes.find("\r\nLocation: " + std::string(c.location) + "\r\n"), std::string::npos);
        EXPECT_TRUE(sink.bytes.ends_with("\r\n\r\n<a href=\"" + std::string(c.href) + "\">Moved Permanently</a>.\n\n"));
        EXPECT_EQ(sink.bytes.find('\\'), std::string::npos);
    }
}
