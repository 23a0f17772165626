#include "trust/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pf::trust {
namespace {

struct Case {
    std::string input;
    std::optional<std::string> decoded;  // nothing: decoding fails
    std::size_t offset = 0;              // the failing byte when it fails
};

const Case kCases[] = {
    {"", ""},
    {"QUJD", "ABC"},
    {"QUJDRA==", "ABCD"},
    {"QUJDREU=", "ABCDE"},
    {"QQ==", "A"},
    {"QR==", "A"},  // unused low bits are not checked
    {"QUI=", "AB"},
    {"QUK=", "AB"},
    {"Q\r\nU\nJ\rD\r\n", "ABC"},  // line breaks anywhere
    {"QQ\n==", "A"},
    {"QQ=\r\n=\n", "A"},
    {"\r\n", ""},
    {"+/+/", std::string("\xfb\xff\xbf", 3)},
    // bytes outside the alphabet: their own offset
    {"-----BEGIN CERTIFICATE-----\n", std::nullopt, 0},
    {"QU!D", std::nullopt, 2},
    {"QUJ D", std::nullopt, 3},
    {"QUJD\t", std::nullopt, 4},
    {"\nQU\x80", std::nullopt, 3},
    {"QUJD\\nQUJD", std::nullopt, 4},
    // the input ends inside a quantum: length minus the characters the quantum read
    {"QUJDR", std::nullopt, 4},
    {"QUJDRE", std::nullopt, 4},
    {"QUJDREV", std::nullopt, 4},
    {"QUJDR\nE", std::nullopt, 5},
    {"QUJDR\n\n", std::nullopt, 6},
    {"QUJD\n\nQ", std::nullopt, 6},
    {"Q", std::nullopt, 0},
    // '=' too early: the offset of that '='
    {"====", std::nullopt, 0},
    {"Q===", std::nullopt, 1},
    {"QUJD=", std::nullopt, 4},
    // a lone '=' after two characters: the end, or the byte before what stands instead
    {"QQ=", std::nullopt, 3},
    {"QQ=\n", std::nullopt, 4},
    {"QQ=A", std::nullopt, 2},
    {"QQ=\nA", std::nullopt, 3},
    // anything but line breaks after the padding: that byte
    {"QQ==A", std::nullopt, 4},
    {"QQ==\r\nA", std::nullopt, 6},
    {"QUI=QUJD", std::nullopt, 4},
    {"QQ===", std::nullopt, 4},
    {"QUI= ", std::nullopt, 4},
};

TEST(Base64, DecodesStrictlyAndReportsTheFailingByte) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        auto r = decodeBase64(c.input);
        if (c.decoded) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *c.decoded);
        } else {
            ASSERT_FALSE(r.has_value()) << testing::PrintToString(*r);
            EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
        }
    }
}

}  // namespace
}  // namespace pf::trust
