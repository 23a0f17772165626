/*
 * Checks which PEM blocks a scan finds in a text, and where it stops. nextPemBlock takes a view by
 * reference and moves it past each block it returns, so calling it again walks through the text. A
 * table runs whole texts through the scan helper, and a last test looks at the view itself after
 * one call.
 */
#include "trust/pem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pf::trust {
namespace {

// Every block the scan yields, as "TYPE:bytes" or "TYPE[headers]:bytes".
std::vector<std::string> scan(std::string_view text) {
    // `text` is this function's own copy of the view, so the caller's view stays put while the
    // loop moves this one forward. The first call that finds no block ends the loop, even if good
    // blocks follow further on.
    std::vector<std::string> out;
    while (auto b = nextPemBlock(text)) {
        std::string s = b->type;
        // Only the number of headers is shown, so two header lines give "A[2]:ABC".
        if (!b->headers.empty()) s += "[" + std::to_string(b->headers.size()) + "]";
        out.push_back(s + ":" + b->bytes);
    }
    return out;
}

using Blocks = std::vector<std::string>;
// kA and kB must stay above kCases, which joins them into its texts while the file's globals are
// initialised in order.
const std::string kA = "-----BEGIN A-----\nQUJD\n-----END A-----\n";  // bytes "ABC"
const std::string kB = "-----BEGIN B-----\nREVG\n-----END B-----\n";  // bytes "DEF"

struct Case {
    const char* name;
    std::string text;
    Blocks blocks;
};

// Many texts with a bad first block end in kB. That tells the two outcomes apart: "B:DEF" means
// the scan passed over the bad block and went on, an empty list means it gave up there.
const Case kCases[] = {
    {"one block", kA, {"A:ABC"}},
    {"text around and between", "label\n\n" + kA + "between\n" + kB + "trailer", {"A:ABC", "B:DEF"}},
    {"blocks back to back", kA + kB, {"A:ABC", "B:DEF"}},
    {"END at the end of the text", "-----BEGIN A-----\nQUJD\n-----END A-----", {"A:ABC"}},
    {"CRLF line ends", "-----BEGIN A-----\r\nQU\r\nJD\r\n-----END A-----\r\n", {"A:ABC"}},
    {"spaces and tabs removed from the body", "-----BEGIN A-----\n Q U\tJD \n-----END A-----\n", {"A:ABC"}},
    {"trailing white space on BEGIN and END lines", "-----BEGIN A----- \t\n QUJD\n-----END A-----\t \n", {"A:ABC"}},
    {"empty body", "-----BEGIN A-----\n-----END A-----\n" + kB, {"A:", "B:DEF"}},
    {"blank body line", "-----BEGIN A-----\n\n-----END A-----\n", {"A:"}},
    {"headers, then a blank line",
     "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nQUJD\n-----END A-----\n" + kB,
     {"A[2]:ABC", "B:DEF"}},
    {"types need not be known",
     "-----BEGIN TRUSTED CERTIFICATE-----\nQUJD\n"
     "-----END TRUSTED CERTIFICATE-----\n",
     {"TRUSTED CERTIFICATE:ABC"}},
    {"the last BEGIN before the first END is used",
     "-----BEGIN A-----\nQUJD\n-----BEGIN B-----\nREVG\n-----END B-----\n",
     {"B:DEF"}},
    {"no END", "-----BEGIN A-----\nQUJD\n", {}},
    {"END without a line feed before it", "-----BEGIN A-----\nQUJD-----END A-----\n", {}},
    {"BEGIN not at the start of a line", "x-----BEGIN A-----\nQUJD\n-----END A-----\n" + kB, {}},
    {"second body not base64: first taken, third not",
     kA + "-----BEGIN B-----\nRE!G\n-----END B-----\n" + kA,
     {"A:ABC"}},
    {"body with misplaced padding ends the scan", "-----BEGIN A-----\nQQ==QUJD\n-----END A-----\n" + kB, {}},
    {"END type differs", "-----BEGIN A-----\nQUJD\n-----END B-----\n" + kB, {}},
    {"END line with trailing text", "-----BEGIN A-----\nQUJD\n-----END A----- x\n" + kB, {}},
    {"END line with a sixth dash", "-----BEGIN A-----\nQUJD\n-----END A------\n" + kB, {}},
    {"END line cut short", "-----BEGIN A-----\nQUJD\n-----END A---", {}},
    {"carriage return closing the text", "-----BEGIN A-----\nQUJD\n-----END A-----\r", {}},
    {"bad BEGIN line with body lines ends the scan", "-----BEGIN A\nQUJD\n-----END A-----\n" + kB, {}},
    {"bad BEGIN line right before END goes on to the next block", "-----BEGIN A\n-----END A-----\n" + kB, {"B:DEF"}},
    {"header lines reaching the END line", "-----BEGIN A-----\nK: v\n-----END A-----\n" + kB, {"B:DEF"}},
    {"header lines running past the END line", "-----BEGIN A-----\nK: v\n-----END A:-----\n" + kB, {"B:DEF"}},
    {"white space only", " \n\t\r\n", {}},
    {"binary junk", std::string("\0\xff\n-----END \x01", 13), {}},
};

TEST(PemScan, FindsBlocksWithItsRules) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.text), c.blocks);
    }
}

TEST(PemScan, LeavesTheRestAfterTheEndLine) {
    // The spaces and the CRLF after the END line belong to the block, so the view must start right
    // at "rest".
    std::string_view text = "-----BEGIN A-----\nQUJD\n-----END A-----  \r\nrest";
    // The block itself is dropped; the call is made for what it does to `text`.
    ASSERT_TRUE(nextPemBlock(text));
    EXPECT_EQ(text, "rest");
    std::string_view none = "no blocks here";
    EXPECT_FALSE(nextPemBlock(none));
    // When nothing is found the view is left as it was, so a caller still has the whole text.
    EXPECT_EQ(none, "no blocks here");
}

}  // namespace
}  // namespace pf::trust
