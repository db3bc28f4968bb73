#include <gtest/gtest.h>

#include "Tessaly/platform/auth/DesktopAuthenticationBackend.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/PrivateSystemBus.hpp"

namespace tessaly::testing {
namespace {

using State = DatabaseViewModel::State;

// Keep Editing after an automatic lock request, through the session's own device-owner check:
// the desktop backend asking polkit (dbusmock's authority) on a system bus of the test's own.
// Where polkit cannot ask, the database's master password stands in; nothing is kept unchecked.
TEST(DeviceOwnerPolkit, KeepEditingAsksPolkitOrTheMasterPassword) {
    enum class Authority { absent, refusing, allowing };
    enum class Meanwhile { nothing, refuses, vanishes };
    struct Case {
        const char* name;
        Authority authority;    // when the session asks whether the check can run
        Meanwhile meanwhile;    // between that and the check itself
        const char* typed;      // the master password typed when asked; nullptr: not asked
        bool staysOpen;
    };
    const Case cases[] = {
        {"polkit allows", Authority::allowing, Meanwhile::nothing, nullptr, true},
        {"polkit refuses the check", Authority::allowing, Meanwhile::refuses, nullptr, false},
        {"no polkit, right password", Authority::absent, Meanwhile::nothing, "correct horse", true},
        {"no polkit, wrong password, then cancelled", Authority::absent, Meanwhile::nothing, "wrong horse", false},
        {"polkit refuses outright, right password", Authority::refusing, Meanwhile::nothing, "correct horse", true},
        {"polkit gone before the check, right password", Authority::allowing, Meanwhile::vanishes, "correct horse",
         true},
    };

    testsupport::PrivateSystemBus bus;
    setAuthenticationBackendForTesting(
        std::make_shared<DesktopAuthenticationBackend>(PolkitDeviceOwnerCheck(bus.address())));
    const auto action = std::string(PolkitDeviceOwnerCheck::actionId);

    for (const auto& c : cases) {
        SessionHarness harness;
        auto operations = harness.operations();
        auto defaults = DatabaseViewModel::Operations::defaults();
        operations.deviceOwnerAuthAvailabilityCheck = defaults.deviceOwnerAuthAvailabilityCheck;
        operations.deviceOwnerAuthentication = defaults.deviceOwnerAuthentication;
        auto session = DatabaseViewModel::make(localReference(), harness.runtime(), operations);
        SessionHarness::installByHand(*session, sessionTree(), "correct horse");
        auto base = DatabaseDraft(*session->rootGroup(), *session->unlockedMeta(), *session->sessionKey());
        session->setDraft(
            std::make_shared<const DatabaseDraft>(base.applying(EntryEdit::createGroup(sessionUuid(2), "New"))));
        session->requestLock(false);
        ASSERT_TRUE(session->pendingLockRequest().has_value()) << c.name;

        bus.stopPolkit();
        if (c.authority != Authority::absent) {
            bus.startPolkit();
            if (c.authority == Authority::allowing) bus.setAllowed({action});
        }
        session->keepEditing();
        if (c.meanwhile == Meanwhile::refuses) bus.setAllowed({});
        if (c.meanwhile == Meanwhile::vanishes) bus.stopPolkit();
        // The check (or the password's) runs off the main queue: nothing is decided before it.
        EXPECT_EQ(session->state(), State::unlocked()) << c.name;
        harness.runAll();

        if (c.typed) {
            ASSERT_EQ(harness.passwordPrompts.size(), 1u) << c.name;
            auto& prompt = harness.passwordPrompts.front();
            prompt(SecureString(c.typed));
            harness.runAll();
            // A wrong password keeps the prompt up; the user then gives up.
            EXPECT_EQ(prompt.isOpen(), !c.staysOpen) << c.name;
            if (prompt.isOpen()) {
                prompt(std::nullopt);
                harness.runAll();
            }
        } else {
            EXPECT_TRUE(harness.passwordPrompts.empty()) << c.name;
        }
        EXPECT_EQ(session->state() == State::unlocked(), c.staysOpen) << c.name;
        EXPECT_EQ(session->draft() != nullptr, c.staysOpen) << c.name;
        EXPECT_EQ(session->pendingLockRequest(), std::nullopt) << c.name;
    }
    setAuthenticationBackendForTesting(nullptr);
}

}  // namespace
}  // namespace tessaly::testing
