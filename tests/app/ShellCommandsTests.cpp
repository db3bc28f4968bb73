/*
 * Checks the shell's commands: what state() offers for the current session and selection, and what
 * a command does to the session, the list or the copied text. Unlocked sessions are made by hand
 * in the harness, except in the last test, which opens a real file because its save has to
 * succeed. state() answers for the moment it is asked, so the tests ask again after each change. A
 * started save finishes in h.runAll().
 */
#include <gtest/gtest.h>

#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::sessionUuid;
using Kind = DatabaseViewModel::State::Kind;

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellHarness h;
};

// Three cases in turn: a locked session closes at once, edits in the draft turn the close into a
// pending request and keep the session, and changes in an open editor alone do not hold it back.
TEST_F(ShellCommandsTest, CloseDatabaseReturnsToTheListUnlessEditsWouldBeLost) {
    h.root->resolveInitialRoute();
    h.root->selectDatabase(testing::localReference());
    h.commands->closeDatabase();
    EXPECT_FALSE(h.root->session()) << "a locked session closes at once";

    auto& session = h.openUnlocked();
    session.createGroup("New", sessionUuid(1));
    h.commands->closeDatabase();
    ASSERT_TRUE(h.root->session());
    EXPECT_EQ(session.state().kind, Kind::unlocked);
    ASSERT_TRUE(session.pendingLockRequest());
    EXPECT_EQ(session.pendingLockRequest()->reason, DatabaseViewModel::PendingLockRequest::Reason::draft);
    EXPECT_FALSE(h.commands->beginOpenDatabase()) << "no file chooser either";

    // Only an editor's changes (no pending edits in the draft): closes without asking.
    session.discardDraft();
    // Clears the request left by the case before, so that this one starts with only the editor's
    // changes.
    session.setPendingLockRequest(std::nullopt);
    session.setEditorUnsaved(true, sessionUuid(77));
    h.commands->closeDatabase();
    EXPECT_FALSE(h.root->session());
}

// Unlike closing, locking is held back by an unsaved editor alone. Once nothing is unsaved, the
// lock goes through and the root still holds the same session object.
TEST_F(ShellCommandsTest, LockKeepsTheSessionAndAnOpenEditorMakesItAPendingRequest) {
    h.root->resolveInitialRoute();
    auto& session = h.openUnlocked();
    session.setEditorUnsaved(true, sessionUuid(77));
    h.commands->lockDatabase();
    ASSERT_TRUE(session.pendingLockRequest());
    EXPECT_EQ(session.pendingLockRequest()->reason, DatabaseViewModel::PendingLockRequest::Reason::openEditor);
    session.setEditorUnsaved(false, sessionUuid(77));
    session.setPendingLockRequest(std::nullopt);
    h.commands->lockDatabase();
    EXPECT_EQ(session.state().kind, Kind::locked);
    EXPECT_EQ(h.root->session().get(), &session);
}

TEST_F(ShellCommandsTest, CopyCommandsCopyResolvedValuesAndFollowTheSelectedEntry) {
    auto tree = testing::sessionTree();
    // copyUsername() must deliver what the reference points to, "Work", and not the reference text
    // itself.
    tree->entries[0].username = "{REF:T@I:" + sessionUuid(20).string() + "}";  // the title of entry 20
    tree->entries[0].url = "https://bank.example";
    h.root->resolveInitialRoute();
    h.root->selectDatabase(testing::localReference());
    ShellHarness::installByHand(h.session(), tree);

    EXPECT_FALSE(h.commands->state().copyUsername) << "nothing selected";
    h.session().setSelectedEntryID(sessionUuid(10));
    auto state = h.commands->state();
    EXPECT_TRUE(state.copyUsername);
    EXPECT_TRUE(state.copyURL);
    EXPECT_FALSE(state.copyPassword) << "the entry has no password";
    EXPECT_FALSE(state.copyVerificationCode);
    h.commands->copyUsername();
    h.commands->copyURL();
    EXPECT_EQ(h.copied, (std::vector<std::string>{"Work", "https://bank.example"}));
}

// Builds its own ShellCommands so that the clock can be fixed; the copied text still lands in
// h.copied.
TEST_F(ShellCommandsTest, CopyVerificationCodeCopiesTheCodeOfTheMoment) {
    h.root->resolveInitialRoute();
    auto& session = h.openUnlocked();
    // RFC 6238's SHA-1 key, so the code at 59 seconds after 1970 is known: 94287082 (8 digits).
    auto tree = session.currentRootGroup()->deepCopy();
    TOTPConfig config;
    // Sealed with this session's key, since the code can be computed only if the session can open
    // the secret.
    config.secret = EncryptedValue::seal(std::string_view("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), *session.sessionKey());
    config.digits = 8;
    tree->entries[0].totpConfig = config;
    session.setRootGroup(tree);
    session.rebuildIndexes();
    session.setSelectedEntryID(sessionUuid(10));
    ASSERT_TRUE(h.commands->state().copyVerificationCode);
    ShellCommands::Environment environment;
    environment.copy = [&](std::string_view text) { h.copied.emplace_back(text); };
    // Date counts seconds from the start of 2001, 978307200 seconds after 1970 began, so this is
    // second 59 of 1970. With steps of 30 seconds that is step 1 (59 / 30, rounded down).
    environment.now = [] { return Date{59 - 978307200.0}; };
    ShellCommands commands(*h.root, environment);
    commands.copyVerificationCode();
    EXPECT_EQ(h.copied, (std::vector<std::string>{"94287082"}));
}

// Saving is offered from the first edit on. A failure must end the saving state and keep the
// draft, so that the save can be tried again.
TEST_F(ShellCommandsTest, SaveRunsTheSessionsSaveRoadAndItsFailureReachesSaveError) {
    auto& session = h.openUnlocked();
    EXPECT_FALSE(h.commands->state().save) << "nothing to save";
    session.createGroup("New", sessionUuid(1));
    ASSERT_TRUE(h.commands->state().save);

    // The hand-made session has no file behind it: the save fails, and says so.
    h.commands->save();
    h.runAll();
    EXPECT_TRUE(session.saveError().has_value());
    EXPECT_FALSE(session.isSaving());
    EXPECT_TRUE(session.draft() && session.draft()->hasUnsavedChanges()) << "the edits stay";
}

TEST_F(ShellCommandsTest, NewDatabaseRaisesTheListsRequestAndDeleteNamesTheRecycleBin) {
    h.root->resolveInitialRoute();
    h.commands->newDatabase();
    EXPECT_EQ(h.list->newDatabaseRequestID(), 1);

    h.openUnlocked();
    h.session().setSelectedEntryID(sessionUuid(10));
    EXPECT_EQ(h.commands->state().deleteTitle, "Delete");
    // The entry is deselected first, so that the group becomes what a delete would act on.
    h.session().setSelectedEntryID(std::nullopt);
    h.session().setSelectedGroupID(sessionUuid(3));  // the recycle bin itself: nothing to delete
    EXPECT_FALSE(h.commands->state().deleteSelection);
    EXPECT_EQ(h.commands->state().deleteTitle, "Delete");
}

// Perform Auto-Type: enabled with a selected entry and no run in progress; types that entry.
TEST_F(ShellCommandsTest, PerformAutoTypeFollowsTheSelectionAndTheRun) {
    // Read by reference in the callback, so flipping it changes the next state() without
    // rebuilding the commands.
    bool running = false;
    std::vector<Uuid> performed;
    ShellCommands::Environment environment;
    environment.performAutoType = [&](DatabaseViewModel&, const KPEntry& entry) { performed.push_back(entry.id); };
    environment.isAutoTypeRunning = [&] { return running; };
    ShellCommands commands(*h.root, environment);
    h.root->resolveInitialRoute();
    auto& session = h.openUnlocked();
    EXPECT_FALSE(commands.state().performAutoType) << "nothing selected";
    session.setSelectedEntryID(sessionUuid(20));
    EXPECT_TRUE(commands.state().performAutoType);
    running = true;
    EXPECT_FALSE(commands.state().performAutoType);
    running = false;
    commands.performAutoType();
    EXPECT_EQ(performed, std::vector<Uuid>{sessionUuid(20)});
    EXPECT_FALSE(h.commands->state().performAutoType) << "without Auto-Type the item stays off";
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// While a save runs, state() turns off both save and openDatabase. Checking between save() and
// runAll() makes that stretch visible; once the write is done, opening is offered again.
TEST(ShellCommandsWhileSaving, NeitherASecondSaveNorAnotherFileStartsWhileOneIsWritten) {
    testing::ShellHarness h;
    auto reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    h.root->setSession(h.unlocked(reference, "fixture"));
    auto& session = h.session();
    session.createGroup("New", *session.topLevelGroupID());
    EXPECT_TRUE(h.commands->state().openDatabase);
    h.commands->save();
    ASSERT_TRUE(session.isSaving());
    EXPECT_FALSE(h.commands->state().save);
    EXPECT_FALSE(h.commands->state().openDatabase);
    h.runAll();
    EXPECT_FALSE(session.saveError());
    EXPECT_TRUE(h.commands->state().openDatabase);
}

}  // namespace
}  // namespace tessaly
