/*
 * Drives the entry edit form's model through its public calls: an init function builds it from an
 * entry or a group, setters change it, and the tests judge it by canSave, its validation messages
 * and the payload from makeDraft. Fixture seals the source entry under a random key, and the same
 * key has to go to the init call that opens it. Tests with a table of cases build a separate model
 * for each row, so no change carries over, and SCOPED_TRACE names the row that failed. A separate
 * test at the end checks how flowArrangement places boxes of given sizes.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/ui/entryedit/EntryEditViewModel.hpp"

namespace tessaly::ui {
namespace {

using Mode = EntryEditViewModel::Mode;

// The same n gives an equal id, so expectations can rebuild an id instead of passing it around.
// Only the low byte of n is kept: 1 and 257 would collide.
Uuid uuid(int n) {
    Uuid id;
    id.bytes[0] = 0x33;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

// Each instance has its own random key, so an entry has to be opened with the key of the fixture
// that made it.
struct Fixture {
    SymmetricKey key = SymmetricKey::random();

    // An entry with sorted and preserved fields, a protected field, tags, a KeeOTP code and
    // unknown XML left out (the reader's business).
    KPEntry entry(bool keeOTP = false) const {
        KPEntry entry;
        entry.id = uuid(1);
        entry.title = "Mail";
        entry.username = "me";
        entry.password = EncryptedValue::seal(std::string_view("hunter2"), key);
        entry.url = "https://mail.example";
        entry.notes = "notes";
        // The first tag holds a separator and the second repeats part of it. The form is expected
        // to split and deduplicate them into "work" and "home".
        entry.tags = {"work, home", "work"};
        // The first three keys become editable rows. The KPEX_PASSKEY_USERNAME field gets no row
        // and is held among the preserved fields instead.
        entry.customFields = {{"b", "third"}, {"A", "first"}, {"a", "second"}, {"KPEX_PASSKEY_USERNAME", "pk-user"}};
        entry.protectedStringKeys.insert("b");
        TOTPConfig config;
        config.secret = EncryptedValue::seal(std::string_view("JBFHX9CSUMMI2IFV"), key);
        // The tests check only whether this decoded form is present, not its content: it has to go
        // when the secret changes and stay when it does not.
        config.decodedSecret = EncryptedValue::seal(std::string_view("Hello!"), key);
        config.period = 30;
        // The digits agree with size=8 in the query below, so the settings and the KeeOTP source
        // describe the same code.
        config.digits = keeOTP ? 8 : 6;
        if (keeOTP) {
            // The KeeOTP query is held twice, sealed in the config and as the custom field "OTP".
            // Removing the code has to clear both.
            config.keeOTPSource = SealedKeeOTPSource::sealing({"OTP", "key=JBFHX9CSUMMI2IFV&size=8"}, key);
            entry.customFields.emplace("OTP", "key=JBFHX9CSUMMI2IFV&size=8");
        }
        entry.totpConfig = config;
        KPAutoType autoType;
        // A sequence of its own is what makes a fresh duplicate count as changed.
        autoType.defaultSequence = "{PASSWORD}{ENTER}";
        entry.autoType = autoType;
        return entry;
    }
};

// Lists the keys in the model's order without sorting, so comparisons also check the order of the
// rows. Preserved fields do not show up here.
std::vector<std::string> rowKeys(const EntryEditViewModel& model) {
    std::vector<std::string> keys;
    for (const auto& row : model.customFields()) keys.push_back(row.key);
    return keys;
}

TEST(EntryEditViewModel, SeedsEachInitFromItsSource) {
    Fixture f;
    const auto entry = f.entry(true);
    const auto group = uuid(9);
    struct Case {
        const char* name;
        std::shared_ptr<EntryEditViewModel> model;
        Mode mode;
        std::string title;
        std::string password;
        std::vector<std::string> rows;
        bool preserved;
        bool keeOTP;
        bool seeded;
        std::vector<std::string> tags;
        std::set<std::string> protectedKeys;
    };
    // One KeeOTP entry feeds the editing and duplicating rows. Editing keeps everything.
    // Duplicating takes the title with " copy" added, the password, tags and visible rows, but not
    // the preserved fields or the KeeOTP source, and it alone reports "b" as a seeded protected
    // key. Creating starts empty apart from the tag lists passed in.
    Case cases[] = {
        {"editing", EntryEditViewModel::initEditing(entry, f.key, {"x"}, {"inherited"}), Mode::edit(entry.id), "Mail",
         "hunter2", {"A", "a", "b"}, true, true, false, {"work", "home"}, {}},
        {"creating", EntryEditViewModel::initCreating(group, {"x"}, {"inherited"}), Mode::create(group), "", "", {},
         false, false, false, {}, {}},
        {"duplicating", EntryEditViewModel::initDuplicating(entry, f.key, group, {"x"}, {"inherited"}),
         Mode::create(group), "Mail copy", "hunter2", {"A", "a", "b"}, false, false, true, {"work", "home"}, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& m = *c.model;
        EXPECT_EQ(m.mode(), c.mode);
        EXPECT_EQ(m.title(), c.title);
        EXPECT_EQ(m.password().view(), c.password);
        EXPECT_EQ(rowKeys(m), c.rows);
        EXPECT_EQ(m.preservedCustomFields().contains("KPEX_PASSKEY_USERNAME"), c.preserved);
        EXPECT_EQ(m.preservedCustomFields().contains("OTP"), c.preserved);
        EXPECT_EQ(m.keeOTPSource().has_value(), c.keeOTP);
        // The keeOTP column serves here too: the source entry has both a KeeOTP source and a
        // decoded secret, and a duplicate takes over neither.
        EXPECT_EQ(m.decodedTOTPSecret().has_value(), c.keeOTP);
        EXPECT_EQ(m.isSeededFromExistingEntry(), c.seeded);
        EXPECT_EQ(m.tags(), c.tags);
        EXPECT_EQ(m.seededProtectedCustomFieldKeys(), c.protectedKeys);
        EXPECT_EQ(m.knownTags(), std::vector<std::string>{"x"});
        EXPECT_EQ(m.inheritedTags(), std::set<std::string>{"inherited"});
        EXPECT_FALSE(m.passkeyCredential().has_value());
        EXPECT_EQ(m.enrolledOTPAuthURI(), std::nullopt);
    }
    // A copy's non-default Auto-Type settings are a change; the edited entry's are its baseline.
    EXPECT_FALSE(cases[0].model->hasUnsavedChanges());
    EXPECT_FALSE(cases[1].model->hasUnsavedChanges());
    EXPECT_TRUE(cases[2].model->hasUnsavedChanges());
    ASSERT_TRUE(cases[2].model->makeDraft().autoType.has_value());
    EXPECT_EQ(cases[2].model->makeDraft().autoType->defaultSequence, "{PASSWORD}{ENTER}");
    // The edited entry has a sequence of its own, yet its draft carries no Auto-Type settings
    // because they match the baseline.
    EXPECT_FALSE(cases[0].model->makeDraft().autoType.has_value());
}

// The fields are given as b, a, A and come out as A, a, b. Keys that differ only in case still
// need a settled order, and by character code "A" (65) comes before "a" (97).
TEST(EntryEditViewModel, SameLetterKeysKeepTheMapsOrder) {
    Fixture f;
    auto entry = f.entry();
    entry.customFields = {{"b", "3"}, {"a", "2"}, {"A", "1"}};
    auto model = EntryEditViewModel::initEditing(entry, f.key, {}, {});
    EXPECT_EQ(rowKeys(*model), (std::vector<std::string>{"A", "a", "b"}));
}

// An empty title stays empty instead of turning into " copy", which would already count as a
// change. Without changes saving is refused; a note alone then allows it, even with no title.
TEST(EntryEditViewModel, DuplicateOfAnEmptyEntryHasNoChanges) {
    Fixture f;
    KPEntry empty;
    empty.id = uuid(2);
    auto model = EntryEditViewModel::initDuplicating(empty, f.key, uuid(9), {}, {});
    EXPECT_EQ(model->title(), "");
    EXPECT_FALSE(model->hasUnsavedChanges());
    EXPECT_FALSE(model->canSave());
    model->setNotes("x");
    EXPECT_TRUE(model->canSave());
}

// Saving needs both a change and valid input, so a row can fail for either reason. The message
// column tells them apart for digits: it is set only when the digit count is what blocks saving.
TEST(EntryEditViewModel, CanSaveFollowsItsOrder) {
    Fixture f;
    struct Case {
        const char* name;
        bool keeOTP;
        std::function<void(EntryEditViewModel&)> change;
        bool canSave;
        std::optional<std::string_view> message;
    };
    // The entry has the tags work and home and 6 digits, or 8 with KeeOTP. Pending text counts
    // before it is committed: "new, other" would add two tags, while " work ; " trims to a tag
    // already there and changes nothing. Seven digits are valid for a plain code but not for
    // KeeOTP, which does accept 6. Spaces count as a changed title, whereas new inherited tags are
    // no change to the entry.
    const Case cases[] = {
        {"untouched", false, [](EntryEditViewModel&) {}, false, std::nullopt},
        {"a title of spaces", false, [](EntryEditViewModel& m) { m.setTitle("   "); }, true, std::nullopt},
        {"pending tag text adding tags", false, [](EntryEditViewModel& m) { m.setPendingTagText("new, other"); },
         true, std::nullopt},
        {"pending tag text adding nothing", false, [](EntryEditViewModel& m) { m.setPendingTagText(" work ; "); },
         false, std::nullopt},
        {"7 digits", false, [](EntryEditViewModel& m) { m.setTOTPDigits(7); }, true, std::nullopt},
        {"9 digits", false, [](EntryEditViewModel& m) { m.setTOTPDigits(9); }, false,
         EntryEditViewModel::digitsMessage},
        {"KeeOTP with 7 digits", true, [](EntryEditViewModel& m) { m.setTOTPDigits(7); }, false,
         EntryEditViewModel::keeOTPDigitsMessage},
        {"KeeOTP with 6 digits", true, [](EntryEditViewModel& m) { m.setTOTPDigits(6); }, true, std::nullopt},
        {"a broken Auto-Type sequence", false,
         [](EntryEditViewModel& m) {
             // The brace is left open, so saving is refused although the settings changed. The
             // digits message stays empty, as it does not report Auto-Type errors.
             m.autoType()->setUsesCustomSequence(true);
             m.autoType()->setCustomSequence("{UNCLOSED");
         },
         false, std::nullopt},
        {"reordered rows", false,
         [](EntryEditViewModel& m) {
             // The rows are copied, changed and handed back as a whole list. Swapping "A" and "a"
             // leaves keys and values as they were, so the order of the rows alone counts as a
             // change.
             auto rows = m.customFields();
             std::swap(rows[0], rows[1]);
             m.setCustomFields(rows);
         },
         true, std::nullopt},
        {"moving a new entry only", false, [](EntryEditViewModel& m) { m.setInheritedTags({"other"}); }, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = EntryEditViewModel::initEditing(f.entry(c.keeOTP), f.key, {}, {});
        c.change(*model);
        EXPECT_EQ(model->canSave(), c.canSave);
        EXPECT_EQ(model->totpDigitsValidationMessage(),
                  c.message ? std::optional<std::string>(std::string(*c.message)) : std::nullopt);
    }
}

// Keys are trimmed before they are stored, which can make them blank or equal: a blank one is
// dropped, and of " key" and "key " the later row wins. Values keep their spaces, as " later "
// shows.
TEST(EntryEditViewModel, CustomFieldRowsBecomeThePayloadsFields) {
    Fixture f;
    auto model = EntryEditViewModel::initEditing(f.entry(), f.key, {}, {});
    auto rows = model->customFields();
    rows.push_back({Uuid::random(), "   ", "dropped"});
    rows.push_back({Uuid::random(), " key", "earlier"});
    rows.push_back({Uuid::random(), "key ", " later "});
    rows.push_back({Uuid::random(), "KPEX_PASSKEY_USERNAME", "row wins"});
    model->setCustomFields(rows);
    auto payload = model->makeDraft();
    // Five are left: A, a, b, key and KPEX_PASSKEY_USERNAME. The last is both preserved and typed
    // as a row, and the row's value replaces the preserved one.
    EXPECT_EQ(payload.customFields.size(), 5u);
    EXPECT_EQ(payload.customFields.at("key").view(), " later ");
    EXPECT_EQ(payload.customFields.at("A").view(), "first");
    EXPECT_EQ(payload.customFields.at("KPEX_PASSKEY_USERNAME").view(), "row wins");
    EXPECT_FALSE(payload.customFields.contains(""));
}

// The four roads of the one-time-password settings.
TEST(EntryEditViewModel, OneTimePasswordRoads) {
    Fixture f;
    struct Case {
        const char* name;
        bool keeOTP;
        std::function<void(EntryEditViewModel&)> change;
        bool hasConfig;
        std::string secret;
        // Whether the decoded secret survives, which depends on the secret being the same after
        // trimming and not on the other settings.
        bool keepsDecoded;
        // Not compared when hasConfig is false, hence the 0 in those rows.
        std::int64_t period;
        // A piece of text the KeeOTP query has to contain; nullopt means the draft must have no
        // KeeOTP source.
        std::optional<std::string> keeOTPQuery;
    };
    // Blank text counts as removal, and spaces around a secret are trimmed, so the same secret
    // with spaces is no change. For KeeOTP the query is rewritten with the setting: "gezdgnbv"
    // stays lower case in the secret but becomes key=GEZDGNBV in the query, and 6 digits turn
    // size=8 into size=6. A padded secret is not taken over, so the draft keeps the old secret and
    // the old query together.
    const Case cases[] = {
        {"removed", false, [](EntryEditViewModel& m) { m.removeTOTP(); }, false, "", false, 0, std::nullopt},
        {"removed from a KeeOTP entry", true, [](EntryEditViewModel& m) { m.removeTOTP(); }, false, "", false, 0,
         std::nullopt},
        {"only spaces", false, [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString(" \n ")); }, false, "", false,
         0, std::nullopt},
        {"unchanged", false, [](EntryEditViewModel& m) { m.setTitle("x"); }, true, "JBFHX9CSUMMI2IFV", true, 30,
         std::nullopt},
        {"same secret with spaces around", false,
         [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString(" JBFHX9CSUMMI2IFV ")); }, true, "JBFHX9CSUMMI2IFV",
         true, 30, std::nullopt},
        {"new period", false, [](EntryEditViewModel& m) { m.setTOTPPeriod(60); }, true, "JBFHX9CSUMMI2IFV", true, 60,
         std::nullopt},
        {"new secret", false, [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString(" GEZDGNBV ")); }, true,
         "GEZDGNBV", false, 30, std::nullopt},
        {"KeeOTP, new lower-case secret", true, [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString("gezdgnbv")); },
         true, "gezdgnbv", false, 30, "key=GEZDGNBV&"},
        {"KeeOTP, 6 digits", true, [](EntryEditViewModel& m) { m.setTOTPDigits(6); }, true, "JBFHX9CSUMMI2IFV", true,
         30, "size=6"},
        {"KeeOTP, padded secret kept as opened", true,
         [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString("GEZDGNBV====")); }, true, "JBFHX9CSUMMI2IFV",
         true, 30, "key=JBFHX9CSUMMI2IFV&size=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = EntryEditViewModel::initEditing(f.entry(c.keeOTP), f.key, {}, {});
        c.change(*model);
        auto payload = model->makeDraft();
        // An assertion that stops the test, since the checks below read the config and must not do
        // so when it is absent.
        ASSERT_EQ(payload.totpConfig.has_value(), c.hasConfig);
        if (!c.hasConfig) {
            // No code left: nothing a reader could set it up from again.
            EXPECT_FALSE(payload.customFields.contains("OTP"));
            continue;
        }
        EXPECT_EQ(payload.totpConfig->secret.view(), c.secret);
        EXPECT_EQ(payload.totpConfig->decodedSecret.has_value(), c.keepsDecoded);
        EXPECT_EQ(payload.totpConfig->period, c.period);
        EXPECT_EQ(payload.totpConfig->keeOTPSource.has_value(), c.keeOTPQuery.has_value());
        if (c.keeOTPQuery) {
            EXPECT_NE(payload.totpConfig->keeOTPSource->rawQuery.find(*c.keeOTPQuery), std::string::npos)
                << payload.totpConfig->keeOTPSource->rawQuery.view();
        }
    }
}

// A changed KeeOTP secret that is not canonical Base32 would quietly keep the old secret:
// the form says so and cannot be saved.
TEST(EntryEditViewModel, NonCanonicalKeeOTPSecretBlocksSaving) {
    Fixture f;
    // The first is the entry's own secret in lower case and in groups of four, so even another
    // spelling of the same secret is refused. The second carries padding, and the third has
    // characters outside Base32.
    for (std::string_view typed : {"jbsw y3dp ehpk 3pxp", "GEZDGNBV====", "not base32!"}) {
        SCOPED_TRACE(typed);
        auto model = EntryEditViewModel::initEditing(f.entry(true), f.key, {}, {});
        model->setTOTPSecret(SecureString(typed));
        EXPECT_EQ(model->totpSecretValidationMessage(), std::string(EntryEditViewModel::keeOTPSecretMessage));
        EXPECT_FALSE(model->canSave());
        // The same model recovers once the secret is canonical: the message follows the current
        // text and does not stick after an error.
        model->setTOTPSecret(SecureString("GEZDGNBV"));
        EXPECT_EQ(model->totpSecretValidationMessage(), std::nullopt);
        EXPECT_TRUE(model->canSave());
    }
    // Without a KeeOTP source any secret goes through as typed.
    auto plain = EntryEditViewModel::initEditing(f.entry(false), f.key, {}, {});
    // This text was refused above for the KeeOTP entry; only the missing KeeOTP source makes the
    // difference.
    plain->setTOTPSecret(SecureString("jbsw y3dp ehpk 3pxp"));
    EXPECT_EQ(plain->totpSecretValidationMessage(), std::nullopt);
    EXPECT_TRUE(plain->canSave());
}

// The draft keeps the link word for word while the form still means the same as the link. Lower
// case does not change the secret, so the link stays; a period of 30 instead of 45, or a last
// letter W instead of V, makes it outdated and drops it.
TEST(EntryEditViewModel, SetupLinkIsKeptUntilASettingChanges) {
    // The period of 45 differs from the 30 a new model starts with, so reading it back proves that
    // it came from the link.
    const std::string link = "otpauth://totp/Example:me?secret=GEZDGNBV&period=45&digits=8&algorithm=SHA256";
    struct Case {
        const char* name;
        std::function<void(EntryEditViewModel&)> after;
        bool keepsLink;
    };
    const Case cases[] = {
        {"saved as applied", [](EntryEditViewModel&) {}, true},
        {"secret in lower case", [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString("gezdgnbv")); }, true},
        {"period changed", [](EntryEditViewModel& m) { m.setTOTPPeriod(30); }, false},
        {"secret changed", [](EntryEditViewModel& m) { m.setTOTPSecret(SecureString("GEZDGNBW")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = EntryEditViewModel::initCreating(uuid(9), {}, {});
        // An empty result means the link was applied; otherwise the call returns the error code.
        ASSERT_EQ(model->applySetupLink(link), std::nullopt);
        EXPECT_EQ(model->totpPeriod(), 45);
        EXPECT_EQ(model->totpDigits(), 8);
        EXPECT_EQ(model->totpAlgorithm(), TOTPAlgorithm::sha256);
        c.after(*model);
        auto payload = model->makeDraft();
        ASSERT_TRUE(payload.totpConfig.has_value());
        EXPECT_EQ(payload.totpConfig->otpauthURI.has_value(), c.keepsLink);
        if (c.keepsLink) {
            EXPECT_EQ(*payload.totpConfig->otpauthURI, link);
        }
    }
}

// The two links fail at different points, one at its scheme and one at its type, after the scheme
// was accepted. Neither may leave part of its settings behind.
TEST(EntryEditViewModel, ARejectedSetupLinkChangesNothing) {
    Fixture f;
    auto model = EntryEditViewModel::initEditing(f.entry(), f.key, {}, {});
    // A copy of the state, so later calls on the model cannot alter what is compared.
    const auto before = model->currentSnapshot();
    EXPECT_EQ(model->applySetupLink("https://example.com"), OTPAuthURIError::Code::notAnOTPAuthURI);
    EXPECT_EQ(model->applySetupLink("otpauth://hotp/x?secret=GEZDGNBV"), OTPAuthURIError::Code::unsupportedType);
    EXPECT_EQ(model->currentSnapshot(), before);
}

TEST(EntryEditViewModel, TagOperations) {
    // The first list holds the known tags to suggest from, the second the tags already inherited.
    auto model = EntryEditViewModel::initCreating(uuid(9), {"Mail", "work", "Home", "inherited"}, {"inherited"});
    model->setPendingTagText("work, home");
    model->commitPendingTag();
    EXPECT_EQ(model->tags(), (std::vector<std::string>{"work", "home"}));
    EXPECT_EQ(model->pendingTagText(), "");
    // Splitting gives only blank parts, so no tag is added.
    model->setPendingTagText(" ;, ");
    model->commitPendingTag();
    EXPECT_EQ(model->tags().size(), 2u);
    EXPECT_EQ(model->pendingTagText(), "") << "separators alone still empty the field";

    model->setPendingTagText("x");
    // Of the known tags, "work" is already set and "inherited" comes from the group, so both are
    // left out. "Home" stays although "home" is set, because tags are compared with case. The
    // pending "x" does not narrow the list.
    EXPECT_EQ(model->availableTagSuggestions(), (std::vector<std::string>{"Mail", "Home"}));
    // The pending "x" is committed first, which is why it lands before "Mail".
    model->addTag("Mail");
    EXPECT_EQ(model->tags(), (std::vector<std::string>{"work", "home", "x", "Mail"}));

    // After the removal no "a" is left, although it was passed in twice.
    model->setTags({"a", "b", "a"});
    model->removeTag("a");
    EXPECT_EQ(model->tags(), std::vector<std::string>{"b"});
    // "b" is already there and is skipped, while "B" counts as a different tag.
    model->appendTags({"B", "b", "c"});
    EXPECT_EQ(model->tags(), (std::vector<std::string>{"b", "B", "c"}));
}

// A new model has an empty title and a period of 30, so the first two calls set what is already
// there, as does handing back its own Auto-Type object. Only the title "a" is reported, once and
// by its property name.
TEST(EntryEditViewModel, SettersNotifyOnlyRealChanges) {
    auto model = EntryEditViewModel::initCreating(uuid(9), {}, {});
    // Declared before the subscription and so destroyed after it, because the observer writes to
    // this list by reference.
    std::vector<std::string> seen;
    auto subscription = model->registrar().observe([&](std::string_view p) { seen.emplace_back(p); });
    model->setTitle("");
    model->setTOTPPeriod(30);
    model->setTitle("a");
    model->setAutoType(model->autoType());
    EXPECT_EQ(seen, std::vector<std::string>{"title"});
}

}  // namespace
}  // namespace tessaly::ui

#include "Tessaly/ui/foundation/FlowArrangement.hpp"

namespace tessaly::ui {
namespace {

// The editor's chips and capsules use the entry detail's flow with sizes that never narrow.
TEST(TagFlow, WrapsAtTheWidth) {
    using P = FlowPoint;
    struct Case {
        const char* name;
        std::vector<FlowSize> sizes;
        double width;
        std::vector<P> origins;
        double height;
    };
    // The gap is 6 both ways. In "one line" the boxes start at 0, 36 and 72, and 72 + 28 = 100
    // still fits exactly. In "wraps" the third would end at 72 + 40 = 112, so it moves down by the
    // tallest box plus the gap, 24 + 6 = 30, for a height of 50. A box wider than the line keeps a
    // line to itself, and with no width each box gets its own.
    const Case cases[] = {
        {"nothing", {}, 100, {}, 0},
        {"one line", {{30, 20}, {30, 20}, {28, 20}}, 100, {{0, 0}, {36, 0}, {72, 0}}, 20},
        {"wraps", {{30, 20}, {30, 24}, {40, 20}}, 100, {{0, 0}, {36, 0}, {0, 30}}, 50},
        {"too wide alone", {{150, 20}, {10, 20}}, 100, {{0, 0}, {0, 26}}, 46},
        {"no width", {{10, 20}, {10, 20}}, 0, {{0, 0}, {0, 26}}, 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FlowMeasure> children;
        // Each measure ignores the width offered and returns its own size, which it holds as a
        // copy because the loop variable is gone when flowArrangement calls it.
        for (auto size : c.sizes) children.push_back([size](std::optional<double>) { return size; });
        auto result = flowArrangement(c.width, children, 6);
        EXPECT_EQ(result.positions, c.origins);
        EXPECT_EQ(result.size.height, c.height);
    }
}

}  // namespace
}  // namespace tessaly::ui
