/*
 * Walks the auto-type wiring through the shell harness: the integration starts unavailable, then
 * the entry action is performed and has to end in a permission sheet inside the main window. The
 * harness lends its queue, workers and scheduler, so runAll and then drainEvents must come before
 * the sheet is looked up.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include "Tessaly/app/autotype/AutoTypeIntegration.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeViews.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"
#include "autotype/AutoTypeTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::unowned;

// The application's wiring without an X11 session: the menu command raises the sheet.
TEST(AutoTypeIntegrationView, WithoutX11TheMenuCommandShowsThePermissionSheet) {
    testing::ShellHarness h;
    MainWindow window(*h.root, *h.commands, h.scheduler, h.clock, BuildInfo{});
    window.show();
    AutoTypeIntegration integration(&window, *h.root, unowned<MainQueue>(h.mainQueue), unowned<WorkerPool>(h.workers),
                                    unowned<Scheduler>(h.scheduler));
    integration.start();
    EXPECT_FALSE(integration.isAvailable());
    // A true result reports a refusal, so the shortcut is refused while nullopt, which asks for no
    // shortcut, has nothing to report.
    EXPECT_TRUE(integration.applyHotkey("Ctrl+Alt+A")) << "no hotkey without X11";
    EXPECT_FALSE(integration.applyHotkey(std::nullopt));

    auto& session = h.openUnlocked();
    AutoTypeEntryAction::perform(testing::sessionUuid(20), h.root->session(), *integration.coordinator());
    h.runAll();
    drainEvents();
    auto* sheet = window.findChild<AutoTypePermissionView*>("auto-type-permission");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    // Cancelling has to reach the coordinator too, whose prompt state is checked next.
    sheet->findChild<QPushButton*>("auto-type-permission.cancel")->click();
    drainEvents();
    EXPECT_FALSE(integration.coordinator()->isShowingPermissionPrompt());
    (void)session;
}

}  // namespace
}  // namespace tessaly
