/*
 * Drives the entry editor's real widgets with simulated keys and clicks, over a session opened
 * from a fixture file. A test builds a form for creating or editing, opens it as a sheet on a
 * shared window and finds the widgets by object name. Outcomes are read from the widgets, the
 * form, the session and the list of completions. Input has to be followed by drainEvents() for
 * Qt's events, and saving also by the harness's runAll() for its queued work, before a result can
 * be checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::greyWithPointerAt;
using testing::screenshot;

class EntryEditViewTest : public ::testing::Test {
protected:
    tessaly::testing::SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Collects each completion, so a test can tell that a sheet ended exactly once or not yet.
    std::vector<ui::EntryEditCompletion> completions;
    // Declared after the harness and the session, so it is destroyed before them.
    QWidget window;

    DatabaseReference reference;

    void SetUp() override {
        reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        session = harness.unlocked(reference, "fixture");
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
        window.resize(700, 640);
        window.show();
    }

    // Returns a reference to the session's own entry. A test that changes the entry has to copy
    // what it wants to compare later.
    const KPEntry& entryTitled(const std::string& title) {
        for (const auto& [id, entry] : session->entryIndex())
            if (entry->title == title) return *entry;
        throw std::runtime_error("no entry " + title);
    }

    // Drains the events once, so that the sheet is shown before the test looks at it. The form is
    // taken by value: a caller that keeps its own pointer can still read the model afterwards.
    EntryEditSheet* open(std::shared_ptr<ui::EntryEditViewModel> form) {
        auto* sheet = openEntryEditor(&window, session, std::move(form), {}, {},
                                      [this](ui::EntryEditCompletion c) { completions.push_back(c); });
        drainEvents();
        return sheet;
    }

    template <class T>
    static T* find(QWidget* root, const char* name) {
        // Searches all levels below the root, and both the type and the object name have to match.
        auto* found = root->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST_F(EntryEditViewTest, CreatingAnEntry) {
    auto* sheet = open(ui::EntryEditViewModel::initCreating(*session->topLevelGroupID(), {"Mail", "Work"}, {}));
    EXPECT_EQ(sheet->windowTitle(), "New Entry");
    // Its own 560 high: Notes and Auto-Type scroll inside, Create stays in sight.
    EXPECT_EQ(sheet->height(), 560);
    auto* editor = sheet->editor();
    auto* save = find<QPushButton>(editor, "entry-edit.save");
    // The button's rectangle is moved into the sheet's coordinates, and all of it has to lie
    // inside.
    EXPECT_TRUE(sheet->rect().contains(QRect(save->mapTo(sheet, QPoint()), save->size())));
    EXPECT_EQ(save->text(), "Create");
    EXPECT_FALSE(save->isEnabled());
    // Asks whether the row would show when the editor does, so it tests the row's own state and
    // not that of the window.
    EXPECT_TRUE(find<QPushButton>(editor, "entry-edit.group")->isVisibleTo(editor));
    EXPECT_EQ(find<QPushButton>(editor, "entry-edit.group")->text(), "Imported");
    EXPECT_FALSE(find<QPushButton>(editor, "entry-edit.delete")->isVisibleTo(editor));
    // A new entry's password is readable while it is typed; the editing test expects it hidden.
    EXPECT_EQ(find<QLineEdit>(editor, "entry-edit.password-field")->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(find<QPushButton>(editor, "entry-edit.totp.enter-link")->isVisibleTo(editor));

    // The markup is typed on purpose: the title has to come back character for character.
    QTest::keyClicks(find<QLineEdit>(editor, "entry-edit.title-field"), "Bank <b>account</b>");
    auto* tags = find<QLineEdit>(editor, "entry-edit.tags-field");
    QTest::keyClicks(tags, "Dev Ops, a/b");
    drainEvents();
    // Return could press Save only if it is enabled and the default button. Without both, the
    // check that Return merely adds the tag would prove nothing.
    ASSERT_TRUE(save->isEnabled() && save->isDefault());
    // Becomes null if the sheet is deleted, so the check below can ask without touching a dead
    // object.
    QPointer<EntryEditSheet> open = sheet;
    QTest::keyClick(tags, Qt::Key_Return);
    harness.runAll();
    drainEvents();
    EXPECT_TRUE(completions.empty()) << "Return adds the tag only";
    ASSERT_TRUE(open && open->isVisible()) << "the editor stays open";
    EXPECT_EQ(editor->model().form().title(), "Bank <b>account</b>");
    // The object name is made from the tag in lower case with hyphens: "Dev Ops" gives "dev-ops"
    // and "a/b" gives "a-b". The tag itself keeps its spelling.
    EXPECT_NE(editor->findChild<QPushButton*>("entry-edit.tag.dev-ops"), nullptr);
    EXPECT_NE(editor->findChild<QPushButton*>("entry-edit.tag.a-b"), nullptr);
    auto* suggestions = editor->tagSuggestions();
    ASSERT_EQ(suggestions->count(), 2);
    EXPECT_EQ(suggestions->identifier(0), "entry-edit.tag-suggestion.mail");
    screenshot(*sheet, "entry-edit-create");
    // The second suggestion is "Work". Once it is a tag it is no longer offered, which leaves one.
    QTest::mouseClick(suggestions, Qt::LeftButton, {}, suggestions->itemRect(1).center());
    drainEvents();
    EXPECT_EQ(editor->model().form().tags(), (std::vector<std::string>{"Dev Ops", "a/b", "Work"}));
    EXPECT_EQ(suggestions->count(), 1);

    QTest::mouseClick(save, Qt::LeftButton);
    harness.runAll();
    drainEvents();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].kind, ui::EntryEditCompletion::Kind::created);
}

// The group row, a button standing as a row, takes the faint layer under the pointer.
TEST_F(EntryEditViewTest, TheGroupRowHighlightsUnderThePointer) {
    auto* sheet = open(ui::EntryEditViewModel::initCreating(*session->topLevelGroupID(), {}, {}));
    auto* group = find<QPushButton>(sheet->editor(), "entry-edit.group");
    // The same pixel is read at rest and under the pointer, so the two greys can be compared
    // directly.
    const QPoint spot(group->width() - 8, group->height() / 2);
    // The offscreen pointer enters the first window that holds it: the sheet stands clear of
    // the window it belongs to.
    sheet->move(window.geometry().right() + 40, window.y());
    // Parks the pointer in the sheet's corner, so that the row is measured without the highlight
    // first.
    QTest::mouseMove(sheet, QPoint(2, 2));
    drainEvents();
    const int resting = qGray(group->grab().toImage().pixel(spot));
    // A lower grey is darker: the highlight has to darken the row.
    EXPECT_LT(greyWithPointerAt(*group, spot, spot), resting);
    screenshot(*sheet, "entry-edit-group-hover");
    QTest::mouseMove(sheet, QPoint(2, 2));
    drainEvents();
    // Exactly the old value, so no trace of the highlight stays once the pointer has left.
    EXPECT_EQ(qGray(group->grab().toImage().pixel(spot)), resting);
}

TEST_F(EntryEditViewTest, EditingAnEntryWithACode) {
    const auto& entry = entryTitled("With code");
    // The test keeps this pointer, so that it can compare the widgets with the form behind them.
    auto form = ui::EntryEditViewModel::initEditing(entry, *session->sessionKey(), {}, {});
    ASSERT_FALSE(form->totpSecret().empty()) << "the fixture's entry has a code";
    auto* sheet = open(form);
    auto* editor = sheet->editor();
    EXPECT_EQ(sheet->windowTitle(), "Edit Entry");
    EXPECT_EQ(find<QPushButton>(editor, "entry-edit.save")->text(), "Save");
    // The group is offered only when creating, deleting only when editing.
    EXPECT_FALSE(find<QPushButton>(editor, "entry-edit.group")->isVisibleTo(editor));
    EXPECT_TRUE(find<QPushButton>(editor, "entry-edit.delete")->isVisibleTo(editor));
    EXPECT_EQ(find<QLineEdit>(editor, "entry-edit.password-field")->echoMode(), QLineEdit::Password);
    auto* secret = find<QLineEdit>(editor, "entry-edit.totp.secret-field");
    EXPECT_TRUE(secret->isVisibleTo(editor));
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(find<QPushButton>(editor, "entry-edit.totp.enter-link")->isVisibleTo(editor));
    auto* digits = find<QComboBox>(editor, "entry-edit.totp.digits-picker");
    EXPECT_EQ(digits->currentText().toLongLong(), form->totpDigits());
    // The box appears exactly when the entry carries a passkey or XML nodes unknown to the
    // program.
    EXPECT_EQ(find<QGroupBox>(editor, "entry-edit.preserved")->isVisibleTo(editor),
              form->passkeyCredential().has_value() || form->unknownXMLNodeCount() > 0);

    auto* period = find<QLineEdit>(editor, "entry-edit.totp.period-field");
    // Selects the old text so that typing replaces it; otherwise 30 followed by "45" would read
    // 3045.
    period->selectAll();
    QTest::keyClicks(period, "45");
    drainEvents();
    EXPECT_EQ(form->totpPeriod(), 45);
    EXPECT_TRUE(find<QPushButton>(editor, "entry-edit.save")->isEnabled());
    screenshot(*sheet, "entry-edit-code");

    // Removing the code brings the two buttons back.
    editor->model().confirmRemoveTOTP();
    drainEvents();
    EXPECT_TRUE(find<QPushButton>(editor, "entry-edit.totp.enter-key")->isVisibleTo(editor));
    // The 45 typed above is gone as well: the period is back at its default.
    EXPECT_EQ(period->text(), "30");
}

TEST_F(EntryEditViewTest, SetupLinkSheetShowsItsError) {
    auto* sheet = open(ui::EntryEditViewModel::initCreating(*session->topLevelGroupID(), {}, {}));
    auto* editor = sheet->editor();
    QTest::mouseClick(find<QPushButton>(editor, "entry-edit.totp.enter-link"), Qt::LeftButton);
    drainEvents();
    auto* link = editor->findChild<TOTPSetupLinkSheet*>();
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->applyButton()->isEnabled());
    // Blanks alone don't count as a link, so Apply stays disabled.
    QTest::keyClicks(link->field(), "  ");
    EXPECT_FALSE(link->applyButton()->isEnabled());
    link->field()->clear();
    // A counter-based link is enough to enable Apply; it is refused only when applied, and the
    // sheet stays open with the reason.
    QTest::keyClicks(link->field(), "otpauth://hotp/Example?secret=GEZDGNBV");
    QTest::mouseClick(link->applyButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(link->isVisible());
    EXPECT_TRUE(link->error()->isVisible());
    EXPECT_EQ(link->error()->text(),
              "This setup link uses an unsupported code type. Only time-based (TOTP) codes are supported.");
    screenshot(*link, "entry-edit-link-error");

    link->field()->setText("otpauth://totp/Example?secret=GEZDGNBV&period=20");
    QTest::mouseClick(link->applyButton(), Qt::LeftButton);
    drainEvents();
    drainEvents();
    // findChild would also return a hidden sheet, so it has to be deleted and not just closed. The
    // events are drained twice before this check.
    EXPECT_EQ(editor->findChild<TOTPSetupLinkSheet*>(), nullptr);
    EXPECT_FALSE(editor->model().showTOTPSetupLink());
    EXPECT_TRUE(find<QLineEdit>(editor, "entry-edit.totp.secret-field")->isVisibleTo(editor));
    // Comes from period=20 in the link, not from the default of 30.
    EXPECT_EQ(find<QLineEdit>(editor, "entry-edit.totp.period-field")->text(), "20");
}

TEST_F(EntryEditViewTest, LockPromptClosesTheOpenSheets) {
    const auto& entry = entryTitled("With code");
    auto* sheet = open(ui::EntryEditViewModel::initEditing(entry, *session->sessionKey(), {}, {}));
    auto* editor = sheet->editor();
    // Makes an unsaved change, which is what the prompt asks about.
    QTest::keyClicks(find<QLineEdit>(editor, "entry-edit.title-field"), " changed");
    // Opens a second sheet above the editor, so the lock request finds one that it has to close.
    editor->model().setShowGroupPicker(true);
    drainEvents();
    ASSERT_NE(editor->findChild<QDialog*>("entry-edit.group-picker"), nullptr);

    session->requestLock(true);
    drainEvents();
    drainEvents();
    auto* prompt = editor->findChild<QMessageBox*>("entry-edit.lock-prompt");
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), "Save your changes before locking?");
    EXPECT_FALSE(editor->model().showGroupPicker());
    screenshot(*sheet, "entry-edit-lock-prompt");

    // Escape is Keep Editing: a lock the user asked for is dropped.
    QTest::keyClick(prompt, Qt::Key_Escape);
    drainEvents();
    harness.runAll();
    drainEvents();
    // No request is left over that could lock the session later.
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
}

// The server is away: the save fails, and Discard Changes leaves the entry as saved, with no
// change left for a later save.
TEST_F(EntryEditViewTest, DiscardAfterAFailedSaveLeavesNothingPending) {
    auto operations = harness.operations();
    // Replaces only the step that saves the file, so opening and editing work as usual and each
    // save fails with the same error.
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
        throw DatabaseSaveError(DatabaseSaveErrorCode::networkUnavailable);
    };
    // The session from SetUp has working operations, so it is locked and the file opened again
    // with the failing ones.
    session->lock(true);
    session = harness.unlocked(reference, "fixture", operations);
    ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    const auto& entry = entryTitled("With code");
    // The id and the notes are copied now, because the entry is changed by the save attempt and
    // looked up again afterwards.
    const Uuid id = entry.id;
    const auto notes = entry.notes;
    auto* sheet = open(ui::EntryEditViewModel::initEditing(entry, *session->sessionKey(), {}, {}));
    auto* editor = sheet->editor();
    QTest::keyClicks(find<QPlainTextEdit>(editor, "entry-edit.notes-field"), "discarded notes");
    drainEvents();
    auto* save = find<QPushButton>(editor, "entry-edit.save");
    ASSERT_TRUE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    drainEvents();
    harness.runAll();
    drainEvents();
    auto* error = editor->findChild<QMessageBox*>("entry-edit.error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "Couldn\u2019t Update Entry");
    // Closes the message; the editor stays open behind it.
    QTest::keyClick(error, Qt::Key_Return);
    drainEvents();
    // The failed save leaves the edit in the session's memory, so discarding has to undo it there
    // and not just close the form.
    EXPECT_EQ(session->entry(id)->notes, "discarded notes");

    QTest::mouseClick(find<QPushButton>(editor, "entry-edit.cancel"), Qt::LeftButton);
    drainEvents();
    auto* discard = editor->findChild<QMessageBox*>("entry-edit.discard");
    ASSERT_NE(discard, nullptr);
    QAbstractButton* discardButton = nullptr;
    // Picks the button by its text, so the test doesn't depend on the order of the buttons.
    for (auto* button : discard->buttons())
        if (button->text() == "Discard Changes") discardButton = button;
    ASSERT_NE(discardButton, nullptr);
    QTest::mouseClick(discardButton, Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], ui::EntryEditCompletion::cancelled());
    // The session shows the notes from before the edit again.
    EXPECT_EQ(session->entry(id)->notes, notes);
    // Without a draft, a later save has nothing of the discarded edit to write.
    EXPECT_EQ(session->draft(), nullptr);
}

TEST_F(EntryEditViewTest, ClosingTheSheetIsCancel) {
    auto* sheet = open(ui::EntryEditViewModel::initCreating(*session->topLevelGroupID(), {}, {}));
    // Nothing was typed, so there is nothing to discard: the sheet ends with one cancelled
    // completion and without asking.
    sheet->reject();
    drainEvents();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], ui::EntryEditCompletion::cancelled());
}

}  // namespace
}  // namespace tessaly
