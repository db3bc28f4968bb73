// "Merge Changes" over real files: keepassxc-cli writes the other side of each conflict and
// reads the merged result back.

#include <gtest/gtest.h>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using MergeFailure = DatabaseMergeFailureCode;

// Tests here call conflicted() first: it sets the path that cli() and diskDigest() read, and SetUp
// leaves that path empty.
class DatabaseViewModelMergeTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::filesystem::path file;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. The guard and summary tests at
        // the end use no fixture class and run without the tool.
        if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    }

    // Puts the database path last, which suits commands such as ls. Commands with an argument
    // after the path, like add and mkdir, call keepassxcCli directly.
    std::optional<std::string> cli(const std::string& arguments) {
        return keepassxcCli("fixture\n", arguments + " " + shellQuoted(file.string()));
    }

    // An unlocked session whose save met a change keepassxc-cli made: the draft holds "Mine",
    // the file "Theirs".
    std::shared_ptr<DatabaseViewModel> conflicted() {
        auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        file = harness.root / "user" / "KeepassxcImported.kdbx";
        auto session = harness.unlocked(reference, "fixture");
        // The checks in this helper are EXPECT because a fatal ASSERT returns without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        edit(*session, "Mine");
        // The outside write has to come after the unlock and before the save. Made earlier, it
        // would be part of what the session opened and there would be no conflict.
        EXPECT_TRUE(keepassxcCli("fixture\n", "add -q " + shellQuoted(file.string()) + " Theirs"));
        session->save();
        harness.runAll();
        EXPECT_TRUE(session->saveConflict().has_value());
        return session;
    }

    // Each call adds one pending edit, which is what the tests count. The session must be
    // unlocked, since the top-level group's id is dereferenced unchecked.
    static void edit(DatabaseViewModel& session, const std::string& name) {
        session.createGroup(name, *session.topLevelGroupID());
    }

    // Compared with the digest the session holds, this shows that it has taken the merged file as
    // the base for its next save.
    Bytes diskDigest() const { return crypto::sha512<Bytes>(storage::readWholeFile(file)); }
};

TEST_F(DatabaseViewModelMergeTest, BothSidesAreSavedAndEditsMadeDuringTheMergeStayInTheDraft) {
    auto session = conflicted();
    std::exception_ptr error;
    session->mergeConflict([&](std::exception_ptr e) { error = e; });
    EXPECT_TRUE(session->isSaving());
    // Nothing queued has run yet, so this edit falls between the start of the merge and its
    // result.
    edit(*session, "During");
    harness.runAll();

    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(session->mergeFailure(), std::nullopt);
    // keepassxc-cli's add also touches the group it adds to: the count is the merger's.
    ASSERT_TRUE(session->mergeSummaryMessage().has_value());
    EXPECT_TRUE(session->mergeSummaryMessage()->ends_with(" changes from the other copy were combined with yours and saved."))
        << *session->mergeSummaryMessage();
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    auto listing = cli("ls -q");
    ASSERT_TRUE(listing.has_value());
    EXPECT_NE(listing->find("Mine/"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("Theirs"), std::string::npos) << *listing;
    EXPECT_EQ(listing->find("During/"), std::string::npos) << "typed after the merge began: not yet saved";
    ASSERT_NE(session->draft(), nullptr);
    // Only During is left: Mine went into the merged file and must not be applied a second time.
    EXPECT_EQ(session->draft()->pendingEdits().size(), 1u);

    // The remaining edit saves over the merged file without a conflict.
    session->save();
    harness.runAll();
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_NE(cli("ls -q")->find("During/"), std::string::npos);
    session->dismissMergeSummary();
    EXPECT_EQ(session->mergeSummaryMessage(), std::nullopt);
}

// The other copy made a group of the name the user gives one while the merge runs: that edit
// cannot be replayed on the merged tree, so tree and draft stay and the next save conflicts.
TEST_F(DatabaseViewModelMergeTest, AnEditThatNoLongerAppliesAfterTheMergeIsKept) {
    auto session = conflicted();
    ASSERT_TRUE(keepassxcCli("fixture\n", "mkdir -q " + shellQuoted(file.string()) + " Both"));
    // Without this save the conflict would still hold the copy from before mkdir, and the merge
    // would not meet the group Both.
    session->save();  // the conflict now carries the new group
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    const auto tree = session->rootGroup();

    session->mergeConflict();
    // Allowed at this point because the session's own tree has no group of that name yet.
    edit(*session, "Both");
    harness.runAll();
    EXPECT_FALSE(session->isSaving());
    EXPECT_NE(cli("ls -q")->find("Mine/"), std::string::npos) << "the merge was saved";
    ASSERT_NE(session->draft(), nullptr);
    // Mine stays pending although the file already has it, because the session did not move to the
    // merged tree.
    EXPECT_EQ(session->draft()->pendingEdits().size(), 2u);
    EXPECT_EQ(session->rootGroup(), tree);

    session->save();
    harness.runAll();
    EXPECT_TRUE(session->saveConflict().has_value());
    EXPECT_EQ(session->draft()->pendingEdits().size(), 2u);
}

TEST_F(DatabaseViewModelMergeTest, AnOtherCopyThatDoesNotOpenIsReportedAndChangesNothing) {
    auto session = conflicted();
    // The three input lines are the current password, then the new one twice. The session's key no
    // longer opens the file after this.
    ASSERT_TRUE(keepassxcCli("fixture\nother\nother\n", "db-edit -q -p " + shellQuoted(file.string())));
    // The save meets the re-keyed file: that is the copy to merge now.
    session->save();
    harness.runAll();
    auto conflict = session->saveConflict();
    ASSERT_TRUE(conflict.has_value());
    auto draft = session->draft();

    session->mergeConflict();
    harness.runAll();
    EXPECT_EQ(session->mergeFailure(), DatabaseMergeFailure(MergeFailure::remoteUnreadable));
    // Conflict and draft are compared with copies taken before the merge, so the user can still
    // choose another way out.
    EXPECT_EQ(session->saveConflict(), conflict);
    EXPECT_EQ(session->draft(), draft);
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(session->mergeSummaryMessage(), std::nullopt);
}

TEST_F(DatabaseViewModelMergeTest, AFileChangedOnceMoreIsANewConflictAndALockDropsEverything) {
    auto session = conflicted();
    session->mergeConflict();
    // Between the merge and its save, another program writes again.
    harness.workers.runUntilIdle();
    ASSERT_TRUE(keepassxcCli("fixture\n", "add -q " + shellQuoted(file.string()) + " Again"));
    auto newest = storage::readWholeFile(file);
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    // The new conflict must carry the latest bytes on disk, or the next merge would leave out the
    // entry Again.
    EXPECT_EQ(session->saveConflict()->remoteData, newest);
    EXPECT_EQ(session->mergeSummaryMessage(), std::nullopt);
    ASSERT_NE(session->draft(), nullptr);
    EXPECT_EQ(session->draft()->pendingEdits().size(), 1u);
    EXPECT_FALSE(session->isSaving());

    session->mergeConflict();
    // The lock comes while the merge is still queued. Its late result must not put a message, a
    // failure or a saving state on the locked session.
    session->lock(true);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->mergeSummaryMessage(), std::nullopt);
    EXPECT_EQ(session->mergeFailure(), std::nullopt);
    EXPECT_FALSE(session->isSaving());
}

TEST(DatabaseViewModelMergeGuards, ASessionNotReadyToMergeSaysSo) {
    SessionHarness harness;
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    // A digest of SHA-512 length stands for a file already opened, so that the missing conflict is
    // what stops the merge.
    session->setOpenTimeSHA512(Bytes(64, 1));
    session->mergeConflict();  // no conflict to merge
    EXPECT_EQ(session->mergeFailure(), DatabaseMergeFailure(DatabaseMergeFailureCode::sessionUnavailable));
    EXPECT_FALSE(session->isSaving());
    // The refusal comes before any work is queued, so there is nothing to run or wait for.
    EXPECT_EQ(harness.workers.pendingCount(), 0u);

    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    std::exception_ptr error;
    // There is still no conflict, yet the older format is what gets reported, so that check comes
    // first. The callback has fired by the time the call returns.
    session->mergeConflict([&](std::exception_ptr e) { error = e; });
    EXPECT_EQ(DatabaseSaveError::from(error).id(), "databaseIsReadOnly");
}

TEST(DatabaseViewModelMergeSummary, CountsEveryChangeButDanglingIcons) {
    KDBXMerger::Summary summary;
    summary.danglingIconReferences = 4;
    EXPECT_EQ(DatabaseViewModel::mergeSummaryText(summary),
              "The other copy had no new changes to add. Your changes were saved.");
    summary.tombstonesAdded = 1;
    EXPECT_EQ(DatabaseViewModel::mergeSummaryText(summary),
              "1 changes from the other copy were combined with yours and saved.");
    summary.entriesAdded = 2;
    summary.customIconsSpliced = 3;
    // 1 tombstone, 2 entries and 3 icons make 6. The 4 dangling references stay out of the sum,
    // which would otherwise be 10.
    EXPECT_EQ(DatabaseViewModel::mergeSummaryText(summary),
              "6 changes from the other copy were combined with yours and saved.");
}

}  // namespace
}  // namespace tessaly::testing
