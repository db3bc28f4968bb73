#include <gtest/gtest.h>

#include "Tessaly/ui/database/DatabaseDetailsModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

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

}  // namespace
}  // namespace tessaly
