#include <gtest/gtest.h>

#include "Tessaly/platform/auth/PolkitDeviceOwnerCheck.hpp"
#include "support/PrivateSystemBus.hpp"

namespace tessaly {
namespace {

TEST(PolkitDeviceOwnerCheck, ReadsTheAuthorityAnswer) {
    testsupport::PrivateSystemBus bus;
    PolkitDeviceOwnerCheck check(bus.address());
    // No authority on the bus yet.
    EXPECT_EQ(check.availability(), AuthErrorCode::passcodeNotSet);
    EXPECT_EQ(check.authenticate("View protected field"), AuthErrorCode::passcodeNotSet);

    bus.startPolkit();
    // The authority refuses: no way to ask, so unavailable; asking anyway fails.
    EXPECT_EQ(check.availability(), AuthErrorCode::passcodeNotSet);
    EXPECT_EQ(check.authenticate("View protected field"), AuthErrorCode::authenticationFailed);

    bus.setAllowed({std::string(PolkitDeviceOwnerCheck::actionId)});
    EXPECT_EQ(check.availability(), std::nullopt);
    EXPECT_EQ(check.authenticate("View protected field"), std::nullopt);

    // Another program's action does not count for ours.
    bus.setAllowed({"org.example.other"});
    EXPECT_EQ(check.authenticate("View protected field"), AuthErrorCode::authenticationFailed);
}

}  // namespace
}  // namespace tessaly
