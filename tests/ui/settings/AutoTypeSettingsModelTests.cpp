/*
 * Checks the auto-type settings model against a scripted permission: its fields choose the state,
 * whether a request is possible and whether it is granted, and its counters record the calls that
 * reach it. Each test shares one permission with a model, has the model read it, and then compares
 * texts and flags. Where a request is possible the model offers it; where none is, it gives a
 * reason instead and keeps its calls away from the permission. The permission sheet is held to the
 * same decision as the settings.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/settings/AutoTypeSettingsModel.hpp"

namespace tessaly::ui {
namespace {

// The test keeps its own shared pointer to this object after passing it to the model, which lets
// it change the state under a live model and read the counters afterwards.
class Permission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return state == AutoTypeAvailability::allowed; }
    AutoTypeAvailability availability() override { return state; }
    bool canRequest() override { return requestable; }
    // Each call is counted, granted or not. Only with grantOnRequest set does the state move to
    // allowed, so that isGranted and availability agree with the returned true; a refusal leaves
    // the state alone.
    bool requestAccess() override {
        ++requests;
        if (grantOnRequest) state = AutoTypeAvailability::allowed;
        return grantOnRequest;
    }
    void openSettings() override { ++settingsOpened; }

    // The defaults describe a session where typing is off and nothing can be requested; each test
    // changes just the fields it needs.
    AutoTypeAvailability state = AutoTypeAvailability::needsX11Session;
    bool requestable = false;
    bool grantOnRequest = false;
    int requests = 0;
    int settingsOpened = 0;
};

// X11 has nothing to ask for: each session shows its state and, when typing is off, why,
// and never the request buttons.
TEST(AutoTypeSettingsModelTest, X11SessionsExplainInsteadOfOfferingARequest) {
    struct Case {
        AutoTypeAvailability state;
        bool granted;
        const char* status;
        const char* explanationStart;  // none: no explanation
    };
    const Case cases[] = {
        {AutoTypeAvailability::allowed, true, "Allowed", nullptr},
        {AutoTypeAvailability::missingXTest, false, "Not Allowed", "This X11 display does not offer the XTEST"},
        {AutoTypeAvailability::needsX11Session, false, "Not Allowed", "Auto-Type needs an X11 session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        auto permission = std::make_shared<Permission>();
        permission->state = c.state;
        AutoTypeSettingsModel model(permission);
        model.readPermission();
        EXPECT_EQ(model.isGranted(), c.granted);
        EXPECT_EQ(model.statusText(), c.status);
        EXPECT_FALSE(model.showsActions());
        EXPECT_EQ(model.isConfigurable(), c.granted) << "the hotkey and always-ask rest while typing is off";
        if (c.explanationStart) {
            // An ASSERT, because the next line dereferences the optional. A failure here ends the
            // whole test, not just this case.
            ASSERT_TRUE(model.explanation());
            EXPECT_TRUE(model.explanation()->starts_with(c.explanationStart)) << *model.explanation();
        } else {
            EXPECT_FALSE(model.explanation());
        }
        // Both calls have to stop in the model: canRequest is false in these cases, so neither
        // counter may move and the grant stays as it was read.
        model.requestAccess();
        model.openSettings();
        EXPECT_EQ(permission->requests, 0);
        EXPECT_EQ(permission->settingsOpened, 0);
        EXPECT_EQ(model.isGranted(), c.granted);
    }
}

TEST(AutoTypeSettingsModelTest, WhereARequestExistsItsAnswerIsKept) {
    auto permission = std::make_shared<Permission>();
    permission->requestable = true;
    AutoTypeSettingsModel model(permission);
    model.readPermission();
    EXPECT_TRUE(model.showsActions());
    // The state is still needsX11Session, which gave an explanation in the test above. Here a
    // request is possible, and that takes the place of the reason.
    EXPECT_FALSE(model.explanation());
    EXPECT_TRUE(model.isConfigurable()) << "set up before the request allows it";

    // grantOnRequest is still false, so the request goes through and is counted, but is turned
    // down.
    model.requestAccess();
    EXPECT_EQ(permission->requests, 1);
    EXPECT_FALSE(model.isGranted()) << "a refused request leaves it off";
    EXPECT_TRUE(model.showsActions());
    model.openSettings();
    EXPECT_EQ(permission->settingsOpened, 1);
    EXPECT_FALSE(model.isGranted());

    permission->grantOnRequest = true;
    // No readPermission follows, so the model has to pick up the grant as part of the request
    // itself.
    model.requestAccess();
    EXPECT_TRUE(model.isGranted());
    EXPECT_EQ(model.statusText(), "Allowed");
    EXPECT_FALSE(model.showsActions());

    // Withdrawn later: the next read brings the buttons back.
    permission->state = AutoTypeAvailability::needsX11Session;
    model.readPermission();
    EXPECT_TRUE(model.showsActions());
}

// The sheet a refused run shows follows the same decision: the reason and a lone Close where
// nothing can be requested, the request buttons where something can.
TEST(AutoTypeSettingsModelTest, PermissionSheetOffersARequestOnlyWhereOneExists) {
    struct Case {
        AutoTypeAvailability state;
        bool requestable;
        const char* reasonStart;  // none: no reason
        const char* followUp;
        const char* dismiss;
    };
    // The first and last case share the state needsX11Session and differ only in requestable,
    // which shows that the possible request, not the state, decides the reason, the follow-up and
    // the button title.
    const Case cases[] = {
        {AutoTypeAvailability::needsX11Session, false, "Auto-Type needs an X11 session",
         "After switching to an X11 session, choose Perform Auto-Type again.", "Close"},
        {AutoTypeAvailability::missingXTest, false, "This X11 display does not offer the XTEST",
         "Once the display offers XTEST, choose Perform Auto-Type again.", "Close"},
        {AutoTypeAvailability::needsX11Session, true, nullptr,
         "After allowing Calvento there, choose Perform Auto-Type again.", "Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.state) << " requestable " << c.requestable);
        auto permission = std::make_shared<Permission>();
        permission->state = c.state;
        permission->requestable = c.requestable;
        AutoTypeSettingsModel model(permission);
        model.readPermission();
        const auto sheet = model.permissionSheet();
        EXPECT_EQ(sheet.offersRequest, c.requestable);
        EXPECT_EQ(sheet.offersRequest, model.showsActions()) << "the sheet and the settings decide alike";
        EXPECT_TRUE(sheet.message.starts_with("Auto-Type types an entry's username and password"));
        // The message must mention the desktop's settings exactly when a request exists; the
        // comparison with npos turns the search into a flag to match.
        EXPECT_EQ(sheet.message.find("desktop's settings") != std::string_view::npos, c.requestable) << sheet.message;
        if (c.reasonStart) {
            ASSERT_TRUE(sheet.reason);
            EXPECT_TRUE(sheet.reason->starts_with(c.reasonStart)) << *sheet.reason;
            // The prefix above pins only the start of the text; this holds the whole reason to the
            // one the settings show.
            EXPECT_EQ(sheet.reason, model.explanation());
        } else {
            EXPECT_FALSE(sheet.reason);
        }
        EXPECT_EQ(sheet.followUp, c.followUp);
        EXPECT_EQ(sheet.dismissTitle, c.dismiss);

        // The sheet's buttons reach the desktop only where a request exists.
        model.requestAccess();
        model.openSettings();
        EXPECT_EQ(permission->requests, c.requestable ? 1 : 0);
        EXPECT_EQ(permission->settingsOpened, c.requestable ? 1 : 0);
    }
}

}  // namespace
}  // namespace tessaly::ui
