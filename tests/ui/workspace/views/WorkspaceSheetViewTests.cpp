/*
 * Drives the workspace's sheets, its merge banner and the save-conflict alert as real Qt widgets,
 * using simulated typing and clicks. A sheet acts on the session directly, while closing and
 * deleting widgets needs drainEvents() and saving or merging needs harness.runAll(). Sheets and
 * alerts are held in a QPointer, which becomes null when the widget is destroyed, so the tests can
 * tell a sheet that is gone from one that is merely hidden. The save-conflict test sets up its own
 * session because its saves must end in a conflict.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/workspace/SaveConflictAlerts.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceSheetViews.hpp"
#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

class WorkspaceSheetViewTest : public ::testing::Test {
protected:
    SessionHarness harness;
    int writes = 0;
    std::shared_ptr<DatabaseViewModel> session;
    // Parent of the sheets and the banner, owned by the fixture. A test that deletes it early must
    // set it to null, or TearDown would delete it a second time.
    QWidget* window = nullptr;

    void SetUp() override {
        auto operations = harness.operations();
        operations.localSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>&, const SymmetricKey*) {
            ++writes;
            return SaveResult::saved(Bytes(64, 2));
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
        SessionHarness::installByHand(*session);
        // 64 bytes is the length of a SHA-512 digest. The content differs from the bytes that
        // localSave returns.
        session->setOpenTimeSHA512(Bytes(64, 1));
        window = new QWidget;
        window->resize(800, 600);
        window->show();
    }
    void TearDown() override { delete window; }

    std::optional<Uuid> groupNamed(const Uuid& parent, const std::string& name) {
        for (const auto& child : session->group(parent)->groups)
            if (child->name == name) return child->id;
        return std::nullopt;
    }
};

TEST_F(WorkspaceSheetViewTest, NewGroupSheetCreatesUnderItsParentAndCloses) {
    bool closed = false;
    QPointer<QDialog> sheet = openNewGroupSheet(window, session, sessionUuid(2), [&] { closed = true; });
    drainEvents();
    // The cast is unchecked and relies on the opened sheet being a NewGroupSheetDialog. The raw
    // pointer is only usable until the sheet closes.
    auto* dialog = static_cast<NewGroupSheetDialog*>(sheet.data());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_GE(dialog->minimumWidth(), 420);
    EXPECT_GE(dialog->minimumHeight(), 180);
    EXPECT_EQ(dialog->maximumHeight(), 560);
    EXPECT_FALSE(dialog->createButton()->isEnabled());

    QTest::keyClicks(dialog->nameField(), "   ");
    drainEvents();
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    // Without clearing, the three spaces would stay in front of the next text. The new text keeps
    // one leading space, which must be gone from the created group's name.
    dialog->nameField()->clear();
    QTest::keyClicks(dialog->nameField(), " Newsletters");
    drainEvents();
    EXPECT_TRUE(dialog->createButton()->isEnabled());
    screenshot(*dialog, "workspace-new-group-sheet");

    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(closed);
    // The dialog has been destroyed by now, so nothing below may use the raw pointer.
    EXPECT_TRUE(sheet.isNull());
    EXPECT_TRUE(groupNamed(sessionUuid(2), "Newsletters"));
    harness.runAll();
    EXPECT_EQ(writes, 1);
}

TEST_F(WorkspaceSheetViewTest, ARefusedNameShowsTheErrorAndKeepsTheSheet) {
    QPointer<QDialog> sheet = openNewGroupSheet(window, session, sessionUuid(1));
    auto* dialog = static_cast<NewGroupSheetDialog*>(sheet.data());
    QTest::keyClicks(dialog->nameField(), "Mail");
    // Return in the name field has the same effect as clicking the create button, so the refusal
    // appears without touching the button.
    QTest::keyClick(dialog->nameField(), Qt::Key_Return);
    drainEvents();
    // The error box is searched below the sheet, not below the window, so it must have the sheet
    // as its ancestor.
    auto* box = dialog->findChild<QMessageBox*>("group-create.error");
    ASSERT_NE(box, nullptr);
    // The title has the typographic apostrophe U+2019; a straight one would fail the comparison.
    EXPECT_EQ(box->text(), QString::fromUtf8("Couldn\u2019t Create Group"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    screenshot(*box, "workspace-new-group-error");
    // Closing the box must also clear the model's error while leaving the sheet and the typed name
    // in place for another try.
    box->buttons().front()->click();
    drainEvents();
    EXPECT_FALSE(sheet.isNull());
    EXPECT_FALSE(dialog->model().errorMessage());
    EXPECT_EQ(dialog->nameField()->text(), "Mail");
    EXPECT_EQ(writes, 0);

    // Escape cancels the sheet, creating nothing.
    QTest::keyClick(dialog->nameField(), Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(sheet.isNull());
    harness.runAll();
    EXPECT_EQ(writes, 0);
}

TEST_F(WorkspaceSheetViewTest, MovePickerChoosesOnceAndCancelChoosesNothing) {
    // Lists(4) below Mail, so the picker shows a second level.
    session->createGroup("Lists", sessionUuid(2));
    harness.runAll();
    // Creating the group above can already have caused a write, so the move is measured against
    // this count.
    const int before = writes;
    bool closed = false;
    QPointer<QDialog> sheet = openMovePicker(window, session, PendingMove::entry(sessionUuid(20)), [&] { closed = true; });
    drainEvents();
    auto* picker = static_cast<MovePickerDialog*>(sheet.data());
    auto* list = picker->list();
    // The rows are Root, Mail and Lists. The assertion guards the item() calls below, which return
    // null beyond the last row.
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), "Root");
    EXPECT_EQ(list->item(1)->text(), "Mail");
    EXPECT_FALSE(list->item(1)->flags() & Qt::ItemIsEnabled) << "the current parent";
    // The roles are written as plain offsets here: UserRole + 4 holds the identifier and UserRole
    // + 2 the indent. They must stay in step with the picker's own numbering.
    EXPECT_EQ(list->item(1)->data(Qt::UserRole + 4).toString(),
              QString::fromStdString("move-picker.group." + sessionUuid(2).string()));
    // Lists is two levels below the top, at 20 for each level.
    EXPECT_EQ(list->item(2)->data(Qt::UserRole + 2).toInt(), 40);
    EXPECT_GE(picker->minimumWidth(), 460);
    screenshot(*picker, "workspace-move-picker");

    // The current parent does not react.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    drainEvents();
    EXPECT_FALSE(sheet.isNull());
    // A click in the row's empty space chooses it.
    auto rect = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(rect.right() - 10, rect.center().y()));
    drainEvents();
    EXPECT_TRUE(sheet.isNull());
    EXPECT_TRUE(closed);
    EXPECT_EQ(session->parentGroupID(sessionUuid(20)), sessionUuid(1));
    harness.runAll();
    EXPECT_EQ(writes, before + 1);

    // Entry 21 has not been moved, so after Cancel it must still be in Mail. The callback is left
    // out, which openMovePicker allows.
    sheet = openMovePicker(window, session, PendingMove::entry(sessionUuid(21)));
    drainEvents();
    sheet->findChild<QPushButton*>("move-picker.cancel")->click();
    drainEvents();
    EXPECT_TRUE(sheet.isNull());
    EXPECT_EQ(session->parentGroupID(sessionUuid(21)), sessionUuid(2));
}

TEST_F(WorkspaceSheetViewTest, PlaceholderSheetsNameWhatWillStandThere) {
    // With no factory set and no list model, the built-in details dialog must still open.
    QPointer<QDialog> details = openDatabaseDetails(window, {}, session, nullptr);
    drainEvents();
    EXPECT_EQ(details->objectName(), "database.details");
    EXPECT_EQ(details->minimumHeight(), 560);
    details->reject();
    drainEvents();
    EXPECT_TRUE(details.isNull());

    // The details get the list model they are given: the application's, whose drainer is
    // the one the application drains with.
    DatabaseListViewModel* given = nullptr;
    int sentinel = 0;  // stands for the application's list; never read
    auto* appList = reinterpret_cast<DatabaseListViewModel*>(&sentinel);
    WorkspaceSheetFactories withDetails;
    withDetails.databaseDetails = [&](QWidget* parent, const std::shared_ptr<DatabaseViewModel>&,
                                  DatabaseListViewModel* list) {
        given = list;
        return new QDialog(parent);
    };
    QPointer<QDialog> real = openDatabaseDetails(window, withDetails, session, appList);
    EXPECT_EQ(given, appList);
    real->reject();

    // From the workspace the generator suggests and copies; nothing takes its password.
    QPointer<QDialog> generator = openPasswordGenerator(window, &harness.mainQueue);
    drainEvents();
    EXPECT_EQ(generator->objectName(), "password-generator");
    EXPECT_EQ(generator->findChild<QPushButton*>("password-generator.use"), nullptr);
    EXPECT_EQ(generator->minimumWidth(), 540);
    generator->reject();
    drainEvents();

    EXPECT_EQ(openGroupEditor(window, {}, session, sessionUuid(77)), nullptr) << "a group that went opens nothing";
    bool factoryCalled = false;
    // The factory receives the requested id unchanged; the flag would stay false for another
    // group.
    WorkspaceSheetFactories factories;
    factories.groupEditor = [&](QWidget* parent, const std::shared_ptr<DatabaseViewModel>&, const Uuid& id) {
        factoryCalled = id == sessionUuid(2);
        return new QDialog(parent);
    };
    QPointer<QDialog> editor = openGroupEditor(window, factories, session, sessionUuid(2));
    EXPECT_TRUE(factoryCalled);
    // The factory returns a bare QDialog, so the minimum width must come from openGroupEditor
    // itself.
    EXPECT_EQ(editor->minimumWidth(), 540);
    delete window;  // a lock removes the workspace and its sheets with it
    // TearDown deletes window too; deleting null does nothing.
    window = nullptr;
    drainEvents();
    EXPECT_TRUE(editor.isNull());
}

TEST_F(WorkspaceSheetViewTest, BannerShowsTheSessionsBannerAndItsCloseButtonDismissesIt) {
    auto model = PendingUploadMergeBannerModel::make(session, harness.scheduler);
    // The window owns the banner and deletes it in TearDown.
    auto* banner = new PendingUploadMergeBannerView(model, window);
    banner->resize(700, 90);
    drainEvents();
    EXPECT_FALSE(banner->isVisible());

    // Five entries exceed what the banner lists: three get a line of their own and the remaining 5
    // - 3 = 2 become "and 2 more". The first title contains markup, which must appear literally.
    std::vector<PendingUploadMergedEntry> entries;
    for (int i = 0; i < 5; ++i)
        entries.push_back({sessionUuid(50 + i), i == 0 ? "Bank <b>x</b>" : "Entry " + std::to_string(i), "Personal",
                           PendingUploadMergedEntry::Change::changed});
    session->setPendingUploadMergeBanner(PendingUploadMergeBanner::make(entries));
    drainEvents();
    EXPECT_TRUE(banner->isVisible());
    QStringList texts;
    // Labels without text are skipped. The comparison below is of the whole list in order, so it
    // also depends on the order in which the labels were added to the banner.
    for (auto* label : banner->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        texts << label->text();
    }
    EXPECT_EQ(texts, (QStringList{"AutoFill Change Merged", QString::fromUtf8("Changed \u201CBank <b>x</b>\u201D in Personal"),
                                  QString::fromUtf8("Changed \u201CEntry 1\u201D in Personal"),
                                  QString::fromUtf8("Changed \u201CEntry 2\u201D in Personal"), "and 2 more"}));
    // As the workspace's column lays it out: its height for the width.
    banner->resize(700, banner->hasHeightForWidth() ? banner->heightForWidth(700) : banner->sizeHint().height());
    screenshot(*banner, "workspace-merge-banner");

    QTest::mouseClick(banner->findChild<QToolButton*>("pending-merge-banner.dismiss"), Qt::LeftButton);
    drainEvents();
    // The close button must clear the banner in the session; hiding only the widget would leave it
    // to come back.
    EXPECT_FALSE(session->pendingUploadMergeBanner());
    EXPECT_FALSE(banner->isVisible());
}

// The alert as the window's presenter shows it: plain text, four buttons, Escape as Cancel.
TEST(SaveConflictAlertViewTest, SaveConflictShowsItsChoicesAndMergeReachesTheSession) {
    SessionHarness harness;
    auto operations = harness.operations();
    int saves = 0;
    operations.localSave = [&](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                               const std::optional<Bytes>&, const SymmetricKey*) {
        ++saves;
        // Every save reports a conflict. The first carries 64 bytes of 1 and the second 64 bytes
        // of 2, so successive conflicts can be told apart.
        return SaveResult::conflict({Bytes(64, static_cast<std::uint8_t>(saves)), Bytes(100, 7)});
    };
    auto session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
    SessionHarness::installByHand(*session);
    session->setOpenTimeSHA512(Bytes(64, 1));
    auto alerts = SaveConflictAlerts::make(session);
    session->createGroup("Mine", sessionUuid(2));
    session->save();
    harness.runAll();
    auto alert = alerts->alert();
    ASSERT_TRUE(alert);

    QWidget window;
    window.resize(800, 600);
    window.show();
    QPointer<QMessageBox> box = presentAlert(&window, *alert);
    drainEvents();
    EXPECT_EQ(box->objectName(), "save-conflict");
    QStringList buttons;
    for (auto* button : box->buttons()) buttons << button->text();
    // Only the number and the titles are checked, because QMessageBox arranges its buttons by role
    // and platform.
    EXPECT_EQ(buttons.size(), 4);
    for (const char* title : {"Merge Changes", "Reload and Re-edit", "Save as Conflict Copy", "Cancel"})
        EXPECT_TRUE(buttons.contains(title)) << title;
    screenshot(*box, "workspace-save-conflict");

    // Each button carries its identifier; the one named merge is "Merge Changes".
    for (const char* name :
         {"save-conflict.merge", "save-conflict.reload", "save-conflict.save-as-copy", "save-conflict.cancel"})
        EXPECT_NE(box->findChild<QPushButton*>(name), nullptr) << name;
    auto* merge = box->findChild<QPushButton*>("save-conflict.merge");
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->text(), "Merge Changes");
    QTest::mouseClick(merge, Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(box.isNull());
    // The choice takes the alert away at once. The merge itself is still queued and reports only
    // after runAll().
    EXPECT_FALSE(alerts->isPresented());
    harness.runAll();
    auto failure = alerts->alert();
    // value_or supplies an empty alert if none came, so a missing failure ends the test here
    // instead of dereferencing nothing below.
    ASSERT_EQ(failure.value_or(ui::Alert{}).id, "merge-failure");

    // Its OK, found by its identifier, brings the choice back.
    box = presentAlert(&window, *failure);
    drainEvents();
    auto* ok = box->findChild<QPushButton*>("merge-failure.ok");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(box.isNull());
    // Confirming the failure has not resolved the conflict, so the four choices must be offered
    // again; the alert is dereferenced next.
    ASSERT_TRUE(alerts->isPresented());

    // Escape on the choice is Cancel: the conflict stays, the alert goes.
    box = presentAlert(&window, *alerts->alert());
    drainEvents();
    QTest::keyClick(box, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(box.isNull());
    EXPECT_FALSE(alerts->isPresented());
    EXPECT_TRUE(session->saveConflict());
}

}  // namespace
}  // namespace tessaly::testing
