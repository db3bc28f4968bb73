#include <gtest/gtest.h>

#include "Tessaly/bridge/DatabaseSessionBridgeVault.hpp"
#include "Tessaly/editing/EntryEdit.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;

std::vector<std::string> titles(const std::vector<const KPEntry*>& entries) {
    std::vector<std::string> out;
    for (const auto* entry : entries) out.push_back(entry->title);
    return out;
}

struct SessionVaultTest : ::testing::Test {
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    DatabaseSessionBridgeVault vault{session};
    std::shared_ptr<const SymmetricKey> key = std::make_shared<const SymmetricKey>(SymmetricKey::random());

    // The harness's tree, with passwords sealed under this session's key.
    void unlock() {
        auto tree = testing::sessionTree();
        auto seal = [&](KPEntry& entry, std::string_view password) {
            entry.password = EncryptedValue::seal(password, *key);
        };
        seal(tree->entries[0], "bank {REF:U@I:" + testing::sessionUuid(20).string() + "}");
        seal(tree->groups[0]->entries[0], "work");
        tree->groups[0]->entries[0].username = "worker";
        tree->groups[1]->entries[0].password = EncryptedValue::seal(std::string_view("binned"), *key);
        SessionHarness::installByHand(*session, tree);
        session->setSessionKey(key);
    }
};

TEST_F(SessionVaultTest, LockedSessionNamesItsDatabaseAndOffersNothing) {
    EXPECT_FALSE(vault.isUnlocked());
    EXPECT_EQ(vault.databaseName(), "Vault");
    EXPECT_TRUE(vault.entries().empty());
    vault.noteActivity();
    EXPECT_EQ(session->inactivityDeadline(), std::nullopt);
    EXPECT_EQ(vault.resolvedPassword(testing::sessionEntry(1, "x")).view(), "");
}

TEST_F(SessionVaultTest, UnlockedSessionOffersItsSearchableEntriesWithPasswords) {
    unlock();
    EXPECT_TRUE(vault.isUnlocked());
    // Entries without a password are left out, and so is the recycle bin.
    auto entries = vault.entries();
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"Bank", "Work"}));
    EXPECT_EQ(vault.resolvedPassword(*entries[0]).view(), "bank worker");
    EXPECT_EQ(vault.resolveReferences("{ref:u@i:" + testing::sessionUuid(20).string() + "}").view(), "worker");
    EXPECT_EQ(vault.resolveReferences("plain").view(), "plain");

    vault.noteActivity();
    EXPECT_EQ(session->inactivityDeadline(), harness.clock.now().advanced(30));
}

TEST_F(SessionVaultTest, PendingEditsAreWhatTheBridgeSees) {
    unlock();
    EntryDraftPayload payload;
    payload.title = "Fresh";
    payload.password = "new";
    ASSERT_TRUE(session->saveEntryDraft(payload, testing::sessionUuid(1)));
    harness.runAll();
    auto entries = vault.entries();
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"Bank", "Fresh", "Work"}));
    EXPECT_EQ(vault.resolvedPassword(*entries[1]).view(), "new");
}

}  // namespace
}  // namespace tessaly
