/*
 * Shows the What's New dialog for one release and checks its title, version line, the vertical
 * order of three feature rows, and that the Return key accepts it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "support/QtTestSupport.hpp"
#include "Tessaly/ui/settings/views/WhatsNewView.hpp"

namespace tessaly {
namespace {

TEST(WhatsNewViewTest, RowsInOrderAndReturnCloses) {
    auto release = ui::WhatsNewRelease::catalog("1.16.0", ui::WhatsNewPlatform::macOS);
    ASSERT_TRUE(release);
    WhatsNewView view(*release);
    view.show();
    testing::drainEvents();
    EXPECT_EQ(view.findChild<QLabel*>("whats-new.title")->text(), "What's New in Calvento");
    EXPECT_EQ(view.findChild<QLabel*>("whats-new.version")->text(), "Version 1.16.0");
    std::vector<QWidget*> rows;
    for (const char* id : {"native-mac-app-mac", "duplicate-entry-mac", "copy-from-list-mac"}) {
        auto* row = view.findChild<QWidget*>(QString("whats-new.feature.") + id);
        // Stops the test on a missing row, because the comparisons below dereference these
        // pointers.
        ASSERT_TRUE(row) << id;
        rows.push_back(row);
    }
    // y() is relative to the parent widget, so the comparison stands for screen order only while
    // the rows share a parent.
    EXPECT_LT(rows[0]->y(), rows[1]->y());
    EXPECT_LT(rows[1]->y(), rows[2]->y());
    testing::screenshot(view, "whats-new");
    bool accepted = false;
    QObject::connect(&view, &QDialog::accepted, [&] { accepted = true; });
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace tessaly
