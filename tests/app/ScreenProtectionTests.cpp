/*
 * Checks which windows get a cover while the program is inactive, and when the covers come and go.
 * The rule is tested alone, as a table; the service is then run over real windows: start(),
 * cover() with the setting off and on, a resize and a late window while covered, and uncover() at
 * the end.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "Tessaly/app/desktop/ScreenProtectionService.hpp"
#include "Tessaly/app/shell/ScreenProtection.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

// Visible and titled are both required, and the id must not contain "settings" in any letter case:
// "App-SETTINGS-Window" is left out just like "settings". A window with no id can be covered.
TEST(ScreenProtectionRules, OnlyVisibleTitledWindowsOutsideTheSettingsAreCovered) {
    struct Case {
        bool visible;
        bool titled;
        std::optional<std::string_view> id;
        bool coverable;
    };
    for (const auto& c : std::vector<Case>{{true, true, std::nullopt, true},
                                           {true, true, "main", true},
                                           {true, true, "settings", false},
                                           {true, true, "App-SETTINGS-Window", false},
                                           {true, true, "SeTtInGs", false},
                                           {false, true, "main", false},
                                           {true, false, "main", false}}) {
        EXPECT_EQ(ScreenProtection::isCoverable(c.visible, c.titled, c.id), c.coverable)
            << (c.id ? *c.id : "no id") << " visible " << c.visible << " titled " << c.titled;
    }
    EXPECT_FALSE(ScreenProtection::isCaptureBlockingSupported);
}

TEST(ScreenProtectionService, CoversWhileInactiveAndUncoversEverything) {
    bool blur = true;
    // The setting is read through the callback, so changing blur below takes effect without
    // telling the service.
    ScreenProtectionService service([&] { return blur; });
    service.start();
    QWidget main;
    main.setObjectName("main");
    auto* column = new QVBoxLayout(&main);
    column->addWidget(new QLabel(QStringLiteral("Password: hunter2"), &main));
    main.resize(400, 240);
    main.show();
    QDialog settings;
    settings.setObjectName("settings");
    settings.show();
    QWidget frameless(nullptr, Qt::Window | Qt::FramelessWindowHint);
    frameless.show();
    drainEvents();

    blur = false;
    service.cover();
    EXPECT_FALSE(service.isCovered()) << "the setting is off";
    EXPECT_FALSE(service.coverOf(&main));

    blur = true;
    service.cover();
    service.cover();  // a second cover adds nothing
    ASSERT_TRUE(service.coverOf(&main));
    EXPECT_EQ(main.findChildren<QWidget*>("window-cover").size(), 1);
    QWidget* cover = service.coverOf(&main);
    EXPECT_TRUE(cover->testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks pass through";
    EXPECT_EQ(cover->geometry(), main.rect());
    EXPECT_FALSE(service.coverOf(&settings)) << "the settings window stays uncovered";
    EXPECT_FALSE(service.coverOf(&frameless));
    testing::screenshot(main, "window-cover");

    main.resize(500, 300);
    drainEvents();
    EXPECT_EQ(cover->geometry(), main.rect()) << "the cover follows the window";

    // A window shown while inactive is covered as well.
    QWidget late;
    late.setObjectName("late");
    // No further cover() follows: the service itself has to notice the new window while it is
    // covering.
    late.show();
    drainEvents();
    EXPECT_TRUE(service.coverOf(&late));

    // The window covered by cover() and the one covered on being shown must both be freed; the
    // second call finds nothing covered and must change nothing.
    service.uncover();
    service.uncover();
    drainEvents();
    EXPECT_FALSE(service.isCovered());
    EXPECT_TRUE(main.findChildren<QWidget*>("window-cover").isEmpty());
    EXPECT_TRUE(late.findChildren<QWidget*>("window-cover").isEmpty());
}

}  // namespace
}  // namespace tessaly
