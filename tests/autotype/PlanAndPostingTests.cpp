/*
 * Follows an auto-type sequence from its parsed tokens to the key events that are posted. The plan
 * tests turn tokens and an entry into steps, and check that a missing field or a secret that
 * cannot be opened stops the whole plan. The layout tests build the map from characters to keys
 * out of small translate functions instead of a real keyboard. The posting tests send single
 * keystrokes to a recording poster and compare the events, including what is released after a
 * failed post.
 */
#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeFailure.hpp"
#include "Tessaly/autotype/AutoTypePlan.hpp"
#include "autotype/AutoTypeTestSupport.hpp"

namespace tessaly {
namespace {

using K = AutoTypeKey::Kind;
using M = AutoTypeModifiers;
using S = AutoTypeStep;

std::vector<AutoTypeToken> tokens(std::string_view sequence) { return AutoTypeSequence::parse(sequence).tokens; }

// The password is sealed with the fixture's key, so passing another key to planFailure is how a
// test gets a secret that cannot be opened.
struct PlanFixture : ::testing::Test {
    SymmetricKey key = SymmetricKey::random();
    KPEntry entry;
    void SetUp() override {
        entry.id = Uuid::random();
        entry.username = "alice";
        entry.password = EncryptedValue::seal(std::string_view("s3cret"), key);
        // Holds a two-character line break and a tab: the break must become one Enter, not two.
        entry.notes = "line1\r\nline2\tend";
    }
    AutoTypePlan plan(std::string_view sequence, std::shared_ptr<const FieldReferenceResolver> references = nullptr) {
        // The fixed date keeps a time-based code from depending on when the test runs.
        return AutoTypeFieldResolver(key, std::move(references)).plan(tokens(sequence), entry, Date{0});
    }
    AutoTypeFailure planFailure(std::string_view sequence, const SymmetricKey& withKey) {
        try {
            AutoTypeFieldResolver(withKey, nullptr).plan(tokens(sequence), entry, Date{0});
        } catch (const AutoTypeFailure& failure) {
            return failure;
        }
        // This is reached only when no exception came. The failure is recorded without leaving the
        // function, which must still return something; the value differs from the ones the tests
        // expect.
        ADD_FAILURE() << "planned";
        return AutoTypeFailure::nothingToType();
    }
};

TEST_F(PlanFixture, ResolvesFieldsAndSplitsLinesAndTabs) {
    EXPECT_EQ(plan("{USERNAME}{TAB}{PASSWORD}{ENTER}").steps,
              (std::vector<S>{S::text("alice"), S::key(AutoTypeKey::named(K::tab)), S::text("s3cret"),
                              S::key(AutoTypeKey::named(K::enter))}));
    EXPECT_EQ(plan("{NOTES}").steps,
              (std::vector<S>{S::text("line1"), S::key(AutoTypeKey::named(K::enter)), S::text("line2"),
                              S::key(AutoTypeKey::named(K::tab)), S::text("end")}));
    // A literal followed by a field stays two steps; delays pass through.
    EXPECT_EQ(plan("u:{USERNAME}{DELAY 5}{DELAY=9}").steps,
              (std::vector<S>{S::text("u:"), S::text("alice"), S::delay(5), S::setKeyDelay(9)}));
    // An empty password is not an error. It adds no step, and the Tab and Enter around it remain.
    // A code for an entry without a TOTP configuration likewise gives no steps.
    entry.password = EncryptedValue();
    EXPECT_EQ(plan("{USERNAME}{TAB}{PASSWORD}{ENTER}").steps,
              (std::vector<S>{S::text("alice"), S::key(AutoTypeKey::named(K::tab)), S::key(AutoTypeKey::named(K::enter))}));
    EXPECT_TRUE(plan("{TOTP}").steps.empty());
}

TEST_F(PlanFixture, ResolvesReferencesAfterOpening) {
    KPEntry other;
    other.id = Uuid::random();
    other.title = "Other";
    other.username = "bob";
    auto root = KPGroup::make(Uuid::random(), "root");
    entry.username = "{REF:U@I:" + other.id.string() + "}";
    // The reference sits inside the sealed text, so it can be seen only once the password is
    // opened. Resolving it then turns "x{REF:...}" into "xbob".
    entry.password = EncryptedValue::seal("x{REF:U@I:" + other.id.string() + "}", key);
    // The tree receives a copy of the entry, so both references have to be set before this line.
    root->entries = {entry, other};
    auto references = std::make_shared<FieldReferenceResolver>(FieldReferenceResolver::forTree(*root, key));
    EXPECT_EQ(plan("{USERNAME}-{PASSWORD}", references).steps,
              (std::vector<S>{S::text("bob"), S::text("-"), S::text("xbob")}));
}

TEST_F(PlanFixture, CustomFieldsResolveByCaseUnlessAmbiguous) {
    entry.customFields = {{"PIN", "1"}, {"Pin", "2"}};
    EXPECT_EQ(plan("{S:PIN}").steps, std::vector<S>{S::text("1")});
    // With "PIN" and "Pin" both present, an exact spelling picks its field, but "pin" fits both
    // equally and is reported as missing instead of being guessed. Once "Pin" stands alone, "pin"
    // finds it.
    EXPECT_EQ(planFailure("{S:pin}", key), AutoTypeFailure::missingField("pin"));
    entry.customFields = {{"Pin", "2"}};
    EXPECT_EQ(plan("{S:pin}").steps, std::vector<S>{S::text("2")});
    // The missing field is found before the password is opened, even with a wrong key.
    EXPECT_EQ(planFailure("{S:Missing}{PASSWORD}", SymmetricKey::random()), AutoTypeFailure::missingField("Missing"));
    // "pin" is resolved through "Pin", so the first name without a field is "Other".
    EXPECT_EQ(AutoTypeTokens::firstMissingCustomField(tokens("{S:pin}{S:Other}"), entry), "Other");
}

// A password that cannot be opened must stop the plan: typing the rest would submit the
// login without it.
TEST_F(PlanFixture, UnopenableSecretFailsThePlan) {
    SymmetricKey newKey = SymmetricKey::random();
    EXPECT_EQ(planFailure("{USERNAME}{TAB}{PASSWORD}{ENTER}", newKey), AutoTypeFailure::valueUnavailable());
    TOTPConfig totp;
    totp.secret = EncryptedValue::seal(std::string_view("JBFHX9CSUMMI2IFV"), key);
    entry.totpConfig = totp;
    EXPECT_EQ(planFailure("{TOTP}", newKey), AutoTypeFailure::valueUnavailable());
    // With the right key the same configuration gives one step, which shows that the failure above
    // came from the key.
    EXPECT_EQ(plan("{TOTP}").steps.size(), 1u);
    auto failure = AutoTypeFailure::valueUnavailable();
    EXPECT_EQ(failure.title(), "Auto-Type Stopped");
    EXPECT_EQ(failure.message(), "Nothing was typed.");
}

TEST_F(PlanFixture, SecretTestAndLayoutCheck) {
    entry.customFields = {{"Token", "t"}, {"Plain", "p"}};
    entry.protectedStringKeys.insert("Token");
    // None of these tokens asks for authentication: the entry has no TOTP configuration, "Plain"
    // is not protected, and "Nope" does not exist.
    EXPECT_FALSE(AutoTypeTokens::requiresAuthentication(tokens("{USERNAME}{TOTP}{S:plain}{S:Nope}"), entry));
    EXPECT_TRUE(AutoTypeTokens::requiresAuthentication(tokens("{PASSWORD}"), entry));
    // The protected key is stored as "Token", so the check has to find the field regardless of
    // case, as the plan does. The lower-case "s:" prefix is accepted too.
    EXPECT_TRUE(AutoTypeTokens::requiresAuthentication(tokens("{s:token}"), entry));

    AutoTypeKeyboardLayout layout;
    layout.keys["b"] = {56, {}};
    // Only keys pressed with a modifier need a place in the layout. The accented letter is plain
    // text and can be sent as such, Control+B is mapped, and Control+A is not, so "a" is returned.
    EXPECT_EQ(firstUnmappedCharacter(layout, plan("é^b^a")), "a");
    EXPECT_EQ(firstUnmappedCharacter(layout, plan("é")), std::nullopt);
    EXPECT_EQ(firstUnmappedCharacter(AutoTypeKeyboardLayout{}, plan("x^b")), "b");
}

TEST(AutoTypeLayout, FirstProducerWinsAndOddOutputsAreSkipped) {
    // Key 10: a/A/ä/Ä; key 11: a dead key at level three; key 12: "ab"; key 13: tab;
    // key 14: "a" again (never wins); key 15: e with a combining accent (one character).
    auto translate = [](std::uint16_t code, M modifiers) -> std::optional<std::string> {
        bool shift = modifiers.contains(M::shift());
        bool three = modifiers.contains(M::levelThree());
        switch (code) {
            case 10: return three ? (shift ? "\u00C4" : "\u00E4") : (shift ? "A" : "a");
            case 11: return three ? std::nullopt : std::optional<std::string>(shift ? "E" : "e");
            case 12: return std::string("ab");
            case 13: return std::string("\t");
            case 14: return std::string("a");
            case 15: return std::string("e\u0301");
            default: return std::nullopt;
        }
    };
    // Covers key codes 8 to 20. The translate function answers for each code and modifier set, and
    // an empty answer means that this combination gives no character.
    auto layout = AutoTypeKeyboardLayout::build(8, 20, translate);
    using Key = AutoTypeKeyboardLayout::Key;
    EXPECT_EQ(*layout.find("a"), (Key{10, M::none()}));
    EXPECT_EQ(*layout.find("A"), (Key{10, M::shift()}));
    EXPECT_EQ(*layout.find("\u00E4"), (Key{10, M::levelThree()}));
    // Characters at level three with Shift are entered under both modifiers together, since
    // neither alone produces them on this key.
    EXPECT_EQ(*layout.find("\u00C4"), (Key{10, M::shift() | M::levelThree()}));
    EXPECT_EQ(*layout.find("e\u0301"), (Key{15, M::none()}));
    EXPECT_EQ(layout.find("ab"), nullptr);
    EXPECT_EQ(layout.find("\t"), nullptr);
    // Key 10 gives four characters, key 11 two, and key 15 one. Keys 12 and 13 are skipped for
    // their output, and key 14 repeats an "a" that is already taken.
    EXPECT_EQ(layout.keys.size(), 7u);
}

TEST(AutoTypeLayout, KeypadKeysOnlyWhereNoOtherKeyHasTheCharacter) {
    // Key 30: the keypad's "+" and "*" without modifiers; key 10: "=" and "+" with Shift;
    // key 11: "8" and "*" with Shift; the keypad alone has "~" here.
    auto translate = [](std::uint16_t code, M modifiers) -> std::optional<std::string> {
        bool shift = modifiers.contains(M::shift());
        if (modifiers.contains(M::levelThree())) return std::nullopt;
        switch (code) {
            case 10: return std::string(shift ? "+" : "=");
            case 11: return std::string(shift ? "*" : "8");
            case 30: return std::string(shift ? "*" : "+");
            case 31: return std::string("~");
            default: return std::nullopt;
        }
    };
    // Marks keys 30 and 31 as keypad keys. They are used as a last resort, so "~" still maps to
    // key 31.
    auto keypad = [](std::uint16_t code) { return code >= 30; };
    auto layout = AutoTypeKeyboardLayout::build(8, 40, translate, keypad);
    using Key = AutoTypeKeyboardLayout::Key;
    EXPECT_EQ(*layout.find("+"), (Key{10, M::shift()}));
    EXPECT_EQ(*layout.find("*"), (Key{11, M::shift()}));
    EXPECT_EQ(*layout.find("~"), (Key{31, M::none()}));
    // Fewer modifiers count for more than a lower key code here: key 30 gives "+" alone, while key
    // 10 needs Shift. The keypad argument is what reverses that choice above.
    EXPECT_EQ(*AutoTypeKeyboardLayout::build(8, 40, translate).find("+"), (Key{30, M::none()}))
        << "without the keypad known, the key without modifiers wins";
}

// The flags are the modifiers held once the event has happened, so a press includes its own
// modifier and a release no longer does. Modifier events carry no text.
AutoTypeKeyEvent modifierEvent(std::uint16_t code, bool down, M flags) { return {code, down, flags, true, std::nullopt, false}; }
AutoTypeKeyEvent keyEvent(std::uint16_t code, bool down, M flags, std::optional<std::string> text, bool fromLayout) {
    return {code, down, flags, false, std::move(text), fromLayout};
}

TEST(AutoTypePosting, ModifiersWrapTheKeyInOrder) {
    struct Case {
        std::uint16_t code;
        bool fromLayout;
        M wanted;
        std::optional<std::string> text;
        std::vector<AutoTypeKeyEvent> events;
    };
    const M sc = M::shift() | M::control();
    // Modifiers go down in a fixed order, Control before Shift and Command before level three, and
    // come up in reverse. For Shift with Control the flags run: Control, both, both for key down
    // and key up, Control, none. A character without a layout key is posted with code 0 and
    // carries its text.
    const std::vector<Case> cases{
        {38, true, M::shift(), "A",
         {modifierEvent(56, true, M::shift()), keyEvent(38, true, M::shift(), "A", true),
          keyEvent(38, false, M::shift(), "A", true), modifierEvent(56, false, {})}},
        {0, false, {}, "\u00E9", {keyEvent(0, true, {}, "\u00E9", false), keyEvent(0, false, {}, "\u00E9", false)}},
        {38, true, sc, std::nullopt,
         {modifierEvent(59, true, M::control()), modifierEvent(56, true, sc), keyEvent(38, true, sc, {}, true),
          keyEvent(38, false, sc, {}, true), modifierEvent(56, false, M::control()), modifierEvent(59, false, {})}},
        {36, false, M::command() | M::levelThree(), std::nullopt,
         {modifierEvent(55, true, M::command()), modifierEvent(61, true, M::command() | M::levelThree()),
          keyEvent(36, true, M::command() | M::levelThree(), {}, false),
          keyEvent(36, false, M::command() | M::levelThree(), {}, false), modifierEvent(61, false, M::command()),
          modifierEvent(55, false, {})}},
    };
    for (const auto& c : cases) {
        // A new poster for each case keeps events of the previous case out of the comparison.
        testing::RecordingPoster poster;
        postKeystroke(poster, c.code, c.fromLayout, c.wanted, c.text);
        EXPECT_EQ(poster.events, c.events);
    }
}

// A failed post ends the keystroke, still releases what was pressed, and is reported.
TEST(AutoTypePosting, FailedPostReleasesModifiersAndThrows) {
    // Shift with Control posts Control, then Shift, then the key, so the three values fail each
    // press in turn. With 2, the key must not go down after Shift has failed.
    for (int failAt : {1, 2, 3}) {
        SCOPED_TRACE(failAt);
        testing::RecordingPoster poster;
        poster.failAtAttempt = failAt;
        try {
            postKeystroke(poster, 38, true, M::shift() | M::control(), std::nullopt);
            ADD_FAILURE() << "posted";
        } catch (const AutoTypeFailure& failure) {
            EXPECT_EQ(failure.code(), AutoTypeFailure::Code::postingFailed);
        }
        int downs = 0;
        for (const auto& event : poster.events) {
            // Counts modifier presses against releases. The sum may fall below zero, because
            // releasing a modifier whose press failed is allowed; a sum above zero would mean one
            // was left held.
            if (event.isModifier) downs += event.keyDown ? 1 : -1;
            EXPECT_FALSE(!event.isModifier && event.keyDown) << "the key went down after a failure";
        }
        EXPECT_LE(downs, 0);
        // The last event must report no modifiers held. An empty list is accepted, since the very
        // first post may be the one that fails.
        EXPECT_TRUE(poster.events.empty() || poster.events.back().flags.isEmpty());
    }
}

}  // namespace
}  // namespace tessaly
