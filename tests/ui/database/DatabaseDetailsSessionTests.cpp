#include <gtest/gtest.h>

#include "Tessaly/ui/database/DatabaseDetailsModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;

DatabaseListViewModel::Environment listEnvironment() {
    DatabaseListViewModel::Environment e;
    e.probes.keychainItemExists = [](const std::string&) { return false; };
    return e;
}

DatabaseDetailsModel::Environment detailsEnvironment(SessionHarness& harness) {
    DatabaseDetailsModel::Environment e;
    e.mainQueue = &harness.mainQueue;
    e.scheduler = &harness.scheduler;
    e.startFileRead = [](Task task) { task(); };
    return e;
}

// With a session, the opened format decides; the file is not consulted.
TEST(DatabaseDetailsSession, LegacyFollowsTheOpenedFormat) {
    SessionHarness harness;
    const auto legacy = harness.addFixture("kdbx/CliPassword.kdbx");
    DatabaseListViewModel list(listEnvironment());
    auto opened = harness.unlocked(legacy, "correct horse");
    ASSERT_EQ(opened->state().kind, DatabaseViewModel::State::Kind::unlocked);
    auto model = DatabaseDetailsModel::make(legacy, opened, list, true, detailsEnvironment(harness));
    model->appear();
    harness.runAll();
    EXPECT_TRUE(model->isLegacyFormat());
    EXPECT_TRUE(model->readOnlyShownOn());
    EXPECT_FALSE(model->canToggleReadOnly());
    EXPECT_FALSE(model->canChangeMasterKey());
    EXPECT_TRUE(model->hasMasterKeySection());
    EXPECT_FALSE(list.reference(legacy.id)->isReadOnly) << "the stored flag stays as it was";

    // A session without a recorded format is not legacy, whatever its file says.
    auto unopened = harness.make(legacy);
    auto plain = DatabaseDetailsModel::make(legacy, unopened, list, true, detailsEnvironment(harness));
    plain->appear();
    harness.runAll();
    EXPECT_FALSE(plain->isLegacyFormat());
    EXPECT_TRUE(plain->canChangeMasterKey());

    // Writes go through the session and the sheet reads the list back.
    plain->setNickname(" Mail ");
    plain->commitNickname();
    EXPECT_EQ(list.reference(legacy.id)->nickname, "Mail");
    plain->applyReadOnly(true);
    EXPECT_TRUE(list.reference(legacy.id)->isReadOnly);
    EXPECT_FALSE(plain->canChangeMasterKey());
    // The sheet that owns its list installs the AutoFill refresh once.
    EXPECT_TRUE(list.autoFillEnabledRefreshHandler);
}

// A list another program keeps locked, or one that cannot be written, fails each change of
// the sheet as the list screen's own changes fail: the list's save failure says why, the list
// file and the session's entry stay as they were, and nothing escapes into the event loop.
// Free again, the same changes are made.
TEST(DatabaseDetailsSession, AListThatStaysLockedOrUnwritableFailsEachChangeWithTheListsReason) {
    SessionHarness harness;
    const auto reference = harness.addFixture("kdbx/CliPassword.kdbx");
    DatabaseListViewModel list(listEnvironment());
    auto session = harness.make(reference);
    auto model = DatabaseDetailsModel::make(reference, session, list, true, detailsEnvironment(harness));
    model->appear();
    harness.runAll();
    const auto listBefore = storage::readWholeFile(DatabaseListStore::listURL());
    const auto entryBefore = session->databaseReference();
    ASSERT_FALSE(entryBefore.isReadOnly);
    ASSERT_FALSE(entryBefore.isQuickLaunch);

    const std::pair<const char*, std::function<void()>> changes[] = {
        {"rename", [&] {
             model->setNickname("Family");
             model->commitNickname();
         }},
        {"read-only", [&] { model->applyReadOnly(true); }},
        {"Quick Launch", [&] { model->applyQuickLaunch(true); }},
        {"AutoFill", [&] { model->setAutoFillEnabled(!entryBefore.autoFillEnabled); }},
    };
    {
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        for (const auto& [name, change] : changes) {
            const auto failures = list.saveFailureID();
            EXPECT_NO_THROW(change()) << name;
            harness.runAll();
            EXPECT_EQ(list.saveFailureID(), failures + 1) << name;
            EXPECT_NE(list.saveFailureMessage().find("The database list is busy"), std::string::npos)
                << name << ": " << list.saveFailureMessage();
            EXPECT_EQ(storage::readWholeFile(DatabaseListStore::listURL()), listBefore) << name;
            EXPECT_EQ(session->databaseReference(), entryBefore) << name;
            EXPECT_EQ(*list.reference(reference.id), entryBefore) << name;
        }
        EXPECT_FALSE(model->readOnlyShownOn());
        // Closing the master-key sheet only reads the list back: nothing to report.
        const auto failures = list.saveFailureID();
        EXPECT_NO_THROW(model->masterKeyChangeClosed());
        EXPECT_EQ(list.saveFailureID(), failures);
    }

    // A name the list cannot hold as text fails the same way, with the list's own reason.
    model->setNickname(std::string("Fam\xFFily"));
    const auto failures = list.saveFailureID();
    EXPECT_NO_THROW(model->commitNickname());
    EXPECT_EQ(list.saveFailureID(), failures + 1);
    EXPECT_EQ(list.saveFailureMessage(), DatabaseListStore::ListSaveError().what());
    EXPECT_EQ(storage::readWholeFile(DatabaseListStore::listURL()), listBefore);
    EXPECT_EQ(session->databaseReference(), entryBefore);

    for (const auto& [name, change] : changes) change();
    harness.runAll();
    const auto stored = *list.reference(reference.id);
    EXPECT_EQ(stored.nickname, "Family");
    EXPECT_TRUE(stored.isReadOnly);
    EXPECT_TRUE(stored.isQuickLaunch);
    EXPECT_NE(stored.autoFillEnabled, entryBefore.autoFillEnabled);
    EXPECT_EQ(session->databaseReference().nickname, "Family");
    EXPECT_TRUE(session->databaseReference().isReadOnly);
}

}  // namespace
}  // namespace tessaly
