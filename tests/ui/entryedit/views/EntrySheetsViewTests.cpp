#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/app/foundation/Dialogs.hpp"
#include "Tessaly/ui/entryedit/views/EntryRowMenu.hpp"
#include "Tessaly/ui/entry/views/EntryRows.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"
#include <QMenu>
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
    // The version's fields are the entry detail's rows, named under "entry-history".
    EXPECT_FALSE(history->findChildren<CopyCountingRow*>().isEmpty());
    QStringList values;
    for (auto* label : history->findChildren<QLabel*>()) {
        if (label->objectName().startsWith("entry-history.") && label->objectName().endsWith(".value"))
            values << label->text();
    }
    EXPECT_FALSE(values.isEmpty());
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
    auto* list = sheet->findChild<QListView*>("entry-merge.candidates");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 2) << "the group header and the target";
    EXPECT_EQ(list->model()->index(1, 0).data().toString(), "Target\ndave");
    screenshot(*sheet, "entry-merge-search");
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

TEST_F(EntrySheetsViewTest, RowMenuHoldsWhatApplies) {
    const KPEntry entry = *session->entry(idOf("With code"));
    std::vector<std::string> copied;
    std::shared_ptr<ui::EntryEditViewModel> duplicate;
    EntryRowMenuHandlers handlers;
    handlers.copy.copy = [&](std::string_view text) { copied.emplace_back(text); };
    handlers.onDuplicate = [&](std::shared_ptr<ui::EntryEditViewModel> model) { duplicate = std::move(model); };
    QMenu menu;
    addEntryRowActions(&menu, entry, session, handlers);
    QStringList names;
    for (auto* action : menu.actions()) names << action->objectName();
    EXPECT_EQ(names, (QStringList{"entry-row.copy-username-context", "entry-row.copy-password-context",
                                  "entry-row.duplicate-context", "entry-row.merge-context", "entry-row.move-context"}));
    menu.actions()[1]->trigger();
    EXPECT_EQ(copied, std::vector<std::string>{"p<>ss"});
    menu.actions()[2]->trigger();
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(duplicate->title(), "With code copy");

    auto reference = session->databaseReference();
    reference.isReadOnly = true;
    session->setDatabaseReference(reference);
    QMenu readOnly;
    addEntryRowActions(&readOnly, entry, session, handlers);
    EXPECT_EQ(readOnly.actions().size(), 2) << "only the copies";
}

}  // namespace
}  // namespace tessaly
