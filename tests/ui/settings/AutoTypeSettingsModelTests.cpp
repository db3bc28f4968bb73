#include <gtest/gtest.h>

#include "Tessaly/ui/settings/AutoTypeSettingsModel.hpp"

namespace tessaly::ui {
namespace {

class Permission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return state == AutoTypeAvailability::allowed; }
    AutoTypeAvailability availability() override { return state; }
    bool canRequest() override { return requestable; }
    bool requestAccess() override {
        ++requests;
        if (grantOnRequest) state = AutoTypeAvailability::allowed;
        return grantOnRequest;
    }
    void openSettings() override { ++settingsOpened; }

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
        if (c.explanationStart) {
            ASSERT_TRUE(model.explanation());
            EXPECT_TRUE(model.explanation()->starts_with(c.explanationStart)) << *model.explanation();
        } else {
            EXPECT_FALSE(model.explanation());
        }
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
    EXPECT_FALSE(model.explanation());

    model.requestAccess();
    EXPECT_EQ(permission->requests, 1);
    EXPECT_FALSE(model.isGranted()) << "a refused request leaves it off";
    EXPECT_TRUE(model.showsActions());
    model.openSettings();
    EXPECT_EQ(permission->settingsOpened, 1);
    EXPECT_FALSE(model.isGranted());

    permission->grantOnRequest = true;
    model.requestAccess();
    EXPECT_TRUE(model.isGranted());
    EXPECT_EQ(model.statusText(), "Allowed");
    EXPECT_FALSE(model.showsActions());

    // Withdrawn later: the next read brings the buttons back.
    permission->state = AutoTypeAvailability::needsX11Session;
    model.readPermission();
    EXPECT_TRUE(model.showsActions());
}

}  // namespace
}  // namespace tessaly::ui
