#include <gtest/gtest.h>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {
namespace {

TEST(Uuid, ParsesEitherCaseAndPrintsUpperCase) {
    auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse(u->string()), u);
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIsVersionFourAndBytesNeedSixteen) {
    auto a = Uuid::random();
    EXPECT_NE(a, Uuid::random());
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_FALSE(Uuid::fromBytes(Bytes(15, 1)));
    EXPECT_TRUE(Uuid{}.isNull());
}

TEST(Date, ConvertsAgainstTheUnixEpoch) {
    EXPECT_EQ(Date::fromUnixSeconds(978307200.0).secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(Date{-1.5}.unixSeconds(), 978307198.5);
    EXPECT_LT(Date{1}, Date{2});
    EXPECT_GT(Date::now(), Date{700000000});
}

}  // namespace
}  // namespace tessaly
