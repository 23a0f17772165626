#include "http/headers.hpp"

#include <gtest/gtest.h>

using namespace pf::http;

TEST(CanonicalHeaderKey, Table) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"},
        {"x-forwarded-for", "X-Forwarded-For"}, {"www-authenticate", "Www-Authenticate"},
        {"te", "Te"}, {"a--b", "A--B"}, {"x_y", "X_y"},
        {"bad key", "bad key"}, {"caf\xc3\xa9", "caf\xc3\xa9"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Headers, KeepsValuesInOrderAndMatchesNamesWithoutCase) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("Content-Type", "text/plain");
    h.add("set-cookie", "b=2");
    ASSERT_NE(h.get("SET-COOKIE"), nullptr);
    EXPECT_EQ(*h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    auto sorted = h.sorted();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0]->name, "Content-Type");
    EXPECT_EQ(sorted[1]->value, "a=1");
    EXPECT_EQ(sorted[2]->value, "b=2");
    h.set("set-cookie", "c=3");
    EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"c=3"}));
    h.remove("content-type");
    EXPECT_FALSE(h.has("Content-Type"));
}
