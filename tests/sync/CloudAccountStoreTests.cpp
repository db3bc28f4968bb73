/*
 * Pins down the stored form of the cloud account list and the rules for reading, sorting and
 * editing it. An in-memory store stands in for the standard settings during a test. Accounts go in
 * through save and upsert or as raw text, and come out through load or as raw text, so encoding
 * and decoding can be checked apart from each other.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"

using namespace tessaly;

namespace {

class CloudAccountStoreTest : public ::testing::Test {
protected:
    void SetUp() override { UserDefaults::setStandardForTesting(defaults); }
    void TearDown() override { UserDefaults::setStandardForTesting(nullptr); }

    // Stored as bytes, because the same JSON stored as a text value is not read.
    void storeText(std::string_view text) { defaults->set(CloudAccountStore::key, SettingsValue(toBytes(text))); }
    std::string storedText() const {
        auto data = defaults->data(CloudAccountStore::key);
        // The marker text keeps a missing value apart from a stored empty one.
        return data ? std::string(data->begin(), data->end()) : "<none>";
    }
    static std::vector<std::string> ids(const std::vector<CloudAccount>& accounts) {
        std::vector<std::string> out;
        for (const auto& a : accounts) out.push_back(a.id);
        return out;
    }

    // The test framework builds a new fixture for each test, so none sees accounts saved by
    // another.
    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
};

}  // namespace

TEST_F(CloudAccountStoreTest, StoresACompactArrayInMemberOrder) {
    CloudAccountStore::save({{"u@h", "Home \"NAS\"", "webdav"}, {"f", "Zeta", "ftp"}});
    EXPECT_EQ(storedText(),
              R"([{"id":"u@h","displayName":"Home \"NAS\"","provider":"webdav"},{"id":"f","displayName":"Zeta","provider":"ftp"}])");
    EXPECT_EQ(ids(CloudAccountStore::load()), (std::vector<std::string>{"u@h", "f"}));
}

TEST_F(CloudAccountStoreTest, ProviderAccountsSortByNameIgnoringCaseAndKeepTies) {
    CloudAccountStore::save({{"a", "Zeta", "ftp"}, {"b", "alpha", "webdav"}, {"c", "beta", "ftp"}, {"d", "Beta", "ftp"}});
    // "beta" and "Beta" are equal without case, so c stays before d as stored, and "Zeta" follows.
    // The provider name, in contrast, must match in case.
    EXPECT_EQ(ids(CloudAccountStore::accounts("ftp")), (std::vector<std::string>{"c", "d", "a"}));
    EXPECT_EQ(ids(CloudAccountStore::accounts("webdav")), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(CloudAccountStore::accounts("FTP").empty());
}

// The list starts as same, x. The webdav account is appended third, the rename replaces the first
// entry without moving it, and y becomes the fourth. Lookup and removal need both parts as well.
TEST_F(CloudAccountStoreTest, AnAccountIsItsProviderAndId) {
    CloudAccountStore::save({{"same", "One", "ftp"}, {"x", "X", "ftp"}});
    CloudAccountStore::upsert({"same", "Two", "webdav"});  // another provider: a new account
    CloudAccountStore::upsert({"same", "Renamed", "ftp"});  // in its place
    CloudAccountStore::upsert({"y", "Y", "ftp"});
    const auto all = CloudAccountStore::load();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (CloudAccount{"same", "Renamed", "ftp"}));
    EXPECT_EQ(all[1].id, "x");
    EXPECT_EQ(all[2], (CloudAccount{"same", "Two", "webdav"}));
    EXPECT_EQ(all[3].id, "y");
    EXPECT_EQ(CloudAccountStore::account("webdav", "same")->displayName, "Two");
    EXPECT_FALSE(CloudAccountStore::account("webdav", "x"));

    CloudAccountStore::remove("ftp", "same");
    EXPECT_EQ(ids(CloudAccountStore::load()), (std::vector<std::string>{"x", "same", "y"}));
}

// The list is written back even when nothing was removed, which brings foreign spacing and member
// order into the store's own form.
TEST_F(CloudAccountStoreTest, RemovingWhatIsNotStoredRewritesTheList) {
    storeText("[ {\"provider\": \"ftp\", \"id\": \"x\", \"displayName\": \"X\"} ]");
    CloudAccountStore::remove("ftp", "nobody");
    EXPECT_EQ(storedText(), R"([{"id":"x","displayName":"X","provider":"ftp"}])");
}

// One bad element voids the whole list, as with the 3 after a valid account.
TEST_F(CloudAccountStoreTest, UnreadableValuesReadAsNoAccounts) {
    const char* unreadable[] = {
        "not json", "{}", R"([{"id":"x","displayName":"X"}])", R"([{"id":1,"displayName":"X","provider":"ftp"}])",
        R"([{"id":"x","displayName":"X","provider":"ftp"}, 3])", "", "\xff\xfe",
    };
    for (const char* text : unreadable) {
        storeText(text);
        EXPECT_TRUE(CloudAccountStore::load().empty()) << text;
    }
    defaults->set(CloudAccountStore::key, SettingsValue(std::string(R"([{"id":"x","displayName":"X","provider":"ftp"}])")));
    EXPECT_TRUE(CloudAccountStore::load().empty());  // text, not data

    storeText("garbage");
    // An unreadable value counts as an empty list, so the new account overwrites it.
    CloudAccountStore::upsert({"n", "New", "ftp"});
    EXPECT_EQ(storedText(), R"([{"id":"n","displayName":"New","provider":"ftp"}])");
}

TEST_F(CloudAccountStoreTest, TextThatCannotBeEncodedLeavesTheStoredValue) {
    CloudAccountStore::save({{"x", "X", "ftp"}});
    // The byte C3 opens a two-byte UTF-8 sequence that never ends. The save is dropped without an
    // exception, and the earlier list stays.
    CloudAccountStore::save({{"y", "bad \xC3", "ftp"}});
    EXPECT_EQ(ids(CloudAccountStore::load()), (std::vector<std::string>{"x"}));
}
