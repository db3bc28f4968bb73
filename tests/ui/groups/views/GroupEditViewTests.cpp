/*
 * Drives the group editor sheet and the icon picker as real widgets, with simulated keys and
 * clicks, and compares what they show with the editor's form and the session. The fixture's local
 * save fails by throwing, so a save that is started ends in the error path. Two queues matter:
 * drainEvents() lets Qt deliver input, updates and closings, while harness.runAll() runs the
 * session's work. A test that saves or locks drains both before it checks the outcome.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"
#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Reason = DatabaseViewModel::PendingLockRequest::Reason;

class GroupEditViewTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Parent of the sheets. It is shown in SetUp so that visibility checks on its children can
    // succeed.
    QWidget window;
    // Counts calls of the editor's completion callback; it stays 0 as long as the editor has not
    // finished.
    int completions = 0;
    // Set by open() and deleted in TearDown. Deleting a child also removes it from its Qt parent,
    // so the window does not delete it a second time; in tests without an editor the pointer stays
    // null.
    GroupEditView* view = nullptr;

    void SetUp() override {
        auto operations = harness.operations();
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced to return void.
        operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                                  const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
            throw SaveError(SaveErrorCode::databaseLocationUnavailable);
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
        auto tree = sessionTree();
        tree->groups[0]->tags = {"Work"};
        tree->groups[0]->searchingEnabled = KPInheritableBool::disabled;
        auto inbox = KPGroup::make(sessionUuid(5), "Inbox");
        tree->groups[0]->groups.push_back(inbox);
        // Tags used by entries become suggestions in the editor; the one with a space and a slash
        // tests how object names are formed.
        tree->entries[0].tags = {"Home", "My Tag/Work", "finance"};
        SessionHarness::installByHand(*session, tree);
        session->setOpenTimeSHA512(Bytes(64, 1));
        window.resize(560, 760);
        window.show();
    }

    void TearDown() override { delete view; }

    // Opens the editor for a group, Mail by default. Call it once per test, since the view pointer
    // keeps only the latest editor.
    GroupEditView& open(int group = 2) {
        view = new GroupEditView(*session, GroupEditViewModel::make(*session, sessionUuid(group)),
                                 [this] { ++completions; }, {}, &window);
        view->resize(520, 720);
        view->show();
        drainEvents();
        return *view;
    }

    // Looks a child up by object name and gives null when there is none, which tests use to show
    // that a chip does not exist.
    template <class T>
    T* find(const char* name) {
        return view->findChild<T*>(name);
    }
};

TEST_F(GroupEditViewTest, CleanFormThenChipsAndSuggestions) {
    auto& editor = open();
    EXPECT_EQ(editor.nameField()->text(), "Mail");
    EXPECT_FALSE(editor.saveButton()->isEnabled());
    // The toggle stands for exclusion, so it is checked for Mail, whose own flag is disabled. The
    // note about inheritance is missing because the parent is not hidden.
    EXPECT_TRUE(editor.autoFillToggle()->isChecked());
    EXPECT_EQ(editor.inheritedNote(), nullptr);
    ASSERT_NE(find<QToolButton>("group-edit.tag.work"), nullptr);
    EXPECT_EQ(find<QToolButton>("group-edit.tag.work")->accessibleName(), "Remove tag Work");
    auto* suggestions = editor.tagSuggestions();
    const int home = suggestions->indexOf("group-edit.tag-suggestion.home");
    // A negative index means no such suggestion. The index found here is used again after the
    // suggestion is hidden, as hiding keeps it in the list.
    ASSERT_GE(home, 0);
    EXPECT_TRUE(suggestions->isShown(home));
    EXPECT_EQ(editor.iconButton()->accessibleDescription(), QString::number(editor.controller().form().iconID()));
    screenshot(editor, "group-edit-clean");

    // Typed but not submitted: no chip, yet the suggestion goes.
    QTest::keyClicks(editor.tagsField(), "Home");
    drainEvents();
    EXPECT_FALSE(suggestions->isShown(home));
    EXPECT_TRUE(suggestions->itemRect(home).isEmpty()) << "a hidden suggestion takes no room";
    EXPECT_EQ(find<QToolButton>("group-edit.tag.home"), nullptr);
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    // An editor with changes is registered with the session under its ID.
    EXPECT_TRUE(session->unsavedEditorIDs().contains(editor.controller().editorID()));

    // Submitting «a;b» adds two chips and empties the field.
    editor.tagsField()->clear();
    QTest::keyClicks(editor.tagsField(), "a;b");
    QTest::keyClick(editor.tagsField(), Qt::Key_Return);
    drainEvents();
    EXPECT_NE(find<QToolButton>("group-edit.tag.a"), nullptr);
    EXPECT_NE(find<QToolButton>("group-edit.tag.b"), nullptr);
    EXPECT_EQ(editor.tagsField()->text(), "");
    EXPECT_TRUE(suggestions->isShown(home));
    // Return in the tag field never reaches the sheet's Save.
    EXPECT_FALSE(editor.controller().isSubmitting());
    // Runs any queued save: had Return started one, it would have thrown and raised the alert that
    // must be absent.
    harness.runAll();
    EXPECT_FALSE(editor.errorAlert());
    // A suggestion with a slash in its name.
    const int slash = suggestions->indexOf("group-edit.tag-suggestion.my-tag-work");
    ASSERT_GE(slash, 0);
    ASSERT_TRUE(suggestions->isShown(slash));
    // The suggestions are areas within one widget, not child buttons, so the click is aimed at the
    // item's rectangle.
    QTest::mouseClick(suggestions, Qt::LeftButton, {}, suggestions->itemRect(slash).center());
    drainEvents();
    EXPECT_NE(find<QToolButton>("group-edit.tag.my-tag-work"), nullptr);
    QTest::keyClicks(editor.nameField(), " Box");
    drainEvents();
    screenshot(editor, "group-edit-modified");
    EXPECT_EQ(editor.controller().form().name(), "Mail Box");
}

TEST_F(GroupEditViewTest, ParentHiddenShowsTheNoteAndEscapeAsksBeforeDiscarding) {
    // Inbox has no flag of its own and lies in the hidden group Mail, so the toggle shows the
    // inherited exclusion as checked.
    auto& editor = open(5);
    ASSERT_NE(editor.inheritedNote(), nullptr);
    EXPECT_TRUE(editor.autoFillToggle()->isChecked());
    // Unchecking must store an explicit enabled value, because going back to inheriting would
    // leave the group hidden. It also makes the form dirty, which the Escape check needs.
    editor.autoFillToggle()->click();
    drainEvents();
    EXPECT_EQ(editor.controller().form().payload().searchingEnabled, InheritableBoolPayload::enabled);
    QTest::keyClick(&editor, Qt::Key_Escape);
    drainEvents();
    ASSERT_NE(editor.discardConfirmation(), nullptr);
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(editor.isVisible());
}

TEST_F(GroupEditViewTest, AFailedSaveShowsCouldNotUpdateGroup) {
    auto& editor = open();
    QTest::keyClicks(editor.nameField(), "2");
    drainEvents();
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
    drainEvents();
    // The order matters: the click is delivered first, then the queued save runs and throws, and
    // the next drain lets the alert appear.
    harness.runAll();
    drainEvents();
    ASSERT_NE(editor.errorAlert(), nullptr);
    EXPECT_EQ(editor.errorAlert()->text(), "Couldn’t Update Group");
    EXPECT_FALSE(editor.errorAlert()->informativeText().isEmpty());
    EXPECT_EQ(completions, 0);
    // The editor reports the failure itself, so the session must not hold the same error as well.
    EXPECT_FALSE(session->saveError());
    screenshot(*editor.errorAlert(), "group-edit-error");
    screenshot(editor, "group-edit-after-error");
    // Falls back to the first button when the alert has no standard Ok button.
    editor.errorAlert()->button(QMessageBox::Ok) ? editor.errorAlert()->button(QMessageBox::Ok)->click()
                                                 : editor.errorAlert()->buttons().first()->click();
    drainEvents();
    EXPECT_EQ(editor.errorAlert(), nullptr);
    // Dismissing the alert must also clear the message in the controller, not just close the
    // window.
    EXPECT_FALSE(editor.controller().editingErrorMessage());
}

TEST_F(GroupEditViewTest, TheLockPromptSurvivesEscapeAndClosesThePicker) {
    auto& editor = open();
    // The change is needed for the prompt: it gives the session an editor with unsaved work when
    // the lock is requested.
    QTest::keyClicks(editor.nameField(), "2");
    QTest::mouseClick(editor.iconButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(editor.iconPicker(), nullptr);
    session->requestLock(false);
    drainEvents();
    drainEvents();
    EXPECT_EQ(editor.iconPicker(), nullptr);
    QMessageBox* prompt = editor.lockPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), "Save your changes before locking?");
    // Tries the usual ways to dismiss a message box one after another: the key, reject() and
    // close(). The lock request needs a decision, so none of them may remove the prompt.
    QTest::keyClick(prompt, Qt::Key_Escape);
    prompt->reject();
    prompt->close();
    drainEvents();
    // Compares pointers, so a prompt that was closed and replaced by a new one would fail too.
    EXPECT_EQ(editor.lockPrompt(), prompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_TRUE(session->pendingLockRequest());
    screenshot(*prompt, "group-edit-lock-prompt");

    // Discard and Lock completes the editor and locks.
    for (QAbstractButton* button : prompt->buttons())
        if (button->text() == "Discard and Lock") button->click();
    drainEvents();
    harness.runAll();
    drainEvents();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
}

TEST_F(GroupEditViewTest, IconPickerReportsTheChoiceAndCancelReportsNothing) {
    std::vector<std::int64_t> chosen;
    auto* picker = new GroupIconPickerView("", 60, [&](std::int64_t id) { chosen.push_back(id); }, &window);
    // Qt deletes the picker after it closes, so the pointer is not used after the click that makes
    // the choice.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->show();
    drainEvents();
    drainEvents();
    EXPECT_EQ(picker->windowTitle(), "Group Icon");
    ASSERT_EQ(picker->cells().size(), 69u);
    for (std::size_t i = 0; i < picker->cells().size(); ++i) {
        auto* cell = picker->cells()[i];
        EXPECT_EQ(cell->objectName(), QString("group-icon-picker.icon.%1").arg(i));
        EXPECT_EQ(cell->isChecked(), i == 60) << i;
    }
    // The selected cell is scrolled into the middle of the view.
    auto* selected = picker->cell(60);
    // Converts the cell's top left corner to viewport coordinates. A top of at least 0 and a
    // bottom within the viewport height mean the whole cell height is visible.
    const QPoint inViewport = selected->mapTo(picker->scrollArea()->viewport(), QPoint(0, 0));
    EXPECT_GT(picker->scrollArea()->verticalScrollBar()->value(), 0);
    EXPECT_GE(inViewport.y(), 0);
    EXPECT_LE(inViewport.y() + selected->height(), picker->scrollArea()->viewport()->height());
    screenshot(*picker, "group-icon-picker");
    QTest::mouseClick(picker->cell(60), Qt::LeftButton);
    drainEvents();
    // Clicking the cell that is already selected still reports it, exactly once.
    EXPECT_EQ(chosen, std::vector<std::int64_t>{60});

    // There is no cell for 99, as the cells end at 68: nothing is checked and the view stays at
    // the top.
    auto* other = new GroupIconPickerView("Mail", 99, [&](std::int64_t id) { chosen.push_back(id); }, &window);
    other->setAttribute(Qt::WA_DeleteOnClose);
    other->show();
    drainEvents();
    EXPECT_EQ(other->windowTitle(), "Mail");
    for (auto* cell : other->cells()) EXPECT_FALSE(cell->isChecked());
    EXPECT_EQ(other->scrollArea()->verticalScrollBar()->value(), 0);
    other->findChild<QPushButton*>("group-icon-picker.cancel")->click();
    drainEvents();
    // The one element is the 60 from the first picker; cancelling added nothing.
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(GroupEditViewTest, TheIconPickerWritesIntoTheForm) {
    auto& editor = open();
    QTest::mouseClick(editor.iconButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(editor.iconPicker(), nullptr);
    QTest::mouseClick(editor.iconPicker()->cell(3), Qt::LeftButton);
    drainEvents();
    drainEvents();
    // The choice has to reach the form and the button's description, and both the picker and the
    // controller's flag for it have to be gone.
    EXPECT_EQ(editor.controller().form().iconID(), 3);
    EXPECT_EQ(editor.iconButton()->accessibleDescription(), "3");
    EXPECT_EQ(editor.iconPicker(), nullptr);
    EXPECT_FALSE(editor.controller().isShowingIconPicker());
}

}  // namespace
}  // namespace tessaly::testing
