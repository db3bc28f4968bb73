/*
 * Covers storing, reading and removing cloud credentials, and how signing out keeps the keyring
 * and the account list in step. Most of it runs on an in-memory backend that can be told to fail
 * its next call; a derived fixture repeats the essentials on the real desktop keyring. Both
 * install their backend as the shared store before a test and take it out afterwards, so the
 * credential functions reach it without being handed one.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"

using namespace tessaly;
using Keychain = CloudCredentialKeychain;

namespace {

// An absent credential and an empty one both give no bytes, so a test that cares about the
// difference has to check the optional itself.
Bytes plainBytesOf(const std::optional<SecureBytes>& s) { return s ? Bytes(s->begin(), s->end()) : Bytes{}; }

class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::setStandardForTesting(defaults);
        // Calling backend() here, and not in a constructor, lets the override of a derived fixture
        // take effect.
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(backend()));
    }
    void TearDown() override {
        KeychainStore::setSharedForTesting(nullptr);
        UserDefaults::setStandardForTesting(nullptr);
    }
    virtual std::shared_ptr<SecretBackend> backend() { return memory; }

    std::shared_ptr<InMemorySecretBackend> memory = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    // The random part keeps items of different tests and runs apart in a keyring that outlives the
    // process.
    const std::string account = "user@example.org " + Uuid::random().string();
};

}  // namespace

// White space is cut at both ends but kept inside, as in "a b". A missing group becomes an empty
// string in the item key, and the provider is part of the service name, so equal account names do
// not collide between providers.
TEST(CloudCredentialKeychain, AccessGroupIsTrimmedAndBlankMeansNone) {
    struct Case {
        std::string_view configured;
        std::optional<std::string> group;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" \t\n", std::nullopt},
        {"  ZP3K8V2M6H.cloud \n", "ZP3K8V2M6H.cloud"},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Keychain::accessGroupFrom(c.configured), c.group) << c.configured;

    const auto key = Keychain::itemKey("webdav", "acct", std::nullopt);
    EXPECT_EQ(key.service, "qx.lume.calvento.cloud-token.webdav");
    EXPECT_EQ(key.account, "acct");
    EXPECT_EQ(key.accessGroup, "");
    EXPECT_EQ(Keychain::itemKey("ftp", "acct", "G").accessGroup, "G");
}

TEST_F(CredentialTest, SavingAgainReplacesAndAFailedSaveKeepsTheOldCredential) {
    EXPECT_FALSE(Keychain::load("ftp", account));
    ASSERT_TRUE(Keychain::save(toBytes("first"), "ftp", account));
    ASSERT_TRUE(Keychain::save(toBytes("second"), "ftp", account));
    EXPECT_EQ(plainBytesOf(Keychain::load("ftp", account)), toBytes("second"));
    EXPECT_EQ(memory->itemCount(), 1u);
    EXPECT_FALSE(Keychain::load("webdav", account));  // another provider's item

    // One failure is used up by the save, and the load after it works again. Finding "second"
    // there shows that a failed save has not removed the old item first.
    memory->failNext(KeychainStatus::notAvailable);
    EXPECT_FALSE(Keychain::save(toBytes("third"), "ftp", account));
    EXPECT_EQ(plainBytesOf(Keychain::load("ftp", account)), toBytes("second"));
}

// The item exists throughout; a locked keyring, a missing service and a refusal all look to the
// caller like no credential, without an exception.
TEST_F(CredentialTest, ReadFailuresReadAsAbsent) {
    ASSERT_TRUE(Keychain::save(toBytes("token"), "ftp", account));
    for (auto status : {KeychainStatus::interactionNotAllowed, KeychainStatus::notAvailable, KeychainStatus::authFailed}) {
        memory->failNext(status);
        EXPECT_FALSE(Keychain::load("ftp", account)) << status;
    }
}

// The same id is listed under two providers, and signing out of one must leave the other. Having
// no item to delete counts as success.
TEST_F(CredentialTest, SignOutRemovesTheAccountEvenWithoutAnItem) {
    CloudAccountStore::save({{account, "Mine", "ftp"}, {account, "Same id", "webdav"}});
    ASSERT_TRUE(Keychain::save(toBytes("token"), "ftp", account));
    EXPECT_TRUE(Keychain::signOut("ftp", account));
    EXPECT_FALSE(Keychain::load("ftp", account));
    EXPECT_FALSE(CloudAccountStore::account("ftp", account));
    EXPECT_TRUE(CloudAccountStore::account("webdav", account));

    EXPECT_TRUE(Keychain::signOut("webdav", account));  // no item was ever stored
    EXPECT_TRUE(CloudAccountStore::load().empty());
}

// The account may leave the list only once its password is gone or was never there. Otherwise the
// password would stay in the keyring with no account left to remove it through.
TEST_F(CredentialTest, SignOutKeepsTheAccountWhileTheKeyringKeepsItsPassword) {
    struct Case {
        const char* name;
        bool stored;
        std::optional<OSStatus> answer;  // none: the keyring's own
        bool signedOut;
    };
    const Case cases[] = {
        {"removed", true, std::nullopt, true},
        {"nothing stored", false, std::nullopt, true},
        {"no keyring service", true, KeychainStatus::notAvailable, false},
        {"keyring locked", true, KeychainStatus::interactionNotAllowed, false},
        {"refused", true, KeychainStatus::authFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudAccountStore::save({{account, "Mine", "webdav"}});
        // The "nothing stored" case relies on the case before it having removed the item; moved
        // further down, it would find one left by a refused sign-out.
        if (c.stored) {
            ASSERT_TRUE(Keychain::save(toBytes("token"), "webdav", account));
        }
        // Set after the save, so that the failure hits the sign-out and not the preparation.
        if (c.answer) memory->failNext(*c.answer);
        EXPECT_EQ(Keychain::signOut("webdav", account), c.signedOut);
        EXPECT_EQ(CloudAccountStore::account("webdav", account).has_value(), !c.signedOut);
        EXPECT_EQ(Keychain::load("webdav", account).has_value(), !c.signedOut) << "the password goes first";
    }
}

namespace {

// The real desktop keyring; only on the private bus that scripts/with-keyring.sh sets up.
class KeyringCredentialTest : public CredentialTest {
protected:
    void SetUp() override {
        // Skipping comes before the base set-up, so no test touches the user's own keyring.
        if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
        CredentialTest::SetUp();
    }
    std::shared_ptr<SecretBackend> backend() override { return std::make_shared<LibsecretBackend>(); }

    // Items of the account's service and account, in any group.
    static std::size_t itemsFor(const std::string& service, const std::string& accountName) {
        static const SecretSchema schema = {LibsecretBackend::schemaName,
                                            SECRET_SCHEMA_NONE,
                                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        GError* error = nullptr;
        // Without SECRET_SEARCH_ALL the search stops at one match and the count could never show a
        // duplicate. The last null ends the list of attribute pairs.
        GList* found = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                                   service.c_str(), "account", accountName.c_str(), nullptr);
        if (error) {
            // The failure has to be recorded, since the 0 returned below would otherwise pass for
            // "all items gone".
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return 0;
        }
        const std::size_t count = g_list_length(found);
        // The caller owns both the list and a reference to each item; an empty result is a null
        // list, which these calls accept.
        g_list_free_full(found, g_object_unref);
        return count;
    }
};

}  // namespace

TEST_F(KeyringCredentialTest, StoresOneItemPerAccountAndReplacesIt) {
    const auto service = Keychain::itemKey("webdav", account).service;
    // The zero byte and FF would be cut off or rejected if the credential were handled as text.
    Bytes body{0x7B, 0x00, 0xFF, 0x7D};
    ASSERT_TRUE(Keychain::save(body, "webdav", account));
    body.push_back(0x01);
    ASSERT_TRUE(Keychain::save(body, "webdav", account));  // no duplicate-item failure
    EXPECT_EQ(itemsFor(service, account), 1u);
    EXPECT_EQ(plainBytesOf(Keychain::load("webdav", account)), body);

    CloudAccountStore::upsert({account, "Mine", "webdav"});
    Keychain::signOut("webdav", account);
    EXPECT_EQ(itemsFor(service, account), 0u);
    EXPECT_FALSE(Keychain::load("webdav", account));
    EXPECT_TRUE(CloudAccountStore::load().empty());
    Keychain::signOut("webdav", account);  // already gone
}

TEST_F(KeyringCredentialTest, WithoutAGroupTheItemCarriesNoGroupAttribute) {
    // Left out, the attribute does not narrow a search: an item in a named group is found too,
    // as a query without a group finds items of every group.
    auto& store = *KeychainStore::shared();
    const auto named = Keychain::itemKey("ftp", account, "ZP3K8V2M6H.cloud");
    // Stored with a group, then looked up without one and found. Naming a different group does
    // narrow the search, so that lookup ends in itemNotFound.
    ASSERT_EQ(store.replace(named, toBytes("grouped")), KeychainStatus::success);
    SecureBytes out;
    EXPECT_EQ(store.copyData(Keychain::itemKey("ftp", account, std::nullopt), nullptr, out), KeychainStatus::success);
    EXPECT_EQ(Bytes(out.begin(), out.end()), toBytes("grouped"));
    auto otherGroup = named;
    otherGroup.accessGroup = "elsewhere";
    EXPECT_EQ(store.copyData(otherGroup, nullptr, out), KeychainStatus::itemNotFound);
    // The keyring is shared by the tests on this bus, so the item is taken out again.
    store.remove(named);
    EXPECT_EQ(itemsFor(named.service, account), 0u);
}
