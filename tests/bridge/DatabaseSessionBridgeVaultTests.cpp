/*
 * Checks what the browser bridge can see of a database session through DatabaseSessionBridgeVault.
 * The fixture starts locked; unlock() seals passwords under one key, installs the tree and hands
 * the session the same key. Edits then go through the session, harness.runAll() lets them finish,
 * and the vault is asked again, because its answers must follow the session's current tree.
 * Locking takes the entries and the resolving of references away again.
 */
#include <gtest/gtest.h>

#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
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

// The vault is built from the session and the session from the harness, so these members must stay
// in this order.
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
        // The password holds a reference to the user name of entry 20, the "Work" entry, which is
        // set to "worker" below. Resolved, it reads "bank worker".
        seal(tree->entries[0], "bank {REF:U@I:" + testing::sessionUuid(20).string() + "}");
        seal(tree->groups[0]->entries[0], "work");
        tree->groups[0]->entries[0].username = "worker";
        // The binned entry gets a password too, so its absence from the results can only come from
        // the recycle bin.
        tree->groups[1]->entries[0].password = EncryptedValue::seal(std::string_view("binned"), *key);
        SessionHarness::installByHand(*session, tree);
        session->setSessionKey(key);
    }
};

TEST_F(SessionVaultTest, LockedSessionNamesItsDatabaseAndOffersNothing) {
    EXPECT_FALSE(vault.isUnlocked());
    EXPECT_EQ(vault.databaseName(), "Vault");
    EXPECT_TRUE(vault.entries().empty());
    // Activity on a locked session must not start an inactivity countdown.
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
    // The reference is found in lower case as well, and text without one comes back unchanged.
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
    // Asked for again after the edit; the new entry appears with a password that can be read like
    // the others.
    auto entries = vault.entries();
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"Bank", "Fresh", "Work"}));
    EXPECT_EQ(vault.resolvedPassword(*entries[1]).view(), "new");
}

// The session's resolver is built once per tree: each edit must give a search the new values.
TEST_F(SessionVaultTest, SearchesResolveUserNamesOverEachPendingEdit) {
    unlock();
    const std::string reference = "{REF:U@I:" + testing::sessionUuid(20).string() + "}";
    // Only the callback for the time is given, as searchEntries gets the vault directly.
    BrowserBridgeRequestHandler handler{{nullptr, nullptr, nullptr, nullptr, nullptr, [] { return Date::now(); }}};
    const auto usernames = [&](const char* query) {
        std::vector<std::string> out;
        for (const auto& result : handler.searchEntries(vault, {{"query", query}}))
            out.push_back(result["title"].get<std::string>() + "=" + result["username"].get<std::string>());
        return out;
    };
    const auto setUsername = [&](int entry, std::string username) {
        // The payload starts from the entry's present values, so only the user name changes and
        // the password is kept.
        auto payload = EntryDraftPayload::fromEntry(*session->entry(testing::sessionUuid(entry)), *key);
        payload.username = std::move(username);
        session->applyEdit({EntryEdit::updateEntry(testing::sessionUuid(entry), payload)});
        harness.runAll();
    };

    // Bank now takes its user name from Work, so a search for "worker" finds it only if references
    // are resolved first.
    setUsername(10, reference);
    EXPECT_EQ(usernames("worker"), (std::vector<std::string>{"Bank=worker", "Work=worker"}));
    // Only Work is edited, yet Bank must change with it. The old name must find nothing, which a
    // resolver kept from the earlier tree would get wrong.
    setUsername(20, "night shift");
    EXPECT_EQ(usernames("night"), (std::vector<std::string>{"Bank=night shift", "Work=night shift"}));
    EXPECT_TRUE(usernames("worker").empty());
    EXPECT_EQ(vault.resolvedPassword(*session->entry(testing::sessionUuid(10))).view(), "bank night shift");

    // A lock drops the tree: nothing is resolved from the old one.
    session->lock(true);
    harness.runAll();
    ASSERT_FALSE(vault.isUnlocked());
    // With no tree to look in, the reference comes back as its own text, not as the last known
    // user name.
    EXPECT_EQ(vault.resolveReferences(reference).view(), reference);
}

}  // namespace
}  // namespace tessaly
