/*
 * Checks what merging one entry into another puts into the target's draft and what it reports as
 * added. The fixture holds a source, a target and the key that seals their values; merge() reads
 * both entries as they are at that moment, so a test can change a side and merge again. Most tests
 * check the draft and the list of additions together, because a value may be taken without being
 * reported, or be present already and rightly go unreported.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"
#include "Tessaly/editing/EntryMerger.hpp"

namespace tessaly {
namespace {

using namespace testing;
using Addition = EntryMerger::Addition;
using Kind = Addition::Kind;

class EntryMerge : public ::testing::Test {
protected:
    SymmetricKey key = testKey();
    KPEntry source = entry(1, "Bank");
    KPEntry target = entry(2, "Target");

    EncryptedValue seal(std::string_view text) const { return EncryptedValue::seal(text, key); }
    EntryMerger::Result merge() const { return EntryMerger::merge(source, target, key); }

    // The four plain fields and the sealed private key together make a complete passkey. Removing
    // a single one, as a test below does with the user handle, is enough to make it incomplete.
    void givePasskey(KPEntry& e) const {
        e.customFields["KPEX_PASSKEY_CREDENTIAL_ID"] = "cred";
        e.customFields["KPEX_PASSKEY_RELYING_PARTY"] = "example.com";
        e.customFields["KPEX_PASSKEY_USERNAME"] = "me";
        e.customFields["KPEX_PASSKEY_USER_HANDLE"] = "handle";
        e.passkeyPrivateKey = seal("-----PEM-----");
    }
};

TEST_F(EntryMerge, MergingIntoACopyOfItselfAddsNothing) {
    source.username = "u";
    source.password = seal("pw");
    source.url = "https://x";
    source.notes = "n";
    source.tags = {"t"};
    source.customFields = {{"Email", "a@b"}};
    target = source;
    // The assignment copies the identifier too, so it has to be set back afterwards to keep two
    // distinct entries.
    target.id = uuidN(2);
    auto result = merge();
    EXPECT_TRUE(result.additions.empty());
    EXPECT_EQ(result.draft.title, "Bank");
    EXPECT_EQ(result.draft.password, "pw");
    EXPECT_EQ(result.draft.customFields.size(), 1u);
    EXPECT_EQ(result.draft.tags, source.tags);
    EXPECT_FALSE(result.draft.autoType);
}

TEST_F(EntryMerge, TheTargetTakesOnlyWhatItLacks) {
    source.username = "alice";
    source.password = seal("secret");
    source.notes = "  abc\n";
    // The first tag matches the target's Work without regard to case and is skipped. The repeated
    // New is added twice, since repeats within the source are not folded.
    source.tags = {"work", "New", "New"};
    target.title = "";
    target.tags = {"Work"};
    target.notes = "first";

    auto result = merge();
    EXPECT_EQ(result.draft.title, "Bank");
    EXPECT_EQ(result.draft.username, "alice");
    EXPECT_EQ(result.draft.password, "secret");
    // Source notes follow after a blank line and keep their own leading and trailing white space.
    EXPECT_EQ(result.draft.notes, "first\n\n  abc\n");
    EXPECT_EQ(result.draft.tags, (std::vector<std::string>{"Work", "New", "New"}));
    // The title was filled from the source as well, but it is not reported as an addition.
    const std::vector<Addition> expected{Addition::of(Kind::username), Addition::of(Kind::password),
                                         Addition::of(Kind::notes), Addition::tags({"New", "New"})};
    EXPECT_EQ(result.additions, expected);

    // A single-space user name and notes already holding the text are kept.
    target.username = " ";
    // This text contains abc but not the source's notes with their surrounding white space, so the
    // search must use the trimmed text.
    target.notes = "xxabcxx";
    target.password = seal("mine");
    result = merge();
    EXPECT_EQ(result.draft.username, " ");
    EXPECT_EQ(result.draft.notes, "xxabcxx");
    EXPECT_EQ(result.draft.password, "mine");
    // Notes made of white space alone count as none, even when the target's notes are empty.
    source.notes = " \n\t";
    target.notes = "";
    EXPECT_EQ(merge().draft.notes, "");
}

TEST_F(EntryMerge, WebAddresses) {
    EXPECT_EQ(EntryMerger::normalizedURL("  HTTPS://Example.com/// "), "https://example.com");

    source.url = "https://a.example/";
    // KP2A_URL_2 equals the main address once the trailing slash is ignored, which leaves three
    // addresses. The first fills the empty main address and the other two take numbers 1 and 2,
    // each in its original spelling.
    source.customFields = {{"KP2A_URL_1", "HTTPS://B.example"}, {"KP2A_URL_2", "https://a.example"},
                           {"KP2A_URL_3", "https://c.example"}};
    auto result = merge();
    EXPECT_EQ(result.draft.url, "https://a.example/");
    EXPECT_EQ(std::string(result.draft.customFields.at("KP2A_URL_1")), "HTTPS://B.example");
    EXPECT_EQ(std::string(result.draft.customFields.at("KP2A_URL_2")), "https://c.example");
    EXPECT_EQ(result.additions, std::vector<Addition>{Addition::urls(3)});

    // Free numbers are filled from the lowest; known addresses are skipped.
    target.url = "https://b.example/";
    target.customFields = {{"KP2A_URL_1", "https://x"}, {"KP2A_URL_3", "https://y"}};
    result = merge();
    EXPECT_EQ(std::string(result.draft.customFields.at("KP2A_URL_2")), "https://a.example/");
    EXPECT_EQ(std::string(result.draft.customFields.at("KP2A_URL_4")), "https://c.example");
    EXPECT_EQ(result.additions, std::vector<Addition>{Addition::urls(2)});
}

TEST_F(EntryMerge, CustomFields) {
    // Of these eight fields three move: Same is already there with an equal value, and the three
    // one-time code fields and the passkey field are left out. KP2A_URL without a number is
    // treated as an ordinary field.
    source.customFields = {{"Email", "new"}, {"Same", "v"}, {"otp", "x"}, {"TOTP Seed", "x"}, {"TimeOtp-Length", "6"},
                           {"KPEX_PASSKEY_USERNAME", "x"}, {"KP2A_URL", "ordinary"}, {"Pin", "1"}};
    source.protectedStringKeys = {"Email"};
    target.customFields = {{"Email", "old"}, {"Email (Bank)", "taken"}, {"Same", "v"}};
    auto result = merge();
    const auto& fields = result.draft.customFields;
    // Email holds another value in the target and Email (Bank) is taken, so the name gets a
    // number. The protection set on Email follows the field to its new name.
    EXPECT_EQ(std::string(fields.at("Email (Bank 2)")), "new");
    EXPECT_TRUE(result.draft.protectedCustomFieldKeys.contains("Email (Bank 2)"));
    EXPECT_EQ(fields.size(), 6u);
    EXPECT_EQ(result.additions,
              std::vector<Addition>{Addition::customFields({"Email (Bank 2)", "KP2A_URL", "Pin"})});

    // An empty title still gives a bracketed suffix, only with nothing inside it.
    source.title = "";
    target.customFields = {{"Email", "old"}};
    EXPECT_TRUE(merge().draft.customFields.contains("Email ()"));
}

TEST_F(EntryMerge, Passkeys) {
    givePasskey(source);
    givePasskey(target);
    // Both entries hold a complete passkey and a merge cannot keep both, so it throws rather than
    // choose.
    EXPECT_THROW(merge(), EntryMerger::Failure);

    // An incomplete passkey neither clashes nor moves.
    target.customFields.erase("KPEX_PASSKEY_USER_HANDLE");
    auto result = merge();
    // The entry stores the private key apart from its custom fields, but the draft carries it as
    // one of them.
    EXPECT_EQ(std::string(result.draft.customFields.at("KPEX_PASSKEY_PRIVATE_KEY_PEM")), "-----PEM-----");
    EXPECT_EQ(std::string(result.draft.customFields.at("KPEX_PASSKEY_USER_HANDLE")), "handle");
    EXPECT_TRUE(result.draft.protectedCustomFieldKeys.contains("KPEX_PASSKEY_CREDENTIAL_ID"));
    EXPECT_EQ(result.additions, std::vector<Addition>{Addition::of(Kind::passkey)});

    std::swap(source, target);  // the incomplete one as source
    // Additions stay empty, so an incomplete passkey is not reported even in part.
    EXPECT_TRUE(merge().additions.empty());
}

TEST_F(EntryMerge, OneTimeCodes) {
    source.totpConfig =
        TOTPConfig{seal("SRC"), seal("raw"), SealedKeeOTPSource{"otp", seal("key=SRC")}, 30, 6, TOTPAlgorithm::sha1};
    source.otpURL = seal("key=SRC");
    auto result = merge();
    ASSERT_TRUE(result.draft.totpConfig);
    EXPECT_EQ(result.draft.totpConfig->secret, "SRC");
    EXPECT_EQ(result.draft.totpConfig->decodedSecret, SecureBytes({'r', 'a', 'w'}));
    // The secret and its decoded bytes move to the draft, while the stored query and the link stay
    // behind.
    EXPECT_FALSE(result.draft.totpConfig->keeOTPSource);
    EXPECT_FALSE(result.draft.totpConfig->otpauthURI);
    EXPECT_EQ(result.additions, std::vector<Addition>{Addition::of(Kind::verificationCode)});

    // The target's own settings win as a whole. Its empty sealed value must arrive as empty bytes
    // and not as an absent value.
    target.totpConfig = TOTPConfig{seal("TGT"), EncryptedValue{}, {}, 60, 8, TOTPAlgorithm::sha512};
    target.otpURL = seal("otpauth://totp/t");
    result = merge();
    EXPECT_EQ(result.draft.totpConfig->secret, "TGT");
    EXPECT_EQ(result.draft.totpConfig->decodedSecret, SecureBytes{});
    EXPECT_EQ(result.draft.totpConfig->otpauthURI, "otpauth://totp/t");
    EXPECT_TRUE(result.additions.empty());
}

TEST_F(EntryMerge, SealedValuesThatDoNotOpenStopTheMerge) {
    target.password = EncryptedValue::seal(std::string_view("x"), testKey(3));
    EXPECT_THROW(merge(), Error);
    // Emptying the target's password makes the merge need the source's, so the second failure
    // comes from the source side.
    target.password = EncryptedValue{};
    source.password = EncryptedValue::seal(std::string_view("x"), testKey(3));
    EXPECT_THROW(merge(), Error);
}

}  // namespace
}  // namespace tessaly
