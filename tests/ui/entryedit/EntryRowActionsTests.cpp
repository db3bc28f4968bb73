/*
 * Runs the copy, duplicate, merge and move actions of an entry row against a session whose tree is
 * put in by hand instead of read from a file. The environment handed to the actions stands in for
 * the clipboard, the owner check and the clock: copied texts collect in a list, and owner prompts
 * wait in another until a test answers them. A test can therefore refuse, accept or relock between
 * the request and the answer. Results are read from the list of copies and from the session's last
 * copy event.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/entryedit/EntryRowActions.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::ui {
namespace {

using testing::SessionHarness;
using testing::sessionUuid;
using Action = EntryRowMenuItem::Action;

class EntryRowActionsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Made from the harness in its initializer, so the harness has to be declared first.
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    std::vector<std::string> copied;
    // Prompts in the order they were asked for. An answered one stays in the list, so the second
    // request is at index 1.
    std::vector<std::function<void(bool)>> ownerPrompts;
    // Read through the environment's callback at the time of a copy, not when the environment is
    // built.
    bool requireCheck = false;

    void SetUp() override { install(); }

    // Kept apart from SetUp so that a test can put the same tree back after a lock.
    void install() {
        auto tree = testing::sessionTree();
        SessionHarness::installByHand(*session, tree);
        session->rebuildIndexes();
    }

    // Entry 20 ("Work" in Mail) with a user name, a password and a code whose secret is not Base32.
    KPEntry work() {
        // A copy: the changes below reach the returned entry, not the one in the session.
        KPEntry entry = *session->entry(sessionUuid(20));
        entry.username = "carol";
        // Sealed under the current session key, so the session has to be unlocked when this is
        // called.
        entry.password = EncryptedValue::seal(std::string_view("s3cret"), *session->sessionKey());
        TOTPConfig config;
        // The "!" is outside the Base32 alphabet, so no code can be computed and the expected text
        // does not depend on the time.
        config.secret = EncryptedValue::seal(std::string_view("not base32!"), *session->sessionKey());
        entry.totpConfig = config;
        return entry;
    }

    EntryRowActions::Environment environment() {
        EntryRowActions::Environment env;
        env.copy = [this](std::string_view text) { copied.emplace_back(text); };
        env.requiresOwnerCheckToCopy = [this] { return requireCheck; };
        // Stores the answer callback without calling it, so the copy stays undecided until the
        // test calls it.
        env.confirmOwnerToCopy = [this](std::function<void(bool)> done) { ownerPrompts.push_back(std::move(done)); };
        env.now = [] { return Date(1'000'000); };
        return env;
    }

    // Keeps the order of the items, so comparing the result checks their sequence as well as their
    // presence.
    static std::vector<Action> actions(const std::vector<EntryRowMenuItem>& items) {
        std::vector<Action> result;
        for (const auto& item : items) result.push_back(item.action);
        return result;
    }
};

// Read-only, KDBX 3.1 and the recycle bin each take away duplicate, merge and move; the
// copy items stay.
TEST_F(EntryRowActionsTest, ModifyingFollowsTheDatabaseAndTheBin) {
    struct Case {
        const char* name;
        bool readOnly;
        bool legacy;
        int entry;
        bool canModify;
    };
    const Case cases[] = {
        {"writable", false, false, 20, true},
        {"read-only", true, false, 20, false},
        {"KDBX 3.1", false, true, 20, false},
        {"in the recycle bin", false, false, 30, false},
        {"read-only 3.1 in the bin", true, true, 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = session->databaseReference();
        // Both settings are written in every case, so none inherits a flag from the case before
        // it.
        reference.isReadOnly = c.readOnly;
        session->setDatabaseReference(reference);
        session->setOpenedFormatVersion(c.legacy ? KDBXParser::FileVersion::kdbx3_1()
                                                 : KDBXParser::FileVersion::kdbx4(1));
        EXPECT_EQ(canModifyEntry(*session, sessionUuid(c.entry)), c.canModify);
        KPEntry entry = work();
        // Entry 30 borrows the user name and password of work(), so the copy items are expected in
        // the bin too and only the id decides about the rest.
        entry.id = sessionUuid(c.entry);
        auto expected = std::vector<Action>{Action::copyUsername, Action::copyPassword};
        if (c.canModify) expected.insert(expected.end(), {Action::duplicate, Action::merge, Action::move});
        EXPECT_EQ(actions(EntryRowActions::menuItems(entry, *session)), expected);
    }
}

TEST_F(EntryRowActionsTest, ItemsNeedSomethingToCopy) {
    KPEntry bare = *session->entry(sessionUuid(10));
    EXPECT_EQ(actions(EntryRowActions::menuItems(bare, *session)),
              (std::vector<Action>{Action::duplicate, Action::merge, Action::move}));
    // No owner check is asked for here, so the empty list means that the missing password itself
    // stopped the copy.
    EntryRowActions::copyPassword(bare, session, environment());
    EXPECT_TRUE(copied.empty());
}

TEST_F(EntryRowActionsTest, CopiesRecordDistinctEvents) {
    auto entry = work();
    EntryRowActions::copyUsername(entry, *session, environment());
    auto first = session->lastEntryCopy();
    EntryRowActions::copyUsername(entry, *session, environment());
    ASSERT_TRUE(first && session->lastEntryCopy());
    // Copying the same field of the same entry twice still gives two events with different ids.
    EXPECT_NE(first->id, session->lastEntryCopy()->id);
    EXPECT_EQ(session->lastEntryCopy()->field, CopiedEntryField::username);

    EntryRowActions::copyPassword(entry, session, environment());
    EntryRowActions::copyVerificationCode(entry, *session, environment());
    // A code that cannot be computed is copied as six dashes.
    EXPECT_EQ(copied, (std::vector<std::string>{"carol", "carol", "s3cret", "------"}));
    EXPECT_EQ(session->lastEntryCopy()->field, CopiedEntryField::verificationCode);
}

TEST_F(EntryRowActionsTest, CopyPasswordWaitsForTheOwner) {
    requireCheck = true;
    auto entry = work();
    EntryRowActions::copyPassword(entry, session, environment());
    ASSERT_EQ(ownerPrompts.size(), 1u);
    ownerPrompts[0](false);
    EXPECT_TRUE(copied.empty());
    // A refusal leaves no copy event either, so nothing reports a copy that did not happen.
    EXPECT_EQ(session->lastEntryCopy(), std::nullopt);

    EntryRowActions::copyPassword(entry, session, environment());
    ownerPrompts[1](true);
    EXPECT_EQ(copied, std::vector<std::string>{"s3cret"});
}

// The owner's prompt can outlast the unlock that asked for it: a relock meanwhile copies
// nothing, not even an empty text.
TEST_F(EntryRowActionsTest, CopyPasswordAfterARelockCopiesNothing) {
    requireCheck = true;
    auto entry = work();
    EntryRowActions::copyPassword(entry, session, environment());
    ASSERT_EQ(ownerPrompts.size(), 1u);
    session->lock(false);
    harness.runAll();
    // The same tree is back before the answer arrives, so a missing entry cannot be what stops the
    // copy.
    install();
    ownerPrompts[0](true);
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(session->lastEntryCopy(), std::nullopt);
}

TEST_F(EntryRowActionsTest, DuplicateBuildsACopyInTheSameGroup) {
    auto model = EntryRowActions::makeDuplicateEditor(*session, sessionUuid(20));
    ASSERT_NE(model, nullptr);
    // The new entry is created in group 2, the group of entry 20.
    EXPECT_EQ(model->mode(), EntryEditViewModel::Mode::create(sessionUuid(2)));
    EXPECT_EQ(model->title(), "Work copy");
    EXPECT_TRUE(model->isSeededFromExistingEntry());
    // No entry has the id 77, and an unknown id gives no editor.
    EXPECT_EQ(EntryRowActions::makeDuplicateEditor(*session, sessionUuid(77)), nullptr);
    session->lock(false);
    harness.runAll();
    // The id that worked above gives nothing once the session is locked.
    EXPECT_EQ(EntryRowActions::makeDuplicateEditor(*session, sessionUuid(20)), nullptr);
    EXPECT_FALSE(EntryRowActions::canDuplicate(*session, sessionUuid(20)));
}

}  // namespace
}  // namespace tessaly::ui
