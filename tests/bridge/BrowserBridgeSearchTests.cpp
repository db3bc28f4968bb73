/*
 * Checks which vault entries are found for a page address and a query, in what order, and which
 * entries may be offered to a browser at all. The search tests call searchEntries directly on an
 * in-memory vault, so no pairing or envelope is involved. The last test works one level lower, on
 * the group tree, where the recycle bin, search settings, expiry and missing credentials decide.
 */
#include <gtest/gtest.h>

#include "BridgeTestSupport.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;
using namespace bridgetest;

struct SearchTest : ::testing::Test {
    TreeVault vault;
    // Only the clock is real. The other parts of the environment are null, so this handler is fit
    // for searchEntries and nothing that needs a store, a prompt or the clipboard.
    BrowserBridgeRequestHandler handler{{nullptr, nullptr, nullptr, nullptr, nullptr, [this] { return vault.now; }}};

    json search(json request) { return handler.searchEntries(vault, request); }
    // Keeps the two fields that show order and site match, and drops the rest.
    std::vector<std::pair<std::string, bool>> titles(json request) {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& result : search(std::move(request))) out.emplace_back(result["title"], result["siteMatch"]);
        return out;
    }
};

TEST_F(SearchTest, SiteQueryAndOrder) {
    vault.add("Mail 10", "a", "https://mail.example.com");
    vault.add("Other", "b", "https://other.test/docs");
    vault.add("mail 2", "c", "https://example.com/login");
    vault.add("Shop", "d", "https://shop.example.com");
    vault.add("Unrelated", "e", "https://unrelated.test");
    using Row = std::pair<std::string, bool>;

    // An address alone: the site's entries, by title with numbers by value.
    EXPECT_EQ(titles({{"url", "https://www.example.com/x"}}),
              (std::vector<Row>{{"mail 2", true}, {"Mail 10", true}, {"Shop", true}}));
    // Only white space acts as no query.
    EXPECT_EQ(titles({{"url", "https://www.example.com/x"}, {"query", " \n\t"}}).size(), 3u);
    // A query: entries containing it anywhere, the site's first.
    EXPECT_EQ(titles({{"url", "https://shop.example.com"}, {"query", "SHOP"}}), (std::vector<Row>{{"Shop", true}}));
    // The query decides what is listed and the address only ranks it, so entries of other sites
    // appear with a false site match.
    EXPECT_EQ(titles({{"url", "https://other.test"}, {"query", "mail"}}),
              (std::vector<Row>{{"mail 2", false}, {"Mail 10", false}}));
    // The query also looks into addresses: the mail entries match through "com". Unrelated has no
    // "o" in its title, user name or address and is left out.
    EXPECT_EQ(titles({{"url", "https://other.test/"}, {"query", "o"}}),
              (std::vector<Row>{{"Other", true}, {"mail 2", false}, {"Mail 10", false}, {"Shop", false}}));
    // Nothing asked, nothing answered; an address that is no string is no address.
    EXPECT_TRUE(search(json::object()).empty());
    EXPECT_TRUE(search({{"url", 42}}).empty());
    // An empty address and a query that is no string amount to asking nothing.
    EXPECT_TRUE(search({{"url", ""}, {"query", 3}}).empty());
    // An address that normalises to nothing matches no entry.
    EXPECT_TRUE(search({{"url", " "}}).empty());
    EXPECT_TRUE(search({{"url", "https://."}}).empty());
}

TEST_F(SearchTest, CaseIsIgnoredAccentsAreNotAndReferencesResolve) {
    std::string target = vault.add("Caf\xC3\xA9", "barista", "").id.string();
    vault.add("Counter", "{REF:U@I:" + target + "}", "");
    // The same word in upper case, accented letter included, so folding has to reach beyond ASCII.
    auto result = search({{"query", "CAF\xC3\x89"}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["title"], "Caf\xC3\xA9");
    EXPECT_EQ(result[0]["id"], target);
    EXPECT_TRUE(search({{"query", "cafe"}}).empty());
    // Counter holds only a reference to this user name, so it is found because references are
    // resolved before the comparison.
    result = search({{"query", "barista"}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1]["title"], "Counter");
    EXPECT_EQ(result[1]["username"], "barista");
    // An exact count, so any further field in a result shows up here.
    EXPECT_EQ(result[1].size(), 5u);
    // The id is the upper-case canonical form.
    for (char c : result[0]["id"].get<std::string>()) EXPECT_FALSE(c >= 'a' && c <= 'f');
}

TEST_F(SearchTest, KeepsFiftySiteMatchesFirst) {
    for (int i = 0; i < 40; ++i) vault.add("Entry " + std::to_string(i), "u", "https://other.test");
    // The site's entries are added last and sort last by title, so cutting to 50 before ranking by
    // site would lose them.
    for (int i = 0; i < 40; ++i) vault.add("Zed " + std::to_string(i), "u", "https://example.com");
    auto result = search({{"url", "example.com"}, {"query", "u"}});
    ASSERT_EQ(result.size(), 50u);
    // Number order again: "Zed 2" comes before "Zed 10", which plain text order would reverse.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(result[i]["title"], "Zed " + std::to_string(i));
    // The ten places left go to "Entry 0" to "Entry 9".
    for (int i = 40; i < 50; ++i) EXPECT_EQ(result[i]["title"], "Entry " + std::to_string(i - 40));
}

TEST_F(SearchTest, EqualTitlesKeepTheVaultOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(vault.add("Same", std::string("u") += std::to_string(i), "").id.string());
    auto result = search({{"query", "same"}});
    ASSERT_EQ(result.size(), 5u);
    // With equal titles the sort has to be stable, or the list could change its order between
    // searches.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(result[i]["id"], ids[i]);
}

TEST(BridgeEntries, WhatTheBridgeMayOffer) {
    TreeVault vault;
    auto& root = *vault.root;
    auto bin = KPGroup::make(Uuid::random(), "Recycle Bin");
    auto hidden = KPGroup::make(Uuid::random(), "Hidden");
    // The first group inside sets nothing and takes over this setting; the second overrides it.
    hidden->searchingEnabled = KPInheritableBool::disabled;
    auto inside = KPGroup::make(Uuid::random(), "Inherits");
    auto reenabled = KPGroup::make(Uuid::random(), "Enabled again");
    reenabled->searchingEnabled = KPInheritableBool::enabled;
    hidden->groups = {inside, reenabled};
    root.groups = {bin, hidden};
    // The bin is known by this ID, not by its title.
    root.recycleBinUUID = bin->id;

    vault.add("Plain", "", "");
    vault.add("Expires now", "", "").expires = true;
    // The limit is exact: an expiry equal to now is out, and one second later is still in. An
    // entry marked as expiring but without a date stays in.
    root.entries.back().expiryTime = vault.now;
    vault.add("Expires later", "", "").expires = true;
    root.entries.back().expiryTime = vault.now.advanced(1);
    vault.add("Expires undated", "", "").expires = true;
    // Has a user name and an address but neither password nor passkey, so there is nothing to fill
    // in.
    vault.add("No password", "user", "https://example.com", "");
    KPEntry& passkey = vault.add("Passkey only", "", "", "");
    passkey.customFields.emplace(std::string(PasskeyCredential::credentialIDField), "Y3JlZA");
    passkey.customFields.emplace(std::string(PasskeyCredential::relyingPartyField), "example.com");
    passkey.customFields.emplace(std::string(PasskeyCredential::usernameField), "alice");
    passkey.customFields.emplace(std::string(PasskeyCredential::userHandleField), "aGFuZGxl");
    // Completes the passkey, which lets an entry with an empty password be offered.
    passkey.passkeyPrivateKey = EncryptedValue::seal(std::string_view("pem"), vault.key);
    vault.add("Binned", "", "", "pw", bin.get());
    vault.add("Hidden", "", "", "pw", hidden.get());
    vault.add("Inherited", "", "", "pw", inside.get());
    vault.add("Visible again", "", "", "pw", reenabled.get());

    std::vector<std::string> titles;
    for (const KPEntry* entry : bridgeEntries(root, vault.now)) titles.push_back(entry->title);
    // Root entries come in the order they were added, then those of the groups. The re-enabled
    // group shows that a hidden parent does not end the walk.
    EXPECT_EQ(titles, (std::vector<std::string>{"Plain", "Expires later", "Expires undated", "Passkey only",
                                                "Visible again"}));
}

}  // namespace
}  // namespace tessaly
