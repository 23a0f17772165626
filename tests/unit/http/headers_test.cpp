/*
 * Checks header name canonicalisation, the case-blind name comparison and the Headers field store,
 * mostly by setting each result against a plainly written expectation. The name tests compare the
 * library with a byte-by-byte rule or a simple fold over large sets of generated names. The
 * Headers tests change a map and then read it back through the small helpers, which copy its
 * fields in insertion order, in wire order or by name. Where wire order is computed and not
 * listed, the expectation is a stable sort of the inserted fields by name. The last tests cover
 * copies, moves, appends and arguments that point into the map being changed.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace pf::http;

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Copies each name and value into owned strings, so the list stays valid when the map changes
// afterwards.
FieldList inOrder(const Headers& h) {
    FieldList out;
    for (const auto& f : h) out.emplace_back(f.name, f.value);
    return out;
}

// Wire order compares names byte by byte with case counting, so "CONTENT-TYPE" comes before
// "Content-Type"; only lookups ignore case.
FieldList sortedOf(const Headers& h) {
    FieldList out;
    h.forEachSorted([&](const Headers::Field& f) { out.emplace_back(f.name, f.value); });
    return out;
}

std::vector<std::string> valuesOf(const Headers& h, std::string_view name) {
    std::vector<std::string> out;
    for (auto v : h.values(name)) out.emplace_back(v);
    return out;
}

}  // namespace

TEST(CanonicalHeaderKey, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"www-authenticate", "Www-Authenticate"},
        {"te", "Te"},
        {"a--b", "A--B"},
        {"x_y", "X_y"},
        {"bad key", "bad key"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

// The rule written out plainly, byte by byte, against which the fast form is checked.
std::string canonicalByRule(std::string_view name) {
    // Takes an unsigned char so that bytes from 0x80 up lie above 'z' and fail the ranges. A zero
    // byte fails too, since the string_view of the punctuation ends before the literal's
    // terminator.
    auto token = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // One byte outside the token set leaves the whole name as it came, so this check must finish
    // before any letter is changed: "bad key" does not become "Bad Key".
    for (unsigned char c : name)
        if (!token(c)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // Set from the byte just passed, so only a hyphen or the start of the name raises the next
        // letter. In "a--b" the second hyphen keeps the flag set and gives "A--B"; in "x_y" the
        // underscore clears it and gives "X_y".
        upper = c == '-';
    }
    return out;
}

// Every name of up to two bytes, and longer names built from the bytes where the rule
// turns (case, hyphen, letters next to '@' and '[' ...), with a non-token byte early or late.
TEST(CanonicalHeaderKey, MatchesTheRuleOnEveryShortName) {
    // The counters are ints because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        ASSERT_EQ(canonicalHeaderKey(one), canonicalByRule(one)) << a;
        for (int b = 0; b < 256; ++b) {
            // The braces make a string of these two bytes; parentheses would pick the constructor
            // taking a count and a fill character.
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(canonicalHeaderKey(two), canonicalByRule(two)) << a << ' ' << b;
        }
    }
    // Fifteen bytes give 3375 triples, each tried in two names. The triple stands first at the
    // start of the name, then right after "xY-", where a new word begins.
    const std::string alphabet("aAzZ-_@[`{0 :\x80\xff");
    for (char a : alphabet)
        for (char b : alphabet)
            for (char c : alphabet)
                for (const std::string& name : {std::string{a, b, c, 'x', 'Y'}, std::string{'x', 'Y', '-', a, b, c}}) {
                    ASSERT_EQ(canonicalHeaderKey(name), canonicalByRule(name)) << name;
                }
}

// A byte pair at each position of names of each length around the eight- and four-byte
// steps of the comparison: equal exactly when the bytes are equal but for ASCII case.
TEST(EqualsIgnoreCase, EachPositionAndByte) {
    // Folds only A to Z. The bytes 0xc1 and 0xe1 differ by 32 just as 'A' and 'a' do, yet must
    // compare as different, and so must pairs such as '@' and '`'.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    // The explicit length carries the string past its zero byte, where construction from a plain C
    // string would stop.
    const std::string interesting("aAzZ@`[{\x00\x80\xc1\xe1\xda\xfa-_ ", 18);
    auto check = [&](std::size_t size, std::size_t at, unsigned char x, unsigned char y) {
        // The filler differs in case at every other position, so those must all match by folding,
        // and the pair at the tested position alone decides the result.
        std::string a(size, 'k'), b(size, 'K');
        a[at] = static_cast<char>(x);
        b[at] = static_cast<char>(y);
        ASSERT_EQ(equalsIgnoreCase(a, b), lower(x) == lower(y)) << size << ' ' << at << ' ' << int(x) << ' ' << int(y);
    };
    // Sizes up to 25 cover three eight-byte steps and one byte more, with the tested byte at every
    // position.
    for (std::size_t size = 1; size <= 25; ++size)
        for (std::size_t at = 0; at < size; ++at)
            for (char x : interesting)
                for (char y : interesting) check(size, at, x, y);
    // All 65536 byte pairs are too many for every size and position, so they run only at chosen
    // spots, such as the last byte of an eight-byte name or byte 9 of 13.
    for (auto [size, at] : {std::pair{1, 0}, {3, 2}, {5, 1}, {7, 6}, {8, 7}, {13, 2}, {13, 9}, {24, 20}})
        for (int x = 0; x < 256; ++x)
            for (int y = 0; y < 256; ++y) check(size, at, x, y);
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    // Names of different length are unequal even when one is a prefix of the other or is empty.
    EXPECT_FALSE(equalsIgnoreCase("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equalsIgnoreCase("", "a"));
}

// Each case applies its operations to an empty map, then checks the fields in insertion
// order, in wire order, and what lookups by name (any case) find.
TEST(Headers, OperationsTable) {
    // A Remove uses only the name; its value is left empty in the table.
    struct Op {
        enum Kind { Add, AddCanonical, Set, Remove } kind;
        std::string name, value;
    };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        FieldList fields;
        FieldList sorted;
        std::vector<std::pair<std::string, std::vector<std::string>>> lookups;  // no values: absent
    };
    const std::string longName(200, 'n'), longValue(20000, 'v');
    // The length of 6 keeps the zero byte and all that follows it. The map has to give line breaks
    // and zero bytes back unchanged.
    const std::string oddValue("a\0b\r\nc", 6);
    const Case cases[] = {
        {"empty", {}, {}, {}, {{"X", {}}, {"", {}}}},
        {"several values per name, names without case",
         {{Op::Add, "Set-Cookie", "a=1"}, {Op::Add, "Content-Type", "text/plain"}, {Op::Add, "set-cookie", "b=2"}},
         {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}},
         {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}},
         {{"SET-COOKIE", {"a=1", "b=2"}}, {"content-type", {"text/plain"}}, {"Cookie", {}}, {"Set-Cookie2", {}}}},
        {"equal names keep their order when sorted",
         {{Op::Add, "B", "1"}, {Op::Add, "A", "2"}, {Op::Add, "B", "3"}, {Op::Add, "A", "4"}},
         {{"B", "1"}, {"A", "2"}, {"B", "3"}, {"A", "4"}},
         {{"A", "2"}, {"A", "4"}, {"B", "1"}, {"B", "3"}},
         {{"a", {"2", "4"}}, {"b", {"1", "3"}}}},
        {"set replaces every value and goes last",
         {{Op::Add, "A", "1"}, {Op::Add, "B", "2"}, {Op::Add, "a", "3"}, {Op::Set, "A", "4"}},
         {{"B", "2"}, {"A", "4"}},
         {{"A", "4"}, {"B", "2"}},
         {{"A", {"4"}}, {"B", {"2"}}}},
        {"set of an absent name adds it", {{Op::Set, "X", "1"}}, {{"X", "1"}}, {{"X", "1"}}, {{"x", {"1"}}}},
        {"remove takes every value of the name, wherever it is",
         {{Op::Add, "X", "1"}, {Op::Add, "Y", "2"}, {Op::Add, "x", "3"}, {Op::Add, "Z", "4"}, {Op::Remove, "X", ""}},
         {{"Y", "2"}, {"Z", "4"}},
         {{"Y", "2"}, {"Z", "4"}},
         {{"X", {}}, {"Y", {"2"}}, {"Z", {"4"}}}},
        {"remove of neighbours and of the last field",
         {{Op::Add, "A", "1"},
          {Op::Add, "X", "2"},
          {Op::Add, "x", "3"},
          {Op::Add, "B", "4"},
          {Op::Add, "X", "5"},
          {Op::Remove, "X", ""}},
         {{"A", "1"}, {"B", "4"}},
         {{"A", "1"}, {"B", "4"}},
         {{"X", {}}, {"A", {"1"}}, {"B", {"4"}}}},
        {"names of one length differ in one byte",
         {{Op::Add, "Content-Type", "1"}, {Op::Add, "Content-Typf", "2"}, {Op::Add, "CONTENT-TYPE", "3"}},
         {{"Content-Type", "1"}, {"Content-Typf", "2"}, {"CONTENT-TYPE", "3"}},
         {{"CONTENT-TYPE", "3"}, {"Content-Type", "1"}, {"Content-Typf", "2"}},
         {{"content-type", {"1", "3"}}, {"CONTENT-TYPF", {"2"}}, {"Content-Typ", {}}, {"Content-Types", {}}}},
        {"remove of an absent name changes nothing",
         {{Op::Add, "A", "1"}, {Op::Remove, "B", ""}},
         {{"A", "1"}},
         {{"A", "1"}},
         {{"A", {"1"}}}},
        {"canonical names where the name is a token",
         {{Op::AddCanonical, "content-type", "t"},
          {Op::AddCanonical, "bad key", "b"},
          {Op::AddCanonical, "X-FORWARDED-FOR", "f"}},
         {{"Content-Type", "t"}, {"bad key", "b"}, {"X-Forwarded-For", "f"}},
         {{"Content-Type", "t"}, {"X-Forwarded-For", "f"}, {"bad key", "b"}},
         {{"x-forwarded-for", {"f"}}, {"BAD KEY", {"b"}}}},
        {"long names and values, empty values, any bytes",
         {{Op::Add, longName, longValue}, {Op::Add, "E", ""}, {Op::Add, "O", oddValue}, {Op::Add, "", "nameless"}},
         {{longName, longValue}, {"E", ""}, {"O", oddValue}, {"", "nameless"}},
         {{"", "nameless"}, {"E", ""}, {"O", oddValue}, {longName, longValue}},
         {{longName, {longValue}}, {"e", {""}}, {"o", {oddValue}}, {"", {"nameless"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new map, so its expected lists depend on its own operations
        // alone.
        Headers h;
        for (const auto& op : c.ops) {
            switch (op.kind) {
                case Op::Add:
                    h.add(op.name, op.value);
                    break;
                case Op::AddCanonical:
                    h.addCanonical(op.name, op.value);
                    break;
                case Op::Set:
                    h.set(op.name, op.value);
                    break;
                case Op::Remove:
                    h.remove(op.name);
                    break;
            }
        }
        EXPECT_EQ(inOrder(h), c.fields);
        EXPECT_EQ(sortedOf(h), c.sorted);
        EXPECT_EQ(h.size(), c.fields.size());
        EXPECT_EQ(h.empty(), c.fields.empty());
        for (const auto& [name, values] : c.lookups) {
            EXPECT_EQ(valuesOf(h, name), values) << name;
            EXPECT_EQ(h.has(name), !values.empty()) << name;
            // An absent name and an empty value are different answers: get gives no value for the
            // first and an empty view for the second, as with "E". With several values, get gives
            // the one added first.
            if (values.empty())
                EXPECT_FALSE(h.get(name)) << name;
            else
                EXPECT_EQ(h.get(name), std::optional<std::string_view>(values.front())) << name;
        }
    }
}

// The small-head path orders by the first eight bytes where they differ and by the rest
// where they do not: the same order as comparing whole names, bytes above 0x7f included.
TEST(Headers, WireOrderOfNamesSharingTheirFirstBytes) {
    // Names here part before, at and after the eighth byte. "Content-Length" and "Content-Lengtg"
    // share "Content-" and differ only in their last byte, while "Conten" and "Content" end before
    // eight bytes.
    const char* names[] = {"Content-Type",
                           "Content-Length",
                           "Content-L",
                           "Content",
                           "Conten",
                           "Content-Lengtg",
                           "Content-Length",
                           "Accept-Encoding",
                           "Accept",
                           "Accept-Encodinf",
                           "x-a",
                           "X-A",
                           "A\x80",
                           "\xff",
                           "A",
                           "Content-Lengthh",
                           "Content-"};
    Headers h;
    FieldList expected;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // The index as value tells equal names apart: "Content-Length" is added as 1 and again as
        // 6, and must come out in that order.
        h.add(names[i], std::to_string(i));
        expected.emplace_back(names[i], std::to_string(i));
    }
    // std::string compares its bytes as unsigned, so "\xff" sorts last. The sort must be stable to
    // keep equal names in insertion order.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(sortedOf(h), expected);
}

// A large head of short fields: stored in about its own size, ordered for the wire past the
// small-head path, and still changed and searched correctly.
TEST(Headers, ManyShortFields) {
    constexpr int count = 100000;
    Headers h;
    FieldList expected;
    for (int i = 0; i < count; ++i) {
        std::string name(1, static_cast<char>('z' - i % 26));  // names out of order, each many times
        std::string value = std::to_string(i);
        h.add(name, value);
        expected.emplace_back(name, value);
    }
    EXPECT_EQ(h.size(), static_cast<std::size_t>(count));
    std::size_t wire = 0;
    for (const auto& [n, v] : expected) wire += n.size() + 2 + v.size() + 2;  // "n: v\r\n"
    // The wire form spends four bytes per field beyond name and value, so that is the most the
    // store may use on average for its own bookkeeping.
    EXPECT_LE(h.storedBytes(), wire);
    EXPECT_EQ(inOrder(h), expected);

    FieldList sorted = expected;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(sortedOf(h), sorted);

    // The letters run from 'z' down, so "a" first appears at i = 25.
    EXPECT_EQ(h.get("A"), std::optional<std::string_view>("25"));
    // 100000 is 26 times 3846 with 4 left over. The extra four fields go to z, y, x and w, so "b"
    // has exactly 3846.
    EXPECT_EQ(h.values("b").size(), static_cast<std::size_t>(count / 26));
    h.remove("z");
    std::erase_if(expected, [](const auto& f) { return f.first == "z"; });
    EXPECT_EQ(inOrder(h), expected);
    EXPECT_EQ(h.size(), expected.size());
}

TEST(Headers, CopyMoveAndAppend) {
    Headers a;
    a.add("A", "1");
    Headers copy = a;
    copy.add("B", "2");
    // Adding to the copy must leave the source alone, so the two cannot share a store that changes
    // in place.
    EXPECT_EQ(inOrder(a), (FieldList{{"A", "1"}}));

    Headers moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.begin(), copy.end());

    Headers target;
    target.append(std::move(moved));  // an empty map takes the other's store
    EXPECT_TRUE(moved.empty());
    target.append(std::move(a));  // a non-empty one adds the other's fields after its own
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(inOrder(target), (FieldList{{"A", "1"}, {"B", "2"}, {"A", "1"}}));
    EXPECT_EQ(target.values("a").size(), 2u);
    target.clear();
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(target.has("A"));
}

// Names and values taken from the map itself stay intact while the store changes under them.
TEST(Headers, ViewsOfItsOwnFields) {
    Headers h;
    h.add("Original", "value");
    // Both arguments point into the store that add is extending, so they must still be readable if
    // it moves. Ten rounds on top of the first field make eleven.
    for (int i = 0; i < 10; ++i) h.add(h.begin()->name, h.begin()->value);  // the store grows meanwhile
    EXPECT_EQ(h.values("original").size(), 11u);
    h.set("Copy", *h.get("Original"));
    // The name passed belongs to one of the fields being removed, yet it must keep matching until
    // all eleven are gone.
    h.remove(h.begin()->name);
    EXPECT_EQ(inOrder(h), (FieldList{{"Copy", "value"}}));
    h.addCanonical(h.begin()->name, h.begin()->value);
    EXPECT_EQ(inOrder(h), (FieldList{{"Copy", "value"}, {"Copy", "value"}}));
}
