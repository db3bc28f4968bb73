/*
 * Checks how browser pairings are saved, listed, used and removed, first over an in-memory secret
 * backend and then over the desktop keyring through libsecret. The fixture wires backend,
 * notification centre and store together, and an observer counts the announcements, so a test can
 * check both what is kept and how often a change was told. Some items are put straight into the
 * backend, behind the store, to give it content that saving would not produce. The keyring tests
 * are skipped unless environment variables announce a suitable session.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>

#include "Tessaly/bridge/BrowserBridgePairingStore.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"

namespace tessaly {
namespace {

using Store = BrowserBridgePairingStore;

std::string clientID(char digit) { return std::string(64, digit); }
SecureBytes secret(std::uint8_t fill, std::size_t size = 32) { return SecureBytes(size, fill); }
// The store lists an item's label as the browser name, so this makes a raw item look like a named
// pairing.
KeychainItemAttributes labelled(std::string label) {
    KeychainItemAttributes attributes;
    attributes.label = std::move(label);
    return attributes;
}

// Member order matters: the token and the store are built from the members above them, and
// destruction runs in reverse, so the store goes before the notification centre it points to.
struct PairingStoreTest : ::testing::Test {
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    NotificationCenter notifications;
    int changes = 0;
    NotificationCenter::Token token =
        notifications.addObserver(std::string(Store::didChangeNotification), [this] { ++changes; });
    Store store{backend, std::string(Store::defaultService), &notifications};

    KeychainItemKey itemKey(std::string account) {
        return {std::string(Store::defaultService), std::move(account), std::string(KeychainStore::defaultAccessGroup)};
    }
    // Goes around the store's own checks, so malformed accounts and secrets can be planted. A
    // failed assertion here leaves only this helper; the calling test runs on.
    void addRaw(std::string account, ByteView data, KeychainItemAttributes attributes = {}) {
        ASSERT_EQ(backend->add(itemKey(std::move(account)), attributes, data), KeychainStatus::success);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& p : store.pairings()) out.push_back(p.browserName);
        return out;
    }
};

TEST(BrowserBridgePairingStore, ClientIDForm) {
    // 32 + 32 makes the required 64 characters, all of them lower-case hex digits.
    EXPECT_TRUE(Store::isValidClientID(std::string(32, 'a') + std::string(32, '9')));
    // One case for each way to fail: upper case, one character short, one too long, a last
    // character outside 0-9 and a-f, and nothing at all.
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "-", std::string(63, 'a') + "g", std::string()}) {
        EXPECT_FALSE(Store::isValidClientID(bad)) << bad;
    }
}

TEST(BrowserBridgePairingStore, LastUseText) {
    EXPECT_EQ(Store::lastUseText(Date{700000000.0}), "700000000.0");
    EXPECT_EQ(Store::lastUseText(Date{700000000.25}), "700000000.25");
    // The comparison is exact, so the text has to carry enough digits to give back the same
    // double, for large and small values alike.
    for (double t : {700000000.0, 700000000.123456, 1.0e-3}) {
        EXPECT_EQ(Store::parseLastUseText(Store::lastUseText(Date{t})), Date{t});
    }
    // The whole text must be the number: a leading space or a trailing letter makes it unreadable
    // rather than partly read.
    for (const char* bad : {"", " 1.0", "1.0x", "soon"}) EXPECT_EQ(Store::parseLastUseText(bad), std::nullopt) << bad;
}

TEST_F(PairingStoreTest, SavingReplacesTheSameBrowserNameOnly) {
    backend->setCreationDate(Date{100});
    ASSERT_TRUE(store.savePairing(clientID('1'), secret(1), "Chromium"));
    // Differs from the first name only in case, which is enough to count as another browser.
    ASSERT_TRUE(store.savePairing(clientID('2'), secret(2), "chromium"));
    // A second item with the very same name, so the save below has two old items to replace, not
    // one.
    addRaw(clientID('3'), secret(3), labelled("Chromium"));
    backend->setCreationDate(Date{200});
    changes = 0;
    ASSERT_TRUE(store.savePairing(clientID('4'), secret(4), "Chromium"));
    // Two items go and one comes, yet the observers hear of a single change.
    EXPECT_EQ(changes, 1);
    auto pairings = store.pairings();
    ASSERT_EQ(pairings.size(), 2u);
    // Older pairings come first: the one dated 100 stands before the one dated 200.
    EXPECT_EQ(pairings[0], (Store::Pairing{clientID('2'), "chromium", Date{100}, std::nullopt}));
    EXPECT_EQ(pairings[1], (Store::Pairing{clientID('4'), "Chromium", Date{200}, std::nullopt}));
    EXPECT_EQ(store.key(clientID('1')), std::nullopt);
    EXPECT_EQ(store.key(clientID('4')), secret(4));
}

// An extension that pairs again under another name must end up with its new secret.
TEST_F(PairingStoreTest, RepairingUnderANewNameReplacesTheOldSecret) {
    ASSERT_TRUE(store.savePairing(clientID('a'), secret(1), "Old name"));
    // The client ID is the same but the name is not, so looking for old items by name alone would
    // miss the one to replace.
    ASSERT_TRUE(store.savePairing(clientID('a'), secret(2), "New name"));
    EXPECT_EQ(store.key(clientID('a')), secret(2));
    EXPECT_EQ(names(), std::vector<std::string>{"New name"});
}

TEST_F(PairingStoreTest, AFailedAddIsReported) {
    backend->setLocked(true);
    EXPECT_FALSE(store.savePairing(clientID('b'), secret(1), "Chromium"));
    backend->setLocked(false);
    EXPECT_EQ(store.key(clientID('b')), std::nullopt);
}

TEST_F(PairingStoreTest, ListingCleansAwayItemsThatCanNeverAuthenticate) {
    addRaw(std::string(64, 'A'), secret(1));
    // A well-formed client ID with 16 bytes of secret where 32 are needed.
    addRaw(clientID('c'), secret(1, 16));
    KeychainItemAttributes unreadableUse;
    // An unreadable last use is no reason to drop a pairing; it only lists as never used.
    unreadableUse.generic = "not a number";
    addRaw(clientID('d'), secret(1), unreadableUse);
    // Set only now, so that item d above has no creation date and item e has one.
    backend->setCreationDate(Date{50});
    addRaw(clientID('e'), secret(1), labelled("Dated"));
    auto pairings = store.pairings();
    ASSERT_EQ(pairings.size(), 2u);
    // No label: empty name; no creation date: first.
    EXPECT_EQ(pairings[0].id, clientID('d'));
    EXPECT_EQ(pairings[0].browserName, "");
    EXPECT_EQ(pairings[0].lastUsedAt, std::nullopt);
    EXPECT_EQ(pairings[1].browserName, "Dated");
    // Listing deletes as well as filters: four items went in, and the two unusable ones have left
    // the backend.
    EXPECT_EQ(backend->itemCount(), 2u);
}

TEST_F(PairingStoreTest, NotificationsOfUseAndRemoval) {
    EXPECT_TRUE(store.pairings().empty());
    EXPECT_EQ(changes, 0);
    // The second argument alone decides whether observers are told; there is nothing to remove
    // here in either call.
    store.removePairing(clientID('f'), true);
    EXPECT_EQ(changes, 1);
    store.removePairing(clientID('f'), false);
    EXPECT_EQ(changes, 1);
    // Recording a use for an unknown client neither creates an item nor announces anything.
    store.recordUse(clientID('f'), Date{10});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(backend->itemCount(), 0u);

    ASSERT_TRUE(store.savePairing(clientID('f'), secret(1), "B"));
    changes = 0;
    store.recordUse(clientID('f'), Date{700000000.5});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store.pairings().at(0).lastUsedAt, Date{700000000.5});
}

// A locked keyring must never be asked to unlock by a request; its pairings stay listed.
TEST_F(PairingStoreTest, LockedKeyringReadsAsUnpairedAndKeepsItsItems) {
    ASSERT_TRUE(store.savePairing(clientID('1'), secret(1), "Chromium"));
    backend->setLocked(true);
    EXPECT_EQ(store.key(clientID('1')), std::nullopt);
    EXPECT_EQ(names(), std::vector<std::string>{"Chromium"});
    // Lost on purpose: the last line finds no last use once the keyring is open again.
    store.recordUse(clientID('1'), Date{1});
    backend->setLocked(false);
    EXPECT_EQ(store.key(clientID('1')), secret(1));
    EXPECT_EQ(store.pairings().at(0).lastUsedAt, std::nullopt);
}

// The real desktop keyring; only on the private bus that scripts/with-keyring.sh sets up.
struct KeyringPairings : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    }
    // The process ID keeps runs apart, so the listing and the clean-up below touch only this run's
    // items.
    std::string service = "qx.lume.calvento.browser-pairing.test-" + std::to_string(::getpid());
    std::shared_ptr<SecretBackend> backend = std::make_shared<LibsecretBackend>();
    Store store{backend, service, nullptr};
    void TearDown() override {
        // Runs after a failed assertion too, so a broken test leaves no pairings in the keyring.
        for (const auto& p : store.pairings()) store.removePairing(p.id, false);
    }
};

TEST_F(KeyringPairings, StoresListsRecordsAndRemoves) {
    double before = Date::now().secondsSinceReferenceDate;
    ASSERT_TRUE(store.savePairing(clientID('1'), secret(1), "Chromium"));
    ASSERT_TRUE(store.savePairing(clientID('1'), secret(2), "Chromium 2"));
    EXPECT_EQ(store.key(clientID('1')), secret(2));
    store.recordUse(clientID('1'), Date{700000123.5});
    auto pairings = store.pairings();
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0].browserName, "Chromium 2");
    EXPECT_EQ(pairings[0].lastUsedAt, Date{700000123.5});
    // The keyring's own clock reading is not known exactly, hence the tolerance of a minute around
    // the time taken at the start.
    EXPECT_NEAR(pairings[0].pairedAt.secondsSinceReferenceDate, before, 60);
    // A short secret never authenticates and goes at the next listing.
    ASSERT_EQ(backend->add({service, clientID('2'), std::string(KeychainStore::defaultAccessGroup)}, {}, secret(3, 16)),
              KeychainStatus::success);
    EXPECT_EQ(store.pairings().size(), 1u);
    KeychainItem gone;
    // Asks the backend directly, to tell a deleted item from one that the listing merely hides.
    EXPECT_EQ(backend->find({service, clientID('2'), std::string(KeychainStore::defaultAccessGroup)}, false, gone),
              KeychainStatus::itemNotFound);
    store.removePairing(clientID('1'), true);
    EXPECT_EQ(store.key(clientID('1')), std::nullopt);
}

// Locks the keyring for good: runs only in a keyring of its own (CALVENTO_OWN_KEYRING, the
// ctest entry bridge_locked_keyring), never in the one other tests share.
TEST(LockedKeyring, RequestsNeverPromptAndListingKeepsPairings) {
    if (!std::getenv("CALVENTO_PRIVATE_BUS") || !std::getenv("CALVENTO_OWN_KEYRING"))
        GTEST_SKIP() << "needs a keyring of its own";
    auto backend = std::make_shared<LibsecretBackend>();
    Store store{backend, std::string(Store::defaultService), nullptr};
    ASSERT_TRUE(store.savePairing(clientID('7'), secret(7), "Chromium"));
    // Proves the secret is readable before the lock, so the empty answer afterwards can only come
    // from locking.
    ASSERT_EQ(store.key(clientID('7')), secret(7));

    GError* error = nullptr;
    // Without the flag the collections would not be loaded, and the list fetched next would be
    // empty.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GList* collections = secret_service_get_collections(service);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    // Released before the error is checked, because a failing assertion returns at once and would
    // leak both.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr);

    EXPECT_EQ(store.key(clientID('7')), std::nullopt);
    auto pairings = store.pairings();
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0].browserName, "Chromium");
    // A locked keyring takes no new pairing, and the count below shows that nothing was half
    // stored.
    EXPECT_FALSE(store.savePairing(clientID('8'), secret(8), "Firefox"));
    EXPECT_EQ(store.pairings().size(), 1u);
}

}  // namespace
}  // namespace tessaly
