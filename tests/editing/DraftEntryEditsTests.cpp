/*
 * Exercises the edits that act on one entry: create, update, delete, move, icon changes and the
 * removal of a one-time code. Most tests first shape the sample tree or its metadata, then apply
 * an EntryEdit to a draft built from that tree at that moment, and read the entry back by
 * identifier from the draft that applying returns. The order matters, because a change to the tree
 * after the draft is built belongs to the next draft. Times and new identifiers come from the
 * fixed environment, so they can be compared exactly. The last test goes further and sends the
 * edited draft through the serializer and the parser.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {
namespace {

using namespace testing;
using DraftError = DatabaseDraft::DraftError;

// GoogleTest builds a new fixture for each test, so changes to the tree do not leak between tests
// and the identifier counter starts again at 1000.
class EntryEdits : public ::testing::Test {
protected:
    SampleTree tree;
    FixedEnvironment env;
    // Matches the key that SampleTree::draft and sealedText use by default; values sealed on
    // either side can therefore be opened here.
    SymmetricKey key = testKey();

    // Starts from a new draft of the present tree on each call, so edits do not pile up, while the
    // identifier counter in env runs on from call to call.
    DatabaseDraft apply(const EntryEdit& edit) { return tree.draft().applying(edit, env.make()); }

    // The lookup result is dereferenced unchecked, so the entry must exist in the draft. Returning
    // a copy lets callers pass a temporary draft.
    static KPEntry entryIn(const DatabaseDraft& draft, int id) {
        return DatabaseDraft::locateEntry(uuidN(id), draft.currentRootGroupStorage())->entry;
    }
    // Creates in Home (5), which starts without entries, and takes the last entry, where a new one
    // is appended.
    KPEntry created(const EntryDraftPayload& payload) {
        auto draft = apply(EntryEdit::createEntry(uuidN(5), payload));
        return DatabaseDraft::findGroup(uuidN(5), draft.currentRootGroupStorage())->entries.back();
    }
    KPEntry updated(int id, const EntryDraftPayload& payload) {
        return entryIn(apply(EntryEdit::updateEntry(uuidN(id), payload)), id);
    }
    std::string reveal(const EncryptedValue& value) const { return std::string(value.reveal(key)); }
};

// Sets the secret alone. The defaults left in place must agree with the 30, 6 and sha1 stored in
// the link test, or its first check would see changed settings.
EntryDraftPayload::TOTPConfiguration totp(std::string secret) {
    EntryDraftPayload::TOTPConfiguration config;
    config.secret = SecureString(secret);
    return config;
}

TEST_F(EntryEdits, NewEntryFromAPayload) {
    EntryDraftPayload payload;
    payload.title = "Bank";
    payload.password = "hunter2";
    payload.tags = {"b", "a"};
    // The first three names are one-time code fields and must not end up as custom fields, even
    // though the payload has no TOTP configuration. The passkey name goes to a member of its own.
    payload.customFields = {{"TimeOtp-Secret-Base32", "X"}, {"TOTP Seed", "X"}, {"TOTP Settings", "X"},
                            {"Pin", "1234"}, {"KPEX_PASSKEY_PRIVATE_KEY_PEM", "PEM"}};
    // "Missing" names no field in the payload, so it must not appear among the entry's protected
    // keys.
    payload.protectedCustomFieldKeys = {"Pin", "Missing", "KPEX_PASSKEY_PRIVATE_KEY_PEM"};
    // Has no effect on the result: the new entry takes all three of its times from the
    // environment's clock.
    payload.lastModificationTime = Date{1.0};
    // The association has an empty sequence, which must be stored as an empty string and not
    // turned into an absent value.
    payload.autoType = EntryAutoTypePayload{false, 1, std::nullopt, {{"Win", ""}}};

    auto entry = created(payload);
    EXPECT_EQ(entry.id, uuidN(1000));
    EXPECT_EQ(reveal(entry.password), "hunter2");
    // The protected field is held sealed only.
    EXPECT_TRUE(entry.customFields.empty());
    EXPECT_EQ(entry.customFieldValue("Pin", key), SecureString("1234"));
    ASSERT_TRUE(entry.passkeyPrivateKey);
    EXPECT_EQ(reveal(*entry.passkeyPrivateKey), "PEM");
    EXPECT_EQ(entry.protectedStringKeys, (StringKeySet{"KPEX_PASSKEY_PRIVATE_KEY_PEM", "Pin"}));
    EXPECT_EQ(entry.iconID, 0);
    EXPECT_TRUE(entry.hasTagsElement);
    // Tags keep the payload's order, "b" before "a"; they are not sorted.
    EXPECT_EQ(entry.tags, payload.tags);
    EXPECT_EQ(entry.creationTime, env.now);
    EXPECT_EQ(entry.lastModificationTime, env.now);
    EXPECT_EQ(entry.locationChanged, env.now);
    ASSERT_TRUE(entry.autoType);
    EXPECT_EQ(entry.autoType->associations.at(0).keystrokeSequence, "");
    EXPECT_FALSE(entry.totpConfig);

    // Each application mints its own identifier.
    auto second = created(payload);
    EXPECT_NE(second.id, entry.id);
    // Two edits built from the same arguments are equal because the identifier is drawn when the
    // edit is applied, not when it is built.
    EXPECT_EQ(EntryEdit::createEntry(uuidN(5), payload), EntryEdit::createEntry(uuidN(5), payload));
}

TEST_F(EntryEdits, OneTimeCodeConfigurationAndLink) {
    // One row gives the payload's configuration and what the created entry must show. The fields
    // member lists the custom field names still visible afterwards, with "Token" before "otp" as
    // in byte order, not in the order the payload sets them.
    struct Case {
        const char* name;
        std::optional<EntryDraftPayload::TOTPConfiguration> config;
        std::optional<std::string> otpURL;
        bool hasConfig;
        bool otpProtected;
        std::vector<std::string> fields;
    };
    // Builds a configuration that remembers which field its KeeOTP text came from. That field must
    // leave the custom fields: source "otp" leaves "Token", and source "Token" leaves "otp".
    auto withSource = [](std::string field) {
        auto config = totp("JBSWY3DP");
        config.keeOTPSource = KeeOTPSource{std::move(field), "key=JBSWY3DP&step=30"};
        return config;
    };
    auto withLink = totp("JBSWY3DP");
    withLink.otpauthURI = "otpauth://totp/x?secret=JBSWY3DP";
    // An empty secret gives no stored configuration, yet the link beside it must survive and be
    // protected.
    auto emptyWithLink = totp("");
    emptyWithLink.otpauthURI = "otpauth://totp/y";
    const std::vector<Case> cases{
        {"KeeOTP field otp", withSource("otp"), "key=JBSWY3DP&step=30", true, false, {"Token"}},
        {"KeeOTP field Token", withSource("Token"), std::nullopt, true, false, {"otp"}},
        {"otpauth link", withLink, "otpauth://totp/x?secret=JBSWY3DP", true, true, {"Token", "otp"}},
        {"empty secret keeps the link", emptyWithLink, "otpauth://totp/y", false, true, {"Token", "otp"}},
        {"no configuration", std::nullopt, std::nullopt, false, false, {"Token", "otp"}},
    };
    for (const auto& c : cases) {
        EntryDraftPayload payload;
        // Both candidate fields are present in each case, so a row shows which one the
        // configuration's source takes over and which stays an ordinary field.
        payload.customFields = {{"otp", "plain"}, {"Token", "t"}};
        payload.totpConfig = c.config;
        auto entry = created(payload);
        EXPECT_EQ(otpText(entry), c.otpURL) << c.name;
        EXPECT_EQ(entry.totpConfig.has_value(), c.hasConfig) << c.name;
        EXPECT_EQ(entry.protectedStringKeys.contains("otp"), c.otpProtected) << c.name;
        std::vector<std::string> names;
        entry.forEachCustomField(key, [&](const std::string& name, std::string_view) { names.push_back(name); });
        EXPECT_EQ(names, c.fields) << c.name;
    }
}

TEST_F(EntryEdits, UpdateKeepsWhatThePayloadDoesNotCarry) {
    // A reference into the tree itself, so the settings below are part of the draft that updated()
    // builds later.
    auto& original = tree.root->groups[0]->entries[0];  // entry 10
    original.iconID = 12;
    original.customIconUUID = uuidN(70);
    original.attachments = {{"a.txt", 0, 1}};
    original.expires = true;
    original.expiryTime = Date{5.0};
    original.creationTime = Date{1.0};
    // This time must turn up in the history copy, while the updated entry gets the clock's time.
    original.lastModificationTime = Date{2.0};
    original.locationChanged = Date{3.0};
    original.passkeyPrivateKey = EncryptedValue::seal(std::string_view("old key"), key);
    original.customFields = {{"Pin", "1"}, {"Gone", "2"}};
    original.protectedStringKeys = {"Pin", "Gone", "Title", "Password"};
    original.autoType = KPAutoType{};
    // Preserved XML for auto-type. It stays as long as the payload says nothing about auto-type
    // and goes once the payload does.
    original.unknownXML = {{{}, 4, "<AutoType><Extra/></AutoType>"}};

    EntryDraftPayload payload;
    payload.title = "new";
    payload.customFields = {{"Pin", "1"}};
    // Ignored, as on creation: the entry must show the environment's time and not -100.
    payload.lastModificationTime = Date{-100.0};
    auto entry = updated(10, payload);

    EXPECT_EQ(entry.iconID, 12);
    EXPECT_EQ(entry.customIconUUID, uuidN(70));
    EXPECT_EQ(entry.attachments, original.attachments);
    EXPECT_TRUE(entry.expires);
    EXPECT_EQ(entry.creationTime, Date{1.0});
    EXPECT_EQ(entry.locationChanged, Date{3.0});
    EXPECT_EQ(entry.lastModificationTime, env.now);
    // The payload has no passkey field, and its absence must not erase the stored key.
    EXPECT_EQ(reveal(*entry.passkeyPrivateKey), "old key");
    // "Pin" stays protected while the payload carries it; "Title" is always kept; the others drop.
    EXPECT_EQ(entry.protectedStringKeys, (StringKeySet{"Pin", "Title"}));
    EXPECT_TRUE(entry.autoType);
    EXPECT_EQ(entry.unknownXML.size(), 1u);
    // The update pushes one snapshot of the entry as it was before, with its old title and its old
    // modification time of 2.0.
    ASSERT_EQ(entry.history.size(), 1u);
    EXPECT_EQ(entry.history[0].title, "top entry");
    EXPECT_EQ(entry.history[0].lastModificationTime, Date{2.0});

    // Now the payload carries auto-type data, so the stored settings are replaced and the
    // preserved AutoType element is dropped with them. This update starts from the tree again, not
    // from the first result.
    payload.autoType = EntryAutoTypePayload{true, 0, "{PASSWORD}", {}};
    entry = updated(10, payload);
    EXPECT_TRUE(entry.unknownXML.empty());
    EXPECT_EQ(entry.autoType->defaultSequence, "{PASSWORD}");
}

TEST_F(EntryEdits, UpdateKeepsTheOneTimeLinkOnlyForTheSameSettings) {
    auto& original = tree.root->groups[0]->entries[0];
    // These settings equal those of totp("JBSWY3DP"), though the secret is sealed here and plain
    // in the payload; the comparison has to open it first.
    original.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DP"), key), {}, {}, 30, 6,
                                     TOTPAlgorithm::sha1};
    original.otpURL = sealedText("otpauth://totp/old");

    EntryDraftPayload payload;
    payload.totpConfig = totp("JBSWY3DP");
    EXPECT_EQ(otpText(updated(10, payload)), "otpauth://totp/old");
    // One differing setting is enough to drop the link: 8 digits against the stored 6, with the
    // secret unchanged.
    payload.totpConfig->digits = 8;
    EXPECT_FALSE(updated(10, payload).otpURL);
    payload.totpConfig = std::nullopt;
    EXPECT_FALSE(updated(10, payload).otpURL);

    // A secret sealed under another key cannot be compared, so the link goes.
    original.totpConfig->secret = EncryptedValue::seal(std::string_view("JBSWY3DP"), testKey(9));
    // The payload again equals the one that kept the link in the first check, so the sealing key,
    // filled with 9 and not 7, is what makes the difference.
    payload.totpConfig = totp("JBSWY3DP");
    EXPECT_FALSE(updated(10, payload).otpURL);
}

TEST_F(EntryEdits, DeleteAndMove) {
    // With false the entry is removed for good and recorded among the deleted objects with the
    // clock's time. With true it would go to the recycle bin.
    auto draft = apply(EntryEdit::deleteEntry(uuidN(11), false));
    EXPECT_FALSE(DatabaseDraft::locateEntry(uuidN(11), draft.currentRootGroupStorage()));
    EXPECT_EQ(draft.currentMetaStorage().deletedObjects, (std::vector<KPDeletedObject>{{uuidN(11), env.now}}));

    auto moved = apply(EntryEdit::moveEntry(uuidN(10), uuidN(2)));  // to its own group: goes last
    auto top = DatabaseDraft::findGroup(uuidN(2), moved.currentRootGroupStorage());
    EXPECT_EQ(top->entries.back().locationChanged, env.now);
    // A move stamps the location time alone; the modification time stays unset, as the sample tree
    // left it.
    EXPECT_FALSE(top->entries.back().lastModificationTime);

    // Returns the error an edit throws. If nothing is thrown it returns an error that none of the
    // checks below expects, so a missing failure shows up as a mismatch.
    auto error = [&](const EntryEdit& edit) {
        try {
            (void)apply(edit);
        } catch (const DraftError& e) {
            return e;
        }
        return DraftError::customIconNotStorable();
    };
    EXPECT_EQ(error(EntryEdit::moveEntry(uuidN(10), uuidN(99))), DraftError::groupNotFound(uuidN(99)));
    // Both identifiers are unknown, and the error must name the entry, not the destination group.
    EXPECT_EQ(error(EntryEdit::moveEntry(uuidN(98), uuidN(99))), DraftError::entryNotFound(uuidN(98)));
    EXPECT_EQ(error(EntryEdit::deleteEntry(uuidN(98), true)), DraftError::entryNotFound(uuidN(98)));
    EXPECT_EQ(error(EntryEdit::updateEntry(uuidN(98), {})), DraftError::entryNotFound(uuidN(98)));
    EXPECT_EQ(error(EntryEdit::createEntry(uuidN(98), {})), DraftError::groupNotFound(uuidN(98)));
}

TEST_F(EntryEdits, EntryIconsKeepTheCustomIconReferenceInStep) {
    auto& original = tree.root->groups[0]->entries[0];
    original.customIconUUID = uuidN(70);
    original.unknownXML = {{{}, 2, "<CustomIconUUID>old</CustomIconUUID>"}};

    // Choosing a standard icon must clear the custom reference in both places, the member and the
    // preserved XML element. Otherwise the old element would still name an icon the entry no
    // longer uses.
    auto standard = entryIn(apply(EntryEdit::setEntryIcon(uuidN(10), EntryIconSelection::standard(5))), 10);
    EXPECT_EQ(standard.iconID, 5);
    EXPECT_FALSE(standard.customIconUUID);
    EXPECT_TRUE(standard.unknownXML.empty());
    EXPECT_EQ(standard.history.size(), 1u);
    EXPECT_EQ(standard.lastModificationTime, env.now);

    // The last numbers, 1 and 4, lie on either side of 2, so just one of the two attachments
    // counts towards the insertion index checked below.
    original.attachments = {{"a", 0, 1}, {"b", 1, 4}};
    // The second edit works on the draft returned by the first. A single element holding 72 must
    // remain, which shows that the element for 71 was replaced and not joined by another.
    auto draft = tree.draft()
                     .applying(EntryEdit::setEntryIcon(uuidN(10), EntryIconSelection::custom(uuidN(71))), env.make())
                     .applying(EntryEdit::setEntryIcon(uuidN(10), EntryIconSelection::custom(uuidN(72))), env.make());
    auto custom = entryIn(draft, 10);
    EXPECT_EQ(custom.customIconUUID, uuidN(72));
    ASSERT_EQ(custom.unknownXML.size(), 1u);
    const auto& node = custom.unknownXML[0];
    const std::string encoded = base64Encode(uuidN(72).bytes);
    // Sixteen bytes make five full groups of three and one partial group; six groups of four
    // characters give 24, padding included.
    EXPECT_EQ(encoded.size(), 24u);
    EXPECT_EQ(node.xml, "<CustomIconUUID>" + encoded + "</CustomIconUUID>");
    EXPECT_EQ(node.insertionIndex, 3);  // one attachment stands before position 2
}

TEST_F(EntryEdits, AddingACustomIcon) {
    const Bytes image{1, 2, 3};
    // Icons 81 and 80 hold the same image. The lower identifier must be picked although 81 is
    // listed first.
    tree.meta.customIcons = {{uuidN(81), image}, {uuidN(80), image}, {uuidN(82), Bytes{9}}};
    auto reused = apply(EntryEdit::addEntryCustomIcon(uuidN(10), uuidN(90), image));
    EXPECT_EQ(entryIn(reused, 10).customIconUUID, uuidN(80));
    // Reusing an icon leaves the metadata untouched, and the offered identifier 90 goes unused.
    EXPECT_EQ(reused.currentMetaStorage(), tree.meta);

    // No stored icon has these bytes, so the image is added under the offered identifier, together
    // with the XML that carries it.
    auto added = apply(EntryEdit::addEntryCustomIcon(uuidN(10), uuidN(90), Bytes{4, 5}));
    EXPECT_EQ(entryIn(added, 10).customIconUUID, uuidN(90));
    EXPECT_EQ(added.currentMetaStorage().customIcons.at(uuidN(90)), (Bytes{4, 5}));
    ASSERT_EQ(added.currentMetaStorage().unknownXML.size(), 1u);
    EXPECT_TRUE(added.currentMetaStorage().unknownXML[0].xml.starts_with("<CustomIcons><Icon><UUID>"));

    // With a preserved, self-closing CustomIcons element the edit has to fail and not report an
    // icon as stored.
    tree.meta.unknownXML = {{{}, 3, "<CustomIcons/>"}};
    auto draft = tree.draft();
    try {
        (void)draft.applying(EntryEdit::addEntryCustomIcon(uuidN(10), uuidN(90), Bytes{4, 5}), env.make());
        ADD_FAILURE();
    } catch (const DraftError& error) {
        EXPECT_EQ(error, DraftError::customIconNotStorable());
    }
    EXPECT_THROW((void)draft.applying(EntryEdit::addEntryCustomIcon(uuidN(98), uuidN(90), Bytes{4}), env.make()),
                 DraftError);
}

// Read from a document, edited with its one-time code removed, written and read again:
// nothing that stood for the code may bring it back.
TEST_F(EntryEdits, RemovingTheOneTimeCodeRemovesEveryFieldItCameFrom) {
    // The parser and the serializer are given the same inner key, so protected values written by
    // one can be read by the other.
    const Bytes innerKey(64, 0x11);
    // Values are inserted as they are, without escaping, which is why the KeeOTP case below writes
    // its ampersand as an entity. The parameter named key hides the fixture's symmetric key inside
    // this lambda.
    const auto field = [](std::string_view key, std::string_view value) {
        return "<String><Key>" + std::string(key) + "</Key><Value>" + std::string(value) + "</Value></String>";
    };
    const auto read = [&](ByteView xml) { return KDBXXMLParser(xml, innerKey, 3, key).parse().root; };
    // Takes the first entry of the first group under the parsed root, by copy, so the tree it came
    // from may be a temporary.
    const auto entryOf = [](const KPGroupPtr& root) { return root->groups.at(0)->entries.at(0); };
    const struct {
        const char* name;
        std::string fields;
    } cases[] = {
        {"otpauth link beside kept seed fields and a KeeOTP field",
         field("otp", "otpauth://totp/x?secret=JBSWY3DP") + field("OTP", "key=GEZDGNBV") +
             field("TOTP Seed", "GEZDGNBVGY3TQOJQ") + field("TOTP Settings", "30;6") +
             field("TimeOtp-Secret-Base32", "MFRGGZDF")},
        {"KeeOTP field with kept seed fields",
         field("OTP", "key=GEZDGNBV&amp;size=8") + field("TOTP Seed", "GEZDGNBVGY3TQOJQ")},
        {"seed fields only", field("TOTP Seed", "GEZDGNBVGY3TQOJQ") + field("TOTP Settings", "30;8")},
    };
    for (const auto& c : cases) {
        // "Kept" is the one custom field unrelated to the one-time code. It must survive, while
        // the title is read into its own member.
        const std::string xml = "<KeePassFile><Root><Group><UUID>" + base64Encode(uuidN(1).bytes) +
                                "</UUID><Name>Root</Name><Entry><UUID>" + base64Encode(uuidN(10).bytes) + "</UUID>" +
                                field("Title", "Mail") + field("Kept", "yes") + c.fields +
                                "</Entry></Group></Root></KeePassFile>";
        const KPGroupPtr root = read(view(xml));
        const KPEntry original = entryOf(root);
        // Guards the test: if the fields were not read as a one-time code in the first place, the
        // checks for its removal would prove nothing.
        ASSERT_TRUE(original.totpConfig) << c.name;

        // The payload is filled from the entry, so the configuration cleared on the next line is
        // the one intended difference.
        auto payload = EntryDraftPayload::fromEntry(original, key);
        payload.totpConfig = std::nullopt;
        const auto draft =
            DatabaseDraft(*root, {}, key).applying(EntryEdit::updateEntry(uuidN(10), payload), env.make());
        KDBXXMLSerializer serializer(*draft.currentRootGroupStorage(), {}, innerKey, key);
        const Bytes saved = serializer.serialize();
        // Reading the saved bytes matters because the parser builds a configuration from seed
        // fields; one left behind would bring the code back on reopening.
        const KPEntry reopened = entryOf(read(saved));

        EXPECT_FALSE(reopened.totpConfig) << c.name;
        EXPECT_FALSE(reopened.otpURL) << c.name;
        EXPECT_FALSE(reopened.retainedOTPFields) << c.name;
        EXPECT_FALSE(reopened.customFields.contains("OTP")) << c.name;
        // The one field left is "Kept".
        EXPECT_EQ(reopened.customFields.size(), 1u) << c.name;
        EXPECT_EQ(reopened.title, "Mail") << c.name;
    }
}

}  // namespace
}  // namespace tessaly
