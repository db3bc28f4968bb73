// The editor's save, delete, cancel and lock handling against a real session over a
// KeePassXC-made file, on the manual queues.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::ui {
namespace {

using testing::SessionHarness;
using Kind = EntryEditCompletion::Kind;

// Each test drives a real session through an EntryEditorModel. The session's writes pass through a
// wrapped localSave, and what the editor reports lands in completions. Work waits on the harness's
// queues, so a test calls harness.runAll() before it looks at the outcome of a save or lock, and
// leaves the call out to look at the state in between.
class EntryEditorTest : public ::testing::Test {
protected:
    SessionHarness harness;
    DatabaseReference reference;
    std::shared_ptr<DatabaseViewModel> session;
    // How many of the next writes are to fail. Each failing write takes one off, so with 1 the
    // first try fails and the retry reaches the file.
    int failingSaves = 0;
    // Counts attempts, not successes: it goes up before the failure is thrown, so one failed save
    // and one good one make 2.
    int writes = 0;
    // Kept in the order reported. Tests check the size as well as the content, so an editor that
    // completes twice fails them.
    std::vector<EntryEditCompletion> completions;
    // Answers still owed to the editor. Nothing calls them until a test does, which lets it look
    // at the model while the prompt is open.
    std::vector<std::function<void(bool)>> ownerPrompts;

    void SetUp() override {
        auto operations = harness.operations();
        // Taken by copy before the member is replaced, since the wrapper would otherwise end up
        // calling itself.
        auto write = operations.localSave;
        operations.localSave = [this, write](const DatabaseDraft& draft, const DatabaseReference& ref,
                                             const SymmetricKey& key, const Bytes& expected,
                                             const std::optional<Bytes>& accepted, const SymmetricKey* newKey) {
            ++writes;
            if (failingSaves > 0) {
                --failingSaves;
                // Thrown in place of the real write, so the file keeps its old content and the
                // edit stays pending in the session for a retry.
                throw DatabaseSaveError(DatabaseSaveErrorCode::networkUnavailable);
            }
            return write(draft, ref, key, expected, accepted, newKey);
        };
        reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        session = harness.unlocked(reference, "fixture", operations);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
        // topLevelGroupID() and sessionKey() straight away.
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    }

    // Returns a reference to the entry the session holds, so tests copy history sizes and notes
    // out of it before they edit. An unknown title throws, which gtest reports as a failure of
    // that test.
    const KPEntry& entryTitled(const std::string& title) {
        for (const auto& [id, entry] : session->entryIndex())
            if (entry->title == title) return *entry;
        throw std::runtime_error("no entry " + title);
    }

    // The file as another open of it finds it.
    KPGroupPtr reopened() {
        // Opened without the wrapped operations, so this second session neither uses up
        // failingSaves nor adds to writes.
        auto other = harness.unlocked(reference, "fixture");
        EXPECT_EQ(other->state().kind, DatabaseViewModel::State::Kind::unlocked);
        // The tree is fetched while this session is still unlocked. The lock is then run to its
        // end, so that it does not stay queued and mix with the test's next runAll.
        auto root = other->currentRootGroup();
        other->lock(true);
        harness.runAll();
        return root;
    }

    // Returns copies of every match instead of the first one, so a test can tell one entry from a
    // duplicate, and can keep the result after the tree is gone.
    static std::vector<KPEntry> titled(const KPGroup& root, const std::string& title) {
        std::vector<KPEntry> found;
        for (const auto& entry : root.allEntries())
            if (entry.title == title) found.push_back(entry);
        return found;
    }

    // Wires a form to the session as a view would, including the appeared() call. The prompt
    // callback stores the answer function and drops the text, so a reveal stays undecided until
    // the test answers it.
    std::shared_ptr<EntryEditorModel> editor(std::shared_ptr<EntryEditViewModel> form) {
        auto model = EntryEditorModel::make(
            std::move(form), session, [this](EntryEditCompletion c) { completions.push_back(c); },
            [this](const std::string&, std::function<void(bool)> done) { ownerPrompts.push_back(std::move(done)); });
        model->appeared();
        return model;
    }

    // Looks the entry up by its current title in the session, so a test that has renamed an entry
    // must pass the new title. The session has to be unlocked, as its key is dereferenced.
    std::shared_ptr<EntryEditorModel> editing(const std::string& title) {
        const KPEntry& entry = entryTitled(title);
        return editor(EntryEditViewModel::initEditing(entry, *session->sessionKey(), {}, {}));
    }

    std::shared_ptr<EntryEditorModel> creating() {
        return editor(EntryEditViewModel::initCreating(*session->topLevelGroupID(), {}, {}));
    }

    // The form submitted while the server is away: the editor stays open, its error read.
    void submitAgainstAFailingSave(EntryEditorModel& model) {
        // Set to 1, not added to, so exactly one write fails whatever was left before. The ASSERT
        // below leaves just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        // The error is dismissed so that one seen later belongs to a later try.
        failingSaves = 1;
        model.submit();
        harness.runAll();
        ASSERT_TRUE(model.editingErrorMessage().has_value());
        model.dismissError();
    }

    // Saves what is pending through the session itself, with no editor taking part. After a
    // discard this shows whether the discarded edit would still slip into somebody else's save.
    void saveSucceeds() {
        std::exception_ptr error;
        session->save([&](std::exception_ptr e) { error = e; });
        harness.runAll();
        ASSERT_EQ(error, nullptr);
    }
};

TEST_F(EntryEditorTest, CreateCompletesWithTheNewEntrysID) {
    auto model = creating();
    EXPECT_EQ(model->navigationTitle(), "New Entry");
    EXPECT_EQ(model->saveTitle(), "Create");
    EXPECT_FALSE(model->isSaveEnabled()) << "an untouched form cannot be created";
    EXPECT_TRUE(model->isPasswordVisible());
    EXPECT_TRUE(model->showsGroupSection());
    EXPECT_FALSE(model->showsDeleteSection());
    model->form().setTitle("Fresh");
    // The editor is listed as soon as its form differs, before any submit. A lock request then
    // finds unsaved typing and waits, as SaveAndLockWritesTheEditAndLocks shows.
    EXPECT_TRUE(session->unsavedEditorIDs().contains(model->editorID()));
    ASSERT_TRUE(model->isSaveEnabled());

    model->submit();
    // Checked before runAll, while the write is still queued. This is the one moment at which the
    // submitting state can be seen.
    EXPECT_TRUE(model->isSubmitting());
    EXPECT_TRUE(model->isFormDisabled());
    EXPECT_FALSE(model->isSaveEnabled());
    // The editor leaves the unsaved list at submit, not when the write ends: from here on the
    // session's draft carries the edit, and the form is no longer its sole holder.
    EXPECT_FALSE(session->unsavedEditorIDs().contains(model->editorID()));
    harness.runAll();

    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].kind, Kind::created);
    ASSERT_TRUE(completions[0].entryID.has_value());
    EXPECT_NE(session->entry(*completions[0].entryID), nullptr);
    // Read back from the file, since the session's own index would show the entry even if nothing
    // had been written.
    EXPECT_EQ(titled(*reopened(), "Fresh").size(), 1u);
}

// A Create retried after a failed save updates the entry the first try made.
TEST_F(EntryEditorTest, RetriedCreateMakesOneEntry) {
    auto model = creating();
    model->form().setTitle("Retried");
    failingSaves = 1;
    model->submit();
    harness.runAll();
    EXPECT_TRUE(completions.empty());
    EXPECT_FALSE(model->isSubmitting());
    ASSERT_TRUE(model->editingErrorMessage().has_value());
    // The failure must show up in one place. If the session kept it as well, the same error would
    // be presented twice.
    EXPECT_EQ(session->saveError(), std::nullopt) << "the editor shows its own failure";
    EXPECT_TRUE(model->isSaveEnabled());
    model->dismissError();

    // Changed before the retry, and moved to another group.
    model->form().setUsername("second try");
    // The group's ID belongs to the fixture file, so it is found by name among the picker's
    // options.
    std::optional<Uuid> codes;
    for (const auto& option : model->groupPickerOptions())
        if (option.name == "Codes") codes = option.id;
    ASSERT_TRUE(codes.has_value());
    // The first try already put the entry into the top-level group of the draft. The retry
    // therefore has to move that entry as well as update it; a plain second create would leave two
    // entries titled "Retried".
    model->selectGroup(*codes);
    model->submit();
    harness.runAll();

    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].kind, Kind::created);
    auto root = reopened();
    auto found = titled(*root, "Retried");
    ASSERT_EQ(found.size(), 1u);
    // The reported ID has to be the one in the file, since a caller would use it to select the new
    // entry.
    EXPECT_EQ(found[0].id, *completions[0].entryID);
    EXPECT_EQ(found[0].username, "second try");
    EXPECT_EQ(session->parentGroupID(found[0].id), codes);
    EXPECT_TRUE(found[0].history.empty()) << "the unsaved first try is no version";
}

// A Save retried without changes writes the edit once: one new history version.
TEST_F(EntryEditorTest, RetriedSaveAppliesTheEditOnce) {
    // Copied as a number before the edit. The fixture entry may already have versions, so the
    // tests compare against this count plus one.
    const auto historyBefore = entryTitled("With code").history.size();
    auto model = editing("With code");
    EXPECT_EQ(model->navigationTitle(), "Edit Entry");
    EXPECT_FALSE(model->isPasswordVisible());
    model->form().setTitle("Renamed");
    failingSaves = 1;
    model->submit();
    harness.runAll();
    ASSERT_TRUE(model->editingErrorMessage().has_value());
    EXPECT_TRUE(completions.empty());

    // The form is unchanged since the failed try, whose edit and history version are already in
    // the draft. This submit must just save again; applying the edit a second time would give
    // historyBefore + 2.
    model->submit();
    harness.runAll();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::saved());
    auto found = titled(*reopened(), "Renamed");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].history.size(), historyBefore + 1);
}

// Changed again after a failed save: the retry takes the failed update's place, so the history
// holds the entry as it was saved, once, and never the form in between. An edit made elsewhere
// meanwhile stays.
TEST_F(EntryEditorTest, RetriedSaveWithChangesKeepsOneVersion) {
    const auto historyBefore = entryTitled("With code").history.size();
    auto model = editing("With code");
    model->form().setTitle("First try");
    ASSERT_NO_FATAL_FAILURE(submitAgainstAFailingSave(*model));
    // An edit from outside the editor, placed between the two tries. Replacing the failed update
    // by rolling the draft back to an earlier point would lose this group.
    session->createGroup("Made meanwhile", *session->topLevelGroupID());

    model->form().setTitle("Second try");
    model->submit();
    harness.runAll();
    ASSERT_EQ(completions.size(), 1u);
    auto root = reopened();
    auto found = titled(*root, "Second try");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].history.size(), historyBefore + 1);
    for (const auto& version : found[0].history) EXPECT_NE(version.title, "First try");
    bool kept = false;
    // The outer root holds the file's top-level group as its first child, and createGroup put the
    // new group under that one, hence the two steps down.
    for (const auto& group : root->groups.front()->groups) kept = kept || group->name == "Made meanwhile";
    EXPECT_TRUE(kept);
}

// A save already running when the editor saves may not hold its edit; its end, and an error
// left by someone else, are not the editor's outcome.
TEST_F(EntryEditorTest, AnotherSaveRunningIsNotThisSavesOutcome) {
    session->createGroup("Other", *session->topLevelGroupID());
    // The one failure is meant for the session's own save, which reaches the write first. The
    // editor submits while that save is running, so its edit has to go out in a further write,
    // which succeeds.
    failingSaves = 1;
    session->requestSave();
    ASSERT_TRUE(session->isSaving());

    auto model = editing("With code");
    model->form().setTitle("While saving");
    model->submit();
    harness.runAll();
    // A lower bound, because the point is that a second write took place, not how many the session
    // needs.
    EXPECT_GE(writes, 2) << "the failed save, then the editor's own";

    ASSERT_EQ(completions.size(), 1u) << (model->editingErrorMessage() ? *model->editingErrorMessage() : "");
    EXPECT_EQ(completions[0], EntryEditCompletion::saved());
    EXPECT_EQ(model->editingErrorMessage(), std::nullopt);
    EXPECT_EQ(titled(*reopened(), "While saving").size(), 1u);
}

TEST_F(EntryEditorTest, AnApplyErrorStartsNoSave) {
    auto model = editing("With code");
    model->form().setTitle("Locked meanwhile");
    ASSERT_TRUE(session->unsavedEditorIDs().contains(model->editorID()));
    // A reload puts the session out of the unlocked state; edits cannot be taken then.
    session->setState(DatabaseViewModel::State::unlocking());
    // Taken just before submit, so the comparison below covers that call alone. The error has to
    // come from applying the edit, with the write never reached.
    const int writesBefore = writes;
    model->submit();
    harness.runAll();
    EXPECT_TRUE(model->editingErrorMessage().has_value());
    EXPECT_FALSE(model->isSubmitting());
    EXPECT_EQ(writes, writesBefore);
    // The session refused the edit, so the form still holds the only copy and the editor must go
    // on counting as unsaved.
    EXPECT_TRUE(session->unsavedEditorIDs().contains(model->editorID()));
    EXPECT_TRUE(completions.empty());
}

TEST_F(EntryEditorTest, ASaveConflictHoldsTheCompletion) {
    auto model = editing("With code");
    model->form().setTitle("Conflicted");
    // Another program changed the file since it was opened.
    const auto path = harness.root / "user" / "KeepassxcImported.kdbx";
    {
        // Appending is enough to make the file differ from what the session opened. The inner
        // scope closes the stream, which flushes the text to disk before submit runs.
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << "changed";
    }
    model->submit();
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    EXPECT_TRUE(completions.empty());
    // With a conflict open, the edit is neither written nor refused. The editor keeps the
    // completion it would have reported and unlocks the form, but tells its owner nothing until
    // the conflict is settled.
    EXPECT_EQ(model->heldCompletion(), EntryEditCompletion::saved());
    EXPECT_FALSE(model->isFormDisabled());

    // Settling the conflict releases the held completion within this call, so no runAll is needed
    // before the check.
    session->discardDraft();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::saved());
}

TEST_F(EntryEditorTest, DeleteCompletesOnceSaved) {
    auto model = editing("With code");
    ASSERT_TRUE(model->showsDeleteSection());
    EXPECT_EQ(model->deleteMessage(), "Choose how to remove this entry.");
    auto alert = model->deleteConfirmationAlert();
    std::vector<std::string> titles;
    for (const auto& button : alert.buttons) {
        titles.push_back(button.title);
        EXPECT_FALSE(button.isDefault) << "Return never deletes";
    }
    // The order matters as well as the wording: the test presses buttons[1], which has to be the
    // permanent delete.
    EXPECT_EQ(titles, (std::vector<std::string>{"Move to Recycle Bin", "Delete Permanently", "Cancel"}));
    model->setShowDeleteConfirmation(true);
    // Played as a dialog would do it: the button's action first, then the close. Closing clears
    // the flag but must not call off the delete that the action has just started.
    alert.buttons[1].action();
    alert.onClose();
    EXPECT_FALSE(model->showDeleteConfirmation());
    harness.runAll();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::deleted());
    EXPECT_TRUE(titled(*reopened(), "With code").empty());
}

TEST_F(EntryEditorTest, CancelAsksOnlyWithChanges) {
    auto unchanged = editing("With code");
    // Without changes there is nothing to ask and nothing to save, so the completion arrives
    // inside the call, with no runAll.
    unchanged->cancel();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::cancelled());

    completions.clear();
    auto changed = editing("With code");
    changed->form().setNotes("typed");
    changed->cancel();
    EXPECT_TRUE(changed->showDiscardConfirmation());
    EXPECT_TRUE(completions.empty());
    changed->setShowDiscardConfirmation(false);  // Keep Editing
    EXPECT_EQ(changed->form().notes(), "typed");
    // Keep Editing leaves the editor as it was, so a second cancel starts the question afresh and
    // discardChanges can then answer it.
    changed->cancel();
    changed->discardChanges();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::cancelled());
    EXPECT_FALSE(session->unsavedEditorIDs().contains(changed->editorID()));
}

TEST_F(EntryEditorTest, SaveAndLockWritesTheEditAndLocks) {
    const auto historyBefore = entryTitled("With code").history.size();
    auto model = editing("With code");
    // A second editor on the same entry. Just the one with typed changes may react to the lock
    // request, although both share the session.
    auto untouched = editing("With code");
    model->form().setTitle("Saved on lock");
    // Opened beforehand so that the lock request has something to close; otherwise the two checks
    // below would pass without proving anything.
    model->setShowPasswordGenerator(true);
    model->setShowRemoveTOTPConfirmation(true);

    session->requestLock(true);
    // The flag given to requestLock travels through the pending request to the editor's
    // lockPromptIntent. DiscardAndLockLeavesTheFile sends false, so between them the tests cover
    // both values.
    ASSERT_EQ(session->pendingLockRequest(),
              (DatabaseViewModel::PendingLockRequest{true, DatabaseViewModel::PendingLockRequest::Reason::openEditor}));
    EXPECT_EQ(model->lockPromptIntent(), std::optional<bool>(true));
    EXPECT_FALSE(model->showPasswordGenerator()) << "the prompt closes the editor's sheets";
    EXPECT_FALSE(model->showRemoveTOTPConfirmation());
    EXPECT_EQ(untouched->lockPromptIntent(), std::nullopt) << "an editor without changes shows nothing";

    // One call covers both steps: the waiting lock goes through after the edit has been written.
    // The file is read back below to show that the lock did not overtake the save.
    model->saveAndLock();
    harness.runAll();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::saved());
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    auto found = titled(*reopened(), "Saved on lock");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].history.size(), historyBefore + 1);
    if (testing::hasKeepassxcCli()) {
        const auto file = harness.root / "user" / "KeepassxcImported.kdbx";
        auto shown = testing::keepassxcCli("fixture\n", "show -q " + testing::shellQuoted(file.string()) +
                                                             " " + testing::shellQuoted("Codes/Saved on lock"));
        ASSERT_TRUE(shown.has_value());
        EXPECT_NE(shown->find("Title: Saved on lock"), std::string::npos) << *shown;
    }
}

TEST_F(EntryEditorTest, DiscardAndLockLeavesTheFile) {
    auto model = editing("With code");
    model->form().setTitle("Never written");
    session->requestLock(false);
    ASSERT_EQ(model->lockPromptIntent(), std::optional<bool>(false));
    model->discardAndLock();
    harness.runAll();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], EntryEditCompletion::cancelled());
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    EXPECT_TRUE(titled(*reopened(), "Never written").empty());
}

// What keepassxc-cli finds in the saved file, when it is installed.
std::optional<std::string> cliSays(const std::string& command, const std::filesystem::path& file,
                                   const std::string& entryPath = {}) {
    // An empty result makes the callers' if (auto ...) blocks skip their checks when the tool is
    // not installed. When it is installed but the run fails, the EXPECT below records that, so it
    // does not pass unnoticed.
    if (!testing::hasKeepassxcCli()) return std::nullopt;
    std::string arguments = command + " " + testing::shellQuoted(file.string());
    if (!entryPath.empty()) arguments += " " + testing::shellQuoted(entryPath);
    auto said = testing::keepassxcCli("fixture\n", arguments);
    EXPECT_TRUE(said.has_value()) << arguments;
    return said;
}

// "Discard Changes" after a failed save takes the applied edit back out of the draft, so a
// later save does not write it; edits made before and after it stay and are written.
TEST_F(EntryEditorTest, DiscardAfterAFailedSaveTakesTheEditBack) {
    const KPEntry& original = entryTitled("With code");
    // These values are copied now because original refers to the session's own entry, and the
    // edits below change what the session shows for it.
    const Uuid id = original.id;
    const auto notesBefore = original.notes;
    const auto historyBefore = original.history.size();
    auto madeBefore = EntryEditViewModel::initCreating(*session->topLevelGroupID(), {}, {});
    madeBefore->setTitle("Made before");
    // Goes straight into the draft without a save, so an unrelated edit is already pending before
    // the editor's edit joins it.
    ASSERT_TRUE(session->saveEntryDraft(madeBefore->makeDraft(), *session->topLevelGroupID()).has_value());

    auto model = editing("With code");
    model->form().setNotes("discarded notes");
    ASSERT_NO_FATAL_FAILURE(submitAgainstAFailingSave(*model));
    // A failed save does not undo the edit: the session shows the new notes although the file
    // still has the old ones. This is the state the discard has to reverse.
    EXPECT_EQ(session->entry(id)->notes, "discarded notes");
    session->createGroup("Made after", *session->topLevelGroupID());

    model->cancel();
    ASSERT_TRUE(model->showDiscardConfirmation());
    auto alert = model->discardAlert();
    ASSERT_EQ(alert.buttons[0].title, "Discard Changes");
    alert.buttons[0].action();
    alert.onClose();
    ASSERT_EQ(completions, std::vector<EntryEditCompletion>{EntryEditCompletion::cancelled()});
    EXPECT_EQ(session->entry(id)->notes, notesBefore) << "the detail shows the entry as saved";
    // Applying the edit had also added a history version. Restoring the notes alone would leave
    // that version behind, holding nothing but a discarded change.
    EXPECT_EQ(session->entry(id)->history.size(), historyBefore);
    ASSERT_NE(session->draft(), nullptr);
    // Three edits were pending: "Made before", the notes, and "Made after". Taking the middle one
    // out must leave the other two, so the discard cannot simply cut off the end of the list or
    // drop the whole draft.
    EXPECT_EQ(session->draft()->pendingEdits().size(), 2u) << "the other two edits stay pending";

    ASSERT_NO_FATAL_FAILURE(saveSucceeds());
    EXPECT_EQ(session->draft(), nullptr);

    auto root = reopened();
    auto found = titled(*root, "With code");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].notes, notesBefore);
    EXPECT_EQ(found[0].history.size(), historyBefore);
    for (const auto& version : found[0].history) EXPECT_NE(version.notes, "discarded notes");
    EXPECT_EQ(titled(*root, "Made before").size(), 1u);
    bool kept = false;
    for (const auto& group : root->groups.front()->groups) kept = kept || group->name == "Made after";
    EXPECT_TRUE(kept);

    const auto file = harness.root / "user" / "KeepassxcImported.kdbx";
    if (auto shown = cliSays("show -q -s", file, "Codes/With code")) {
        EXPECT_EQ(shown->find("discarded notes"), std::string::npos) << *shown;
        EXPECT_NE(shown->find("Title: With code"), std::string::npos) << *shown;
    }
    if (auto listed = cliSays("ls -q -R -f", file)) {
        EXPECT_NE(listed->find("Made before"), std::string::npos) << *listed;
        // The listing marks groups with a trailing slash, so this matches the group and not an
        // entry of the same name.
        EXPECT_NE(listed->find("Made after/"), std::string::npos) << *listed;
    }
}

// A new entry whose saves failed, twice and changed in between, is gone once discarded:
// nothing is left to save, and a later save does not write it.
TEST_F(EntryEditorTest, DiscardingAFailedCreateLeavesNoEntry) {
    auto model = creating();
    model->form().setTitle("First try");
    ASSERT_NO_FATAL_FAILURE(submitAgainstAFailingSave(*model));
    model->form().setTitle("Never kept");
    ASSERT_NO_FATAL_FAILURE(submitAgainstAFailingSave(*model));
    // The second failed try took the first one's place in the draft, so there is one entry under
    // the latest title. Had each try added its own, the discard would have two to remove.
    ASSERT_EQ(titled(*session->currentRootGroup(), "Never kept").size(), 1u);
    ASSERT_TRUE(titled(*session->currentRootGroup(), "First try").empty());

    model->cancel();
    model->discardChanges();
    ASSERT_EQ(completions, std::vector<EntryEditCompletion>{EntryEditCompletion::cancelled()});
    // The created entry was the sole pending edit. With it taken out, the draft itself goes,
    // instead of staying behind empty and making the session look unsaved.
    EXPECT_EQ(session->draft(), nullptr) << "no changes are left unsaved";
    EXPECT_TRUE(titled(*session->currentRootGroup(), "Never kept").empty());

    // With no draft left there would be nothing to write, so an unrelated change gives the later
    // save a reason to run.
    session->createGroup("Later", *session->topLevelGroupID());
    ASSERT_NO_FATAL_FAILURE(saveSucceeds());
    auto root = reopened();
    EXPECT_TRUE(titled(*root, "Never kept").empty());
    EXPECT_TRUE(titled(*root, "First try").empty());
    if (auto listed = cliSays("ls -q -R -f", harness.root / "user" / "KeepassxcImported.kdbx")) {
        EXPECT_EQ(listed->find("Never kept"), std::string::npos) << *listed;
        EXPECT_NE(listed->find("Later/"), std::string::npos) << *listed;
    }
}

// "Discard and Lock" after a failed save drops the applied edit too: nothing keeps the lock
// waiting, and the file stays as it was.
TEST_F(EntryEditorTest, DiscardAndLockAfterAFailedSaveLocks) {
    auto model = editing("With code");
    model->form().setTitle("Failed once");
    ASSERT_NO_FATAL_FAILURE(submitAgainstAFailingSave(*model));
    // Now there are two things to drop: the edit applied by the failed save, which sits in the
    // draft, and this newer text, which exists in the form alone.
    model->form().setTitle("Typed after");

    session->requestLock(true);
    ASSERT_EQ(model->lockPromptIntent(), std::optional<bool>(true));
    model->discardAndLock();
    harness.runAll();
    ASSERT_EQ(completions, std::vector<EntryEditCompletion>{EntryEditCompletion::cancelled()});
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    auto root = reopened();
    EXPECT_TRUE(titled(*root, "Failed once").empty());
    EXPECT_EQ(titled(*root, "With code").size(), 1u);
}

TEST_F(EntryEditorTest, KeepEditingAfterAManualLockStaysUnlocked) {
    auto model = editing("With code");
    model->form().setTitle("Still editing");
    session->requestLock(true);
    model->keepEditingAfterLockPrompt();
    // Run after the refusal to show that no lock is still queued and due to go through later.
    harness.runAll();
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    EXPECT_EQ(model->lockPromptIntent(), std::nullopt);
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    EXPECT_TRUE(completions.empty());
}

// A stored secret is revealed only to the proven owner; a fresh entry's own typing is not asked for.
TEST_F(EntryEditorTest, RevealAsksTheOwnerForStoredSecrets) {
    auto fresh = creating();
    // A new entry starts with its password visible, so the first toggle hides it and the second
    // one is the reveal that must not prompt.
    fresh->togglePasswordVisibility();
    EXPECT_FALSE(fresh->isPasswordVisible());
    fresh->togglePasswordVisibility();
    EXPECT_TRUE(fresh->isPasswordVisible());
    EXPECT_TRUE(ownerPrompts.empty());

    struct Case {
        const char* name;
        bool passes;
    };
    for (const Case c : {Case{"passed", true}, Case{"refused", false}}) {
        SCOPED_TRACE(c.name);
        ownerPrompts.clear();
        auto model = editing("With code");
        model->toggleTOTPSecretVisibility();
        model->togglePasswordVisibility();  // ignored while the first prompt is open
        // One prompt for two requests: the second is dropped, not queued. So even when the owner
        // passes, the TOTP secret alone is revealed and the password stays hidden.
        ASSERT_EQ(ownerPrompts.size(), 1u);
        EXPECT_TRUE(model->isAuthenticatingReveal());
        ownerPrompts[0](c.passes);
        EXPECT_EQ(model->isTOTPSecretVisible(), c.passes);
        EXPECT_FALSE(model->isPasswordVisible());
        EXPECT_FALSE(model->isAuthenticatingReveal());
    }
    // Hiding never asks.
    ownerPrompts.clear();
    auto model = editing("With code");
    model->togglePasswordVisibility();
    ownerPrompts[0](true);
    model->togglePasswordVisibility();
    EXPECT_FALSE(model->isPasswordVisible());
    EXPECT_EQ(ownerPrompts.size(), 1u);

    // No way to ask: it stays hidden.
    auto unchecked = EntryEditorModel::make(EntryEditViewModel::initEditing(entryTitled("With code"),
                                                                            *session->sessionKey(), {}, {}),
                                            session, {}, {});
    // The empty prompt function means that nobody can confirm the owner. The reveal has to count
    // this as a refusal, not as leave to go ahead.
    unchecked->togglePasswordVisibility();
    EXPECT_FALSE(unchecked->isPasswordVisible());
}

TEST_F(EntryEditorTest, PeriodTextFollowsTheForm) {
    auto model = creating();
    struct Step {
        const char* typed;
        std::int64_t period;
        std::string afterCommit;
    };
    // The rows run in order on one model, so the 45 from the first row is what later rows fall
    // back to. "0" and "-5" are not positive, and the twenty nines do not fit in 64 bits. The form
    // keeps 45 and the commit puts "45" back in the field. "+45" does parse, so its text stays as
    // typed.
    const Step steps[] = {
        {"45", 45, "45"},        {"0", 45, "45"},   {"-5", 45, "45"},          {"abc", 45, "45"}, {"", 45, "45"},
        {"+45", 45, "+45"},      {"+-4", 45, "45"}, {"99999999999999999999", 45, "45"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed);
        model->setTOTPPeriodText(step.typed);
        EXPECT_EQ(model->form().totpPeriod(), step.period);
        model->commitTOTPPeriodText();
        EXPECT_EQ(model->totpPeriodText(), step.afterCommit);
    }
    // Set on the form, not through the text field. The text must follow, or the field would go on
    // showing the old 45.
    model->form().setTOTPPeriod(60);
    EXPECT_EQ(model->totpPeriodText(), "60");
}

TEST_F(EntryEditorTest, OneTimePasswordSection) {
    auto model = creating();
    EXPECT_FALSE(model->showsTOTPFields());
    // A secret of nothing but white space counts as none, so the fields stay hidden until the user
    // asks for them with enterSetupKey.
    model->form().setTOTPSecret(SecureString(" \n"));
    EXPECT_FALSE(model->showsTOTPFields());
    model->enterSetupKey();
    EXPECT_TRUE(model->showsTOTPFields());
    // The usual choices are 6 to 8. A form holding 9 adds that value to the list, so the picker
    // can show the current setting; once the TOTP data is removed the list shrinks again.
    model->form().setTOTPDigits(9);
    EXPECT_EQ(model->totpDigitOptions(), (std::vector<std::int64_t>{6, 7, 8, 9}));
    // Typed but not committed, so the period of 20 from the link has to replace this text as well
    // as the form's value.
    model->setTOTPPeriodText("45");

    model->setShowTOTPSetupLink(true);
    // A refused link returns its message and leaves the sheet open for another try. An accepted
    // one returns nothing and closes the sheet.
    EXPECT_EQ(model->applySetupLink("otpauth://hotp/x?secret=GEZDGNBV"),
              "This setup link uses an unsupported code type. Only time-based (TOTP) codes are supported.");
    EXPECT_TRUE(model->showTOTPSetupLink());
    EXPECT_EQ(model->applySetupLink("otpauth://totp/x?secret=GEZDGNBV&period=20"), std::nullopt);
    EXPECT_FALSE(model->showTOTPSetupLink());
    EXPECT_EQ(model->totpPeriodText(), "20");

    model->confirmRemoveTOTP();
    EXPECT_FALSE(model->showsTOTPFields());
    EXPECT_EQ(model->totpPeriodText(), "30");
    EXPECT_EQ(model->totpDigitOptions(), (std::vector<std::int64_t>{6, 7, 8}));
}

TEST_F(EntryEditorTest, InheritedSequenceFollowsTheTypedValues) {
    auto model = creating();
    struct Case {
        const char* username;
        const char* password;
        const char* sequence;
    };
    // An empty value drops out of the sequence along with the tab: "me" with no password gives
    // {USERNAME}{ENTER}. With both empty the full sequence comes back. A single space counts as a
    // username here, unlike the white space in a TOTP secret.
    for (const auto& c : {Case{"me", "pw", "{USERNAME}{TAB}{PASSWORD}{ENTER}"}, Case{"me", "", "{USERNAME}{ENTER}"},
                          Case{"", "pw", "{PASSWORD}{ENTER}"}, Case{"", "", "{USERNAME}{TAB}{PASSWORD}{ENTER}"},
                          Case{" ", "", "{USERNAME}{ENTER}"}}) {
        model->form().setUsername(c.username);
        model->form().setPassword(SecureString(c.password));
        EXPECT_EQ(model->autoTypeInheritedSequence(), c.sequence) << c.username << "/" << c.password;
    }
}

TEST_F(EntryEditorTest, ChoosingAGroupMovesOnlyANewEntry) {
    auto model = creating();
    const auto top = *session->topLevelGroupID();
    EXPECT_EQ(model->selectedGroupName(), "Imported");
    auto options = model->groupPickerOptions();
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options[0].id, top);
    EXPECT_TRUE(options[0].isCurrentParent);
    const auto other = options.back().id;
    model->selectGroup(other);
    // The chosen group is kept in the form's mode, so the entry is created there on submit without
    // a separate move.
    EXPECT_EQ(model->form().mode(), EntryEditViewModel::Mode::create(other));
    EXPECT_EQ(model->selectedGroupName(), options.back().name);

    auto edited = editing("With code");
    const auto mode = edited->form().mode();
    // For an existing entry the choice is ignored: the mode stays equal to what it was, and there
    // is no group name to show.
    edited->selectGroup(top);
    EXPECT_EQ(edited->form().mode(), mode);
    EXPECT_EQ(edited->selectedGroupName(), "");
}

}  // namespace
}  // namespace tessaly::ui
