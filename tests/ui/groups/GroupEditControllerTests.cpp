/*
 * Drives a group editor over a session whose queues the tests run by hand and whose write step is
 * a lambda in the fixture. A test edits the form, calls an editor or session action, checks the
 * state in between, and uses harness.runAll() to let queued work finish. The checks follow three
 * things: whether the editor is registered with the session as holding unsaved changes, which
 * reason a pending lock request waits for, and how often the editor reports completion.
 */
#include <gtest/gtest.h>

#include "Tessaly/session/DatabaseSaveError.hpp"
#include "Tessaly/ui/groups/GroupEditController.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Reason = DatabaseViewModel::PendingLockRequest::Reason;
using Kind = DatabaseViewModel::State::Kind;

// A session over the manual queues whose saves succeed or fail as the test says; the group
// editor edits Mail (2).
class GroupEditControllerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the editor goes first, then the session it was built
    // on, then the harness that supplied the runtime. Keep this order when adding members.
    SessionHarness harness;
    int saves = 0;
    bool failSaves = false;
    std::vector<std::string> savedNames;
    std::shared_ptr<DatabaseViewModel> session;
    int completions = 0;
    std::unique_ptr<GroupEditController> editor;

    void SetUp() override {
        auto operations = harness.operations();
        operations.localSave = [this](const DatabaseDraft& draft, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
            // Counted before the throw, so a failed attempt also raises saves, while savedNames
            // records only attempts that got past it.
            ++saves;
            if (failSaves) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
            const auto root = draft.currentRootGroup();
            for (const auto& group : root->groups)
                if (group->id == sessionUuid(2)) savedNames.push_back(group->name);
            return SaveResult::saved(Bytes(64, static_cast<std::uint8_t>(saves)));
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
        auto tree = sessionTree();
        tree->groups[0]->iconID = 200;  // another program's number
        SessionHarness::installByHand(*session, tree);
        session->setOpenTimeSHA512(Bytes(64, 1));
        open();
    }

    void open() {
        editor = std::make_unique<GroupEditController>(*session, GroupEditViewModel::make(*session, sessionUuid(2)),
                                                       [this] { ++completions; });
        editor->start();
    }

    // A fresh session and editor; the old editor goes before its session.
    void restart() {
        editor.reset();
        // failSaves, savedNames and the harness itself keep their values, so a test that changes
        // them must reset them before it relies on a fresh start.
        completions = 0;
        saves = 0;
        SetUp();
    }

    bool registered() const { return session->unsavedEditorIDs().contains(editor->editorID()); }
};

TEST_F(GroupEditControllerTest, CleanFormCancelsAtOnce) {
    EXPECT_FALSE(registered());
    EXPECT_FALSE(editor->isSaveEnabled());
    EXPECT_TRUE(editor->isCancelEnabled());
    // A number without a symbol shows the folder.
    EXPECT_EQ(editor->iconSymbol(), "folder.fill");
    editor->cancel();
    EXPECT_FALSE(editor->showsDiscardConfirmation());
    EXPECT_EQ(completions, 1);
}

TEST_F(GroupEditControllerTest, RegistrationFollowsTheForm) {
    editor->form().setName("Post");
    EXPECT_TRUE(registered());
    EXPECT_TRUE(editor->isSaveEnabled());
    // Typing the stored name back makes the form clean again: the state follows a comparison of
    // values, not whether a setter was called.
    editor->form().setName("Mail");
    EXPECT_FALSE(registered());
    editor->form().setPendingTagText("x");
    EXPECT_TRUE(registered());
    // A lock now waits for this editor.
    session->requestLock(true);
    EXPECT_EQ(session->pendingLockRequest()->reason, Reason::openEditor);
    // The prompt carries the flag given to requestLock, so true here; a request with false gives a
    // prompt holding false.
    EXPECT_EQ(editor->pendingLockPrompt(), true);
    // Leaving the screen gives the identifier up.
    const Uuid id = editor->editorID();
    editor.reset();
    EXPECT_FALSE(session->unsavedEditorIDs().contains(id));
}

TEST_F(GroupEditControllerTest, SaveHandsTheFormOverAndCompletes) {
    editor->form().setName(" Post ");
    editor->form().setPendingTagText("t1;t2");
    // The edit reaches the session inside save(), before the queues run: the name is trimmed to
    // Post and t1;t2 becomes two tags. From then on the draft holds the change, so the editor is
    // no longer registered although the save has not finished.
    editor->save();
    EXPECT_TRUE(editor->isSubmitting());
    EXPECT_TRUE(editor->isBusy());
    EXPECT_FALSE(editor->isSaveEnabled());
    EXPECT_FALSE(editor->isCancelEnabled());
    EXPECT_FALSE(registered());
    // The foreign icon number went back unchanged with the rest of the edit.
    EXPECT_EQ(session->group(sessionUuid(2))->iconID, 200);
    EXPECT_EQ(session->group(sessionUuid(2))->name, "Post");
    EXPECT_EQ(session->group(sessionUuid(2))->tags, (std::vector<std::string>{"t1", "t2"}));
    harness.runAll();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(editor->isSubmitting());
    EXPECT_FALSE(session->saveError());
}

TEST_F(GroupEditControllerTest, SavingOverlayOnlyWhileTheSessionIsNotSavingItself) {
    editor->form().setNotes("x");
    editor->save();
    // The session reports its own save while it writes: the editor shows no overlay then.
    EXPECT_EQ(editor->showsSavingOverlay(), !session->isSaving());
    harness.runAll();
    EXPECT_FALSE(editor->showsSavingOverlay());
}

TEST_F(GroupEditControllerTest, RefusedUpdatesShowCouldNotUpdateGroup) {
    struct Case {
        const char* name;
        std::function<void(GroupEditController&, DatabaseViewModel&)> prepare;
    };
    // The stored icon number 200 is foreign too but is accepted when unchanged; 300 is a new
    // choice and is refused.
    const Case cases[] = {
        {"a new icon number outside the table",
         [](GroupEditController& e, DatabaseViewModel&) { e.form().setIconID(300); }},
        {"the group gone meanwhile",
         [](GroupEditController& e, DatabaseViewModel& s) {
             // Changed before the deletion, so the form is modified and the editor registered when
             // save() finds the group gone.
             e.form().setNotes("x");
             s.deleteGroup(sessionUuid(2), false);
         }},
    };
    for (const auto& c : cases) {
        restart();
        c.prepare(*editor, *session);
        // Taken after prepare, because deleting the group changes the draft itself; what is
        // compared below is the effect of save() alone.
        const auto draft = session->draft();
        editor->save();
        ASSERT_TRUE(editor->editingErrorMessage()) << c.name;
        EXPECT_FALSE(editor->editingErrorMessage()->empty()) << c.name;
        EXPECT_FALSE(editor->isSubmitting()) << c.name;
        // Unlike after a failed write, the draft does not hold the form, so the editor must stay
        // registered or a lock would no longer wait for it.
        EXPECT_TRUE(registered()) << c.name;
        EXPECT_EQ(session->draft(), draft) << c.name;
        harness.runAll();
        EXPECT_EQ(saves, 0) << c.name;
        EXPECT_EQ(completions, 0) << c.name;
        editor->dismissError();
        EXPECT_FALSE(editor->editingErrorMessage()) << c.name;
    }
}

// A failed save keeps the editor open; typing afterwards registers it again, so a lock waits
// for it and "Save and Lock" writes the newest form.
TEST_F(GroupEditControllerTest, FailedSaveThenLaterTypingIsNotLost) {
    failSaves = true;
    editor->form().setName("First");
    editor->save();
    harness.runAll();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(editor->editingErrorMessage());
    EXPECT_EQ(*editor->editingErrorMessage(),
              DatabaseSaveError::from(std::make_exception_ptr(SaveError(SaveErrorCode::databaseLocationUnavailable)))
                  .what());
    EXPECT_FALSE(session->saveError()) << "reported once, in the editor";
    EXPECT_FALSE(registered()) << "the draft holds the form";
    editor->dismissError();

    // The draft still holds First from the failed save, so Second is a new difference and
    // registers the editor again.
    editor->form().setName("Second");
    EXPECT_TRUE(registered());
    session->requestLock(false);
    // The draft is unsaved as well, yet the open editor is named first: its form is newer than the
    // draft.
    ASSERT_EQ(session->pendingLockRequest()->reason, Reason::openEditor);
    ASSERT_EQ(editor->pendingLockPrompt(), false);

    failSaves = false;
    editor->saveAndLock();
    harness.runAll();
    EXPECT_EQ(savedNames, std::vector<std::string>{"Second"});
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session->state().kind, Kind::locked);
}

TEST_F(GroupEditControllerTest, LockPromptClosesPickerAndConfirmation) {
    editor->form().setNotes("x");
    editor->showIconPicker();
    editor->cancel();
    EXPECT_TRUE(editor->showsDiscardConfirmation());
    EXPECT_TRUE(editor->isShowingIconPicker());
    session->requestLock(true);
    harness.runAll();
    EXPECT_EQ(editor->pendingLockPrompt(), true);
    EXPECT_FALSE(editor->isShowingIconPicker());
    EXPECT_FALSE(editor->showsDiscardConfirmation());

    // Keep Editing after a lock the user asked for: the session stays open with the form.
    editor->keepEditingAfterLockPrompt();
    harness.runAll();
    EXPECT_FALSE(session->pendingLockRequest());
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_FALSE(editor->pendingLockPrompt());
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(editor->form().notes(), "x");
}

TEST_F(GroupEditControllerTest, KeepEditingAfterAScreenLockNeedsTheOwner) {
    for (bool passes : {true, false}) {
        restart();
        harness.ownerCheckPasses = passes;
        editor->form().setNotes("x");
        session->requestLock(false);
        // After requestLock(false), Keep Editing depends on the owner check: when it passes the
        // session stays open, when it fails the session locks.
        editor->keepEditingAfterLockPrompt();
        harness.runAll();
        EXPECT_EQ(session->state().kind, passes ? Kind::unlocked : Kind::locked) << passes;
    }
}

TEST_F(GroupEditControllerTest, NoPromptForADraftLockOrAnUnchangedForm) {
    session->createGroup("Other", sessionUuid(1));
    session->requestLock(true);
    EXPECT_EQ(session->pendingLockRequest()->reason, Reason::draft);
    EXPECT_FALSE(editor->pendingLockPrompt());
    editor->form().setNotes("x");
    EXPECT_FALSE(editor->pendingLockPrompt()) << "the request waits for the draft, not this editor";
}

TEST_F(GroupEditControllerTest, DiscardAndLockLeavesTheDraftToTheWorkspace) {
    session->createGroup("Other", sessionUuid(1));
    editor->form().setNotes("x");
    session->requestLock(true);
    // Both the draft and the form hold unsaved changes here. The lock deals with them in turn: the
    // editor first, and once its form is discarded a request with the reason draft is pending and
    // the session stays unlocked.
    ASSERT_EQ(session->pendingLockRequest()->reason, Reason::openEditor);
    const Uuid id = editor->editorID();
    editor->discardAndLock();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(session->unsavedEditorIDs().contains(id));
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    ASSERT_TRUE(session->pendingLockRequest());
    EXPECT_EQ(session->pendingLockRequest()->reason, Reason::draft);
    EXPECT_EQ(session->group(sessionUuid(2))->notes, "");

    // Without other edits the session locks.
    restart();
    editor->form().setNotes("x");
    session->requestLock(true);
    editor->discardAndLock();
    // Checked without running the queues: with nothing left to wait for, the lock happens within
    // discardAndLock().
    EXPECT_EQ(session->state().kind, Kind::locked);
}

TEST_F(GroupEditControllerTest, SaveAndLockWhoseUpdateIsRefusedKeepsPrompting) {
    // A new number outside the table, so the update is refused inside saveAndLock(). The lock must
    // not go ahead then: the prompt stays, the editor does not complete and nothing is written.
    editor->form().setIconID(300);
    session->requestLock(true);
    editor->saveAndLock();
    EXPECT_TRUE(editor->editingErrorMessage());
    EXPECT_EQ(editor->pendingLockPrompt(), true);
    EXPECT_EQ(completions, 0);
    harness.runAll();
    EXPECT_EQ(saves, 0);
}

TEST_F(GroupEditControllerTest, DiscardConfirmation) {
    editor->form().setNotes("x");
    editor->cancel();
    EXPECT_TRUE(editor->showsDiscardConfirmation());
    editor->keepEditingAfterDiscardConfirmation();
    EXPECT_FALSE(editor->showsDiscardConfirmation());
    EXPECT_EQ(completions, 0);
    editor->cancel();
    const auto draft = session->draft();
    editor->discardChanges();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session->draft(), draft);
}

TEST_F(GroupEditControllerTest, SaveWhileTheSessionSavesIsDisabled) {
    editor->form().setNotes("x");
    session->createGroup("Other", sessionUuid(1));
    session->save();
    EXPECT_TRUE(session->isSaving());
    EXPECT_TRUE(editor->isBusy());
    EXPECT_FALSE(editor->isSaveEnabled());
    EXPECT_FALSE(editor->isCancelEnabled());
    EXPECT_FALSE(editor->showsSavingOverlay());
    harness.runAll();
    // The form's own change is still unsaved, so Save comes back once the session is idle.
    EXPECT_TRUE(editor->isSaveEnabled());
}

}  // namespace
}  // namespace tessaly::testing
