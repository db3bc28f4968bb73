/*
 * Checks that bytes become two lowercase hex digits each, keeping leading zeros, as a list or
 * joined, with empty input giving empty output.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/HexPairs.hpp"

namespace tessaly {
namespace {

TEST(HexPairsTests, OnePairPerByte) {
    Bytes bytes{0x00, 0x0a, 0xff, 0x31};
    EXPECT_EQ(lowercaseHexPairs(bytes), (std::vector<std::string>{"00", "0a", "ff", "31"}));
    EXPECT_EQ(lowercaseHex(bytes), "000aff31");
    EXPECT_TRUE(lowercaseHexPairs({}).empty());
    EXPECT_EQ(lowercaseHex({}), "");
}

}  // namespace
}  // namespace tessaly
