#include <gtest/gtest.h>

#include <algorithm>

#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

std::string titleReference(const Uuid& id) {
    std::string hex = id.string();
    std::erase(hex, '-');
    return "{REF:T@I:" + hex + "}";
}

// Auto-Type reads the session afresh at each step: a lock, or a new tree or key, shows at once.
TEST(DatabaseSessionAutoTypeSession, FollowsTheSessionsLockTreeAndKey) {
    testing::SessionHarness harness;
    auto session = harness.make();
    DatabaseSessionAutoTypeSession adapter(session);
    EXPECT_FALSE(adapter.currentRootGroup());
    EXPECT_FALSE(adapter.sessionKey());
    EXPECT_FALSE(adapter.referenceResolver());

    testing::SessionHarness::installByHand(*session);
    auto root = adapter.currentRootGroup();
    ASSERT_TRUE(root);
    EXPECT_TRUE(testing::treeHasEntry(*root, "Work"));
    ASSERT_TRUE(adapter.sessionKey());
    const auto adapterKey = adapter.sessionKey();
    auto key = adapterKey->bytes();
    auto expected = session->sessionKey()->bytes();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), expected.begin(), expected.end()));
    auto resolver = adapter.referenceResolver();
    ASSERT_TRUE(resolver);
    EXPECT_EQ(std::string(resolver->resolve(titleReference(testing::sessionUuid(20))).view()), "Work");

    // An edit: the next read holds it; the resolver taken before still works on its own tree.
    session->createGroup("Added", testing::sessionUuid(1));
    const auto edited = adapter.currentRootGroup();
    EXPECT_TRUE(testing::treeHasEntry(*edited, "Work"));
    bool added = false;
    for (const auto& group : edited->groups) added = added || group->name == "Added";
    EXPECT_TRUE(added);
    EXPECT_EQ(std::string(resolver->resolve(titleReference(testing::sessionUuid(20))).view()), "Work");

    session->lock(true);
    harness.runAll();
    EXPECT_FALSE(adapter.currentRootGroup());
    EXPECT_FALSE(adapter.sessionKey());
    EXPECT_FALSE(adapter.referenceResolver());
}

}  // namespace
}  // namespace tessaly
