/*
 * Checks the health reply byte for byte, so member order, spacing and the final line feed all
 * count.
 */
#include "shell/routes.hpp"

#include <gtest/gtest.h>

using pf::shell::healthJson;

TEST(HealthJson, CompactMembersInOrderWithRawMicroSign) {
    EXPECT_EQ(healthJson("1.5\xC2\xB5s", 1700000000, true),
              "{\"status\":\"healthy\",\"uptime\":\"1.5\xC2\xB5s\",\"timestamp\":1700000000,"
              "\"proxy_enabled\":true}\n");
    // A timestamp below zero is written as a plain signed number, and false as a bare word.
    EXPECT_EQ(healthJson("1h0m0s", -1, false),
              "{\"status\":\"healthy\",\"uptime\":\"1h0m0s\",\"timestamp\":-1,\"proxy_enabled\":false}\n");
    // Texts the record never holds are still escaped the way the encoder does.
    EXPECT_EQ(healthJson("<a&\"b\\\x01>", 0, false),
              "{\"status\":\"healthy\",\"uptime\":\"\\u003ca\\u0026\\\"b\\\\\\u0001\\u003e\","
              "\"timestamp\":0,\"proxy_enabled\":false}\n");
}
