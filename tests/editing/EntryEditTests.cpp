/*
 * Checks entry edits as comparable values and as changes applied to a draft tree. One payload
 * builder feeds a table that changes a single part at a time and compares two updates of the same
 * identifier. The later tests turn a payload into Auto-Type settings, carry a stored entry into a
 * payload and back through a draft, and look at the edits that a merge result yields. The round
 * trip seals and reveals with one key, which has to be the same at both ends.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"
#include "Tessaly/editing/EntryMerger.hpp"

namespace tessaly {
namespace {

using namespace testing;

// The table below changes this payload in place, so it needs two custom fields, two tags and two
// associations to reorder, and an engaged totpConfig and autoType, which the cases dereference
// without a check.
EntryDraftPayload basePayload() {
    EntryDraftPayload payload;
    payload.title = "Caf\u00e9";
    payload.password = "pw";
    payload.customFields = {{"a", "1"}, {"b", "2"}};
    payload.tags = {"x", "y"};
    payload.totpConfig = EntryDraftPayload::TOTPConfiguration{};
    payload.totpConfig->secret = "JBSWY3DP";
    payload.autoType = EntryAutoTypePayload{true, 0, std::nullopt, {{"w1", "s1"}, {"w2", "s2"}}};
    return payload;
}

TEST(EntryEdit, EqualityOfPayloadsAndJournals) {
    const auto base = basePayload();
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so each change has to
        // carry its own values.
        void (*change)(EntryDraftPayload&);
        bool equal;
    };
    const std::vector<Case> cases{
        {"canonically equivalent title", [](EntryDraftPayload& p) { p.title = "Cafe\u0301"; }, true},
        {"fields inserted in another order",
         [](EntryDraftPayload& p) { p.customFields = {{"b", "2"}, {"a", "1"}}; }, true},
        {"decoded secret", [](EntryDraftPayload& p) { p.totpConfig->decodedSecret = SecureBytes{1}; }, false},
        {"tag order", [](EntryDraftPayload& p) { p.tags = {"y", "x"}; }, false},
        {"association order",
         [](EntryDraftPayload& p) { std::swap(p.autoType->associations[0], p.autoType->associations[1]); }, false},
        {"modification time", [](EntryDraftPayload& p) { p.lastModificationTime = Date{1}; }, false},
        {"password", [](EntryDraftPayload& p) { p.password = "pW"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next. Both updates
        // name uuidN(1), so the payload alone decides the comparison.
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(EntryEdit::updateEntry(uuidN(1), base) == EntryEdit::updateEntry(uuidN(1), changed), c.equal)
            << c.name;
    }

    const std::vector<EntryEdit> journal{EntryEdit::createGroup(uuidN(1), "A"), EntryEdit::deleteEntry(uuidN(2), true)};
    auto longer = journal;
    // The first two edits stay the same, so the journals differ by the appended edit alone.
    longer.push_back(EntryEdit::setGroupIcon(uuidN(1), 3));
    EXPECT_NE(journal, longer);
    // Identifier and flag match here, which leaves the kind of edit as the one difference.
    EXPECT_NE(EntryEdit::deleteEntry(uuidN(2), true), EntryEdit::deleteGroup(uuidN(2), true));
    EXPECT_NE(EntryEdit::setEntryIcon(uuidN(2), EntryIconSelection::standard(1)),
              EntryEdit::setEntryIcon(uuidN(2), EntryIconSelection::standard(2)));
}

TEST(EntryEdit, AutoTypePayloadConversion) {
    EntryAutoTypePayload payload{false, 7, std::nullopt, {}};
    auto settings = payload.toAutoType();
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.dataTransferObfuscation, 7);
    EXPECT_FALSE(settings.defaultSequence);
    EXPECT_TRUE(settings.associations.empty());

    // An empty sequence is a value of its own and must not turn into an absent one. The two equal
    // associations must both arrive, neither dropped nor folded together.
    payload.defaultSequence = "";
    payload.associations = {{"w", ""}, {"w", ""}};
    settings = payload.toAutoType();
    EXPECT_EQ(settings.defaultSequence, "");
    ASSERT_EQ(settings.associations.size(), 2u);
    EXPECT_EQ(settings.associations[1].keystrokeSequence, "");
}

TEST(EntryEdit, APayloadFromAnEntryKeepsItWhenApplied) {
    SampleTree tree;
    const auto key = testKey();
    auto& original = tree.root->groups[0]->entries[0];
    original.username = "u";
    original.password = EncryptedValue::seal(std::string_view("secret"), key);
    original.customFields = {{"Pin", "1"}};
    original.protectedStringKeys = {"Pin"};
    original.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DP"), key), {}, {}, 30, 6,
                                     TOTPAlgorithm::sha1};
    original.otpURL = sealedText("otpauth://totp/x");

    auto payload = EntryDraftPayload::fromEntry(original, key);
    EXPECT_EQ(payload.password, "secret");
    // The payload does not name Pin as protected, yet Pin is still protected after the update. The
    // protection therefore has to come from the entry being updated.
    EXPECT_TRUE(payload.protectedCustomFieldKeys.empty());
    // The payload carries no link although the entry has one. The check on otpText below shows
    // that the entry's own link outlives an update with unchanged settings.
    EXPECT_FALSE(payload.totpConfig->otpauthURI);
    payload.customFields["KP2A_URL_1"] = "https://added";

    FixedEnvironment env;
    auto draft = tree.draft().applying(EntryEdit::updateEntry(uuidN(10), payload), env.make());
    const auto entry = DatabaseDraft::locateEntry(uuidN(10), draft.currentRootGroupStorage())->entry;
    EXPECT_EQ(entry.password.reveal(key), "secret");
    EXPECT_EQ(entry.protectedStringKeys, StringKeySet{"Pin"});
    // The protected field is held sealed only.
    EXPECT_FALSE(entry.customFields.contains("Pin"));
    EXPECT_EQ(entry.customFieldValue("Pin", key), SecureString("1"));
    EXPECT_EQ(otpText(entry), "otpauth://totp/x");  // same settings keep the link
    EXPECT_EQ(entry.additionalURLs(), std::vector<std::string>{"https://added"});
}

TEST(EntryEdit, AnEntryMergeDeletesTheSourceForGoodOnlyFromTheRecycleBin) {
    SampleTree tree;
    tree.meta.recycleBinUUID = uuidN(4);  // Deep holds entry 12
    EXPECT_TRUE(DatabaseDraft::entryLiesInRecycleBin(uuidN(12), tree.root, tree.meta));
    EXPECT_FALSE(DatabaseDraft::entryLiesInRecycleBin(uuidN(11), tree.root, tree.meta));

    const EntryMerger::Result result{basePayload(), {}};
    // The flag comes out inverted: a source in the bin (true) gives deleteEntry with false, and
    // one outside it (false) gives deleteEntry with true. The target's update comes first, so the
    // source goes only after its contents have been taken over.
    auto fromBin = EntryMerger::edits(result, uuidN(12), uuidN(10), true);
    ASSERT_EQ(fromBin.size(), 2u);
    EXPECT_EQ(fromBin[0], EntryEdit::updateEntry(uuidN(10), result.draft));
    EXPECT_EQ(fromBin[1], EntryEdit::deleteEntry(uuidN(12), false));
    EXPECT_EQ(EntryMerger::edits(result, uuidN(11), uuidN(10), false)[1], EntryEdit::deleteEntry(uuidN(11), true));
}

}  // namespace
}  // namespace tessaly
