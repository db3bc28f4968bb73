#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/app/foundation/Dialogs.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"
#include "app/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;

class EntrySheetsViewTest : public ::testing::Test {
protected:
    tessaly::testing::SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    QWidget window;

    void SetUp() override {
        session = harness.unlocked(harness.addFixture("keepassxc-made/KeepassxcImported.kdbx"), "fixture");
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
        window.resize(900, 700);
        window.show();
    }

    Uuid idOf(const std::string& title) {
        for (const auto& [id, entry] : session->entryIndex())
            if (entry->title == title) return id;
        throw std::runtime_error("no entry " + title);
    }
};

TEST_F(EntrySheetsViewTest, HistoryListsTheVersionsAndRestores) {
    const auto id = idOf("With code");
    auto* history = new EntryHistoryView(session, id, &window);
    openSheet(history);
    drainEvents();
    ASSERT_EQ(history->versions()->count(), 2);
    EXPECT_EQ(history->versions()->currentRow(), 0) << "the newest version is shown";
    EXPECT_TRUE(history->restoreButton()->isVisible());
    history->versions()->setCurrentRow(1);
    drainEvents();
    auto* modified = history->findChild<QLabel*>("entry-history.version-detail");
    ASSERT_NE(modified, nullptr);
    EXPECT_FALSE(modified->text().isEmpty());
    screenshot(*history, "entry-history");

    QTest::mouseClick(history->restoreButton(), Qt::LeftButton);
    drainEvents();
    auto* confirm = history->findChild<QMessageBox*>("entry-history.restore-confirmation");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Restore this version?");
    confirm->buttons().front()->click();
    drainEvents();
    harness.runAll();
    drainEvents();
    EXPECT_FALSE(session->draft() && session->draft()->hasUnsavedChanges()) << "restored and saved";
}

TEST_F(EntrySheetsViewTest, IconPickerOffersEveryStandardIcon) {
    const auto id = idOf("With code");
    // One readable custom icon and one that is not an image: it gets no cell.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    std::vector<DatabaseViewModel::CustomIcon> icons{
        {Uuid::random(), Bytes(png.begin(), png.end())},
        {Uuid::random(), Bytes{'n', 'o', 't'}},
    };
    std::optional<EntryIconSelection> chosen;
    ui::EntryIconPickerModel::Environment environment;
    environment.onSelect = [&](const EntryIconSelection& icon) { chosen = icon; };
    auto* view = new EntryIconPickerView(
        ui::EntryIconPickerModel::make("With code", EntryIconSelection::standard(19), icons, false, environment),
        &window);
    environment.dismiss = [view] { view->accept(); };
    openSheet(view);
    drainEvents();
    EXPECT_EQ(view->windowTitle(), "With code");
    EXPECT_EQ(view->standardIcons()->count(), 69);
    ASSERT_NE(view->customIcons(), nullptr);
    EXPECT_EQ(view->customIcons()->count(), 1);
    EXPECT_EQ(view->standardIcons()->currentRow(), 19);
    EXPECT_FALSE(view->downloadButton()->isEnabled());
    screenshot(*view, "entry-icon-picker");

    auto* item = view->standardIcons()->item(43);
    QTest::mouseClick(view->standardIcons()->viewport(), Qt::LeftButton, {},
                      view->standardIcons()->visualItemRect(item).center());
    drainEvents();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, EntryIconSelection::standard(43));
    (void)id;
}

TEST_F(EntrySheetsViewTest, MergePreviewBlocked) {
    const auto source = idOf("With code");
    // A target that shares the passkey problem is hard to make from the fixture; a target
    // that vanished blocks the preview the same way.
    EntryDraftPayload payload;
    payload.title = "Target";
    payload.username = "dave";
    auto target = session->saveEntryDraft(payload, *session->parentGroupID(source));
    ASSERT_TRUE(target.has_value());
    auto* sheet = new EntryMergeSheet(session, source, &window);
    openSheet(sheet);
    drainEvents();
    QTest::keyClicks(sheet->searchField(), "DAVE");
    drainEvents();
    auto* list = sheet->findChild<QListWidget*>("entry-merge.candidates");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2) << "the group header and the target";
    sheet->model().choose(*target);
    drainEvents();
    EXPECT_TRUE(sheet->mergeButton()->isEnabled());
    session->deleteEntry(*target, false);
    sheet->model().back();
    sheet->model().choose(*target);
    drainEvents();
    auto* blocked = sheet->findChild<QLabel*>("entry-merge.preview.blocked");
    ASSERT_NE(blocked, nullptr);
    EXPECT_FALSE(blocked->text().isEmpty());
    EXPECT_FALSE(sheet->mergeButton()->isEnabled());
    screenshot(*sheet, "entry-merge-blocked");
}

}  // namespace
}  // namespace tessaly
