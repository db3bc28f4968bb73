/*
 * Drives the launch logic of a real AppRootModel without any widgets. LaunchFixture feeds it a
 * quick-launch database, a What's New release and a session factory, and each test then calls
 * resolveInitialRoute and reads back the route and the session. The harness is shared state: it
 * holds the launch selection, the database list and the refresh handler that the launch installs
 * on that list.
 */
#include <gtest/gtest.h>

#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using Kind = DatabaseViewModel::State::Kind;

// A root whose sessions count their AutoFill refreshes, and whose launch may find a What's
// New release.
struct LaunchFixture {
    // Declared before root, so it is destroyed after it: root keeps pointers to the harness's
    // scheduler and clock.
    ShellHarness h;
    std::optional<std::string> release;
    int autoFillRefreshes = 0;
    std::unique_ptr<AppRootModel> root;

    LaunchFixture() {
        AppRootModel::Environment environment;
        // These lambdas capture this, so the fixture must stay at the address where it was built.
        environment.makeSession = [this](const DatabaseReference& reference) {
            auto operations = h.operations();
            operations.refreshAutoFillIdentities = [this](const KPGroup&) { ++autoFillRefreshes; };
            return DatabaseViewModel::make(reference, h.runtime(), operations);
        };
        environment.scheduler = &h.scheduler;
        environment.clock = &h.clock;
        // Read when the root asks, so a test can set release after construction as long as it does
        // so before resolveInitialRoute.
        environment.whatsNewRelease = [this] { return release; };
        root = std::make_unique<AppRootModel>(*h.list, environment);
    }
};

TEST(LaunchRoute, WhatsNewShowsFirstAndTheQuickLaunchDatabaseOpensWhenItIsDismissed) {
    LaunchFixture f;
    f.h.quickLaunch = testing::localReference();
    f.release = "2.0";
    f.root->resolveInitialRoute();
    EXPECT_EQ(f.root->whatsNewRelease(), "2.0");
    EXPECT_FALSE(f.root->session()) << "the database waits for the sheet";
    EXPECT_EQ(f.root->route(), AppRootModel::Route::split);

    f.root->handleWhatsNewDismissed();
    EXPECT_FALSE(f.root->whatsNewRelease());
    ASSERT_TRUE(f.root->session());
    EXPECT_EQ(f.root->session()->databaseReference().id, testing::localReference().id);
    EXPECT_EQ(f.root->session()->state().kind, Kind::locked);
}

TEST(LaunchRoute, ASecondWindowOpensNothingAgain) {
    LaunchFixture f;
    f.h.quickLaunch = testing::localReference();
    f.root->resolveInitialRoute();
    ASSERT_TRUE(f.root->session());
    // The first root has already taken the quick-launch database, so this one must end up with
    // neither a session nor a sheet.
    auto other = f.h.makeRoot();
    other->resolveInitialRoute();
    EXPECT_FALSE(other->session()) << "the launch selection is consumed once per process";
    EXPECT_FALSE(other->whatsNewRelease());
}

TEST(LaunchRoute, ACreatedDatabaseOpensUnlockedAndAutoFillRefreshesOnlyTheOpenOne) {
    LaunchFixture f;
    f.root->resolveInitialRoute();
    CreatedDatabase created{testing::localReference(), testing::sessionTree(), KPMeta{},
                            KDBXParser::FileVersion::kdbx4(1), SymmetricKey::random(), SymmetricKey::random(),
                            Bytes(64, 1)};
    f.root->openCreatedDatabase(created);
    ASSERT_TRUE(f.root->session());
    EXPECT_EQ(f.root->session()->state().kind, Kind::unlocked);
    EXPECT_EQ(f.root->route(), AppRootModel::Route::workspace) << "no unlock step";

    // Taken after the open, because only the difference counts: a foreign id must leave the count
    // alone, and the open database's id must add exactly one.
    int before = f.autoFillRefreshes;
    ASSERT_TRUE(f.h.list->autoFillEnabledRefreshHandler) << "installed by the launch";
    f.h.list->autoFillEnabledRefreshHandler(testing::sessionUuid(5));
    EXPECT_EQ(f.autoFillRefreshes, before) << "another database";
    f.h.list->autoFillEnabledRefreshHandler(created.reference.id);
    EXPECT_EQ(f.autoFillRefreshes, before + 1);

    // Nothing was edited, so the lock takes effect at once and the next refresh request finds no
    // unlocked tree.
    f.root->session()->lock(true);
    f.h.list->autoFillEnabledRefreshHandler(created.reference.id);
    EXPECT_EQ(f.autoFillRefreshes, before + 1) << "a locked database publishes nothing";
}

}  // namespace
}  // namespace tessaly
