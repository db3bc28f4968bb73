/*
 * Checks AutoTypeSequence::parse through tables. One pairs sequences with the exact token list
 * they yield, the other pairs malformed sequences with the kind, name and position of the error
 * thrown, and a last test fixes the message wording. The short helpers build expected tokens, so a
 * row reads much like the sequence it describes. Rows run under SCOPED_TRACE, so a failure names
 * the sequence that caused it.
 */
#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeSequence.hpp"

namespace tessaly {
namespace {

using Kind = AutoTypeSequenceError::Kind;
using K = AutoTypeKey::Kind;
using F = AutoTypeField::Kind;
using T = AutoTypeToken;
using M = AutoTypeModifiers;

// Leaving out the modifiers means a plain key press, which is what an unprefixed placeholder such
// as {TAB} must give.
T key(K kind, M modifiers = {}) { return T::key(AutoTypeKey::named(kind), modifiers); }
T character(std::string c, M modifiers) { return T::key(AutoTypeKey::characterKey(std::move(c)), modifiers); }
T field(F kind) { return T::field(AutoTypeField::standard(kind)); }

struct ParseCase {
    std::string sequence;
    std::vector<T> tokens;
};

// Literal text is merged across escapes, so "ab{+}c" gives one text token "ab+c", not three. A
// modifier binds only to the next key: "+(ab)" is a shifted "(" followed by the plain text "ab)",
// because parentheses do not group. Repeating a modifier adds nothing, so "++a" equals "+a".
TEST(AutoTypeSequenceParse, ProducesTokens) {
    // A count expands into that many separate key tokens. 100 is the largest count accepted; the
    // error table has {TAB 101} failing.
    std::vector<T> hundredTabs(100, key(K::tab));
    // A repeat carries its modifiers along, so "+^{TAB 2}" gives two tabs that both hold shift and
    // control. A count of 0 yields no token and also uses up the modifier, so "+{TAB 0}" is empty
    // and not a dangling modifier. "{TAB }" with one space still means a single tab. The sign
    // after DELAY matters: "=" gives a setKeyDelay token, a space gives a delay token.
    // {CLEARFIELD} becomes two tokens, control-a and backspace.
    const std::vector<ParseCase> cases{
        {"", {}},
        {"a{TAB}b", {T::text("a"), key(K::tab), T::text("b")}},
        {"ab{+}c", {T::text("ab+c")}},
        {"{USERNAME}{TAB}{PASSWORD}{ENTER}", {field(F::username), key(K::tab), field(F::password), key(K::enter)}},
        {"{username}", {field(F::username)}},
        {"{Title}{url}{NOTES}{totp}", {field(F::title), field(F::url), field(F::notes), field(F::totp)}},
        {"^a", {character("a", M::control())}},
        {"+^{TAB 2}", {key(K::tab, M::shift() | M::control()), key(K::tab, M::shift() | M::control())}},
        {"+~", {key(K::enter, M::shift())}},
        {"%{+}", {character("+", M::option())}},
        {"++a", {character("a", M::shift())}},
        {"#{(}", {character("(", M::command())}},
        {"+(ab)", {character("(", M::shift()), T::text("ab)")}},
        {"+{TAB 0}", {}},
        {"{TAB 100}", hundredTabs},
        {"{tab  3}", {key(K::tab), key(K::tab), key(K::tab)}},
        {"{ F16}", {T::key(AutoTypeKey::function(16))}},
        {"{BKSP}{bs}{Del}{INS}{ESC}{PGUP}{PGDN}{SPACE}",
         {key(K::backspace), key(K::backspace), key(K::deleteForward), key(K::insert), key(K::escape), key(K::pageUp),
          key(K::pageDown), key(K::space)}},
        {"{DELAY=500}", {T::setKeyDelay(500)}},
        {"{DELAY 10000}", {T::delay(10000)}},
        {"{delay= 7}", {T::setKeyDelay(7)}},
        {"{DELAY +5}{DELAY -0}", {T::delay(5), T::delay(0)}},
        {"x{}}y", {T::text("x}y")}},
        {"{{}", {T::text("{")}},
        {"{S:Name}{s:Name}", {T::field(AutoTypeField::custom("Name")), T::field(AutoTypeField::custom("Name"))}},
        {"{S: Two words}", {T::field(AutoTypeField::custom(" Two words"))}},
        {"{CLEARFIELD}", {character("a", M::control()), key(K::backspace)}},
        {"~", {key(K::enter)}},
        {"{TAB }", {key(K::tab)}},
        {"a\u0301b", {T::text("a\u0301b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence);
        // The vectors are compared whole, so a missing, extra or reordered token fails the row.
        EXPECT_EQ(AutoTypeSequence::parse(c.sequence).tokens, c.tokens);
    }
}

// The name is the text between the braces exactly as typed, including case and spaces. It is empty
// for brace and modifier errors, and also for "{}", which has nothing between its braces.
struct ErrorCase {
    std::string sequence;
    Kind kind;
    std::string name;
    // One-based, as the user sees it in a message, whereas the error itself counts from zero.
    std::int64_t shownPosition;
};

TEST(AutoTypeSequenceParse, ReportsFirstErrorWithPosition) {
    // Positions count characters as a reader sees them, not bytes or code points: "e" with a
    // combining accent, or two emoji joined into one, still put a following {X} at 2. In "{{}}"
    // the first three characters are an escaped brace, so the stray one is at 4. Several pending
    // modifiers report the first of them, so "^+" gives 1. The limits are 100 for a repeat, 500
    // for DELAY= and 10000 for DELAY with a space.
    const std::vector<ErrorCase> cases{
        {"{TAB 101}", Kind::invalidValue, "TAB 101", 1},
        {"{DELAY=501}", Kind::invalidValue, "DELAY=501", 1},
        {"{DELAY 10001}", Kind::invalidValue, "DELAY 10001", 1},
        {"{DELAY -1}", Kind::invalidValue, "DELAY -1", 1},
        {"{DELAY=}", Kind::invalidValue, "DELAY=", 1},
        {"{DELAY 5ms}", Kind::invalidValue, "DELAY 5ms", 1},
        {"{DELAY 1e3}", Kind::invalidValue, "DELAY 1e3", 1},
        {"{DELAY \uFF11}", Kind::invalidValue, "DELAY \uFF11", 1},
        {"{DELAY 99999999999999999999}", Kind::invalidValue, "DELAY 99999999999999999999", 1},
        {"{TAB  }", Kind::invalidValue, "TAB  ", 1},
        {"{DELAY}", Kind::unknownPlaceholder, "DELAY", 1},
        {"{{}}", Kind::unmatchedClosingBrace, "", 4},
        {"{}", Kind::unknownPlaceholder, "", 1},
        {"ab{", Kind::unmatchedOpeningBrace, "", 3},
        {"{abc", Kind::unmatchedOpeningBrace, "", 1},
        {"a}", Kind::unmatchedClosingBrace, "", 2},
        {"+{USERNAME}", Kind::danglingModifier, "", 1},
        {"abc+", Kind::danglingModifier, "", 4},
        {"^+", Kind::danglingModifier, "", 1},
        {"x^{CLEARFIELD}", Kind::danglingModifier, "", 2},
        {"{S:}", Kind::unknownPlaceholder, "S:", 1},
        {"{VKEY 13}", Kind::unsupportedPlaceholder, "VKEY 13", 1},
        {"{c:note}", Kind::unsupportedPlaceholder, "c:note", 1},
        {"{T-CONV:/x/}", Kind::unsupportedPlaceholder, "T-CONV:/x/", 1},
        {"{beep 100 100}", Kind::unsupportedPlaceholder, "beep 100 100", 1},
        {"\u00E9{X}", Kind::unknownPlaceholder, "X", 2},
        {"e\u0301{X}", Kind::unknownPlaceholder, "X", 2},
        {"\U0001F468\u200D\U0001F469{X}", Kind::unknownPlaceholder, "X", 2},
        {"{CLEARFIELD 2}", Kind::unknownPlaceholder, "CLEARFIELD 2", 1},
        {"{F17}", Kind::unknownPlaceholder, "F17", 1},
        {"{F0}", Kind::unknownPlaceholder, "F0", 1},
        {"{USERNAME 2}", Kind::unknownPlaceholder, "USERNAME 2", 1},
        {"{TAB\t2}", Kind::unknownPlaceholder, "TAB\t2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence);
        try {
            AutoTypeSequence::parse(c.sequence);
            // Reached only when parse returns normally. Without it, a malformed sequence that was
            // accepted would pass the test unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const AutoTypeSequenceError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.name(), c.name);
            // For "ab{" the error holds 2 and the row 3.
            EXPECT_EQ(error.position() + 1, c.shownPosition);
        }
    }
}

TEST(AutoTypeSequenceParse, MessagesNameTheContentOneBased) {
    // Returns "parsed" when nothing is thrown, so an unexpected success shows up as a readable
    // mismatch in the comparison.
    auto messageOf = [](std::string_view sequence) {
        try {
            AutoTypeSequence::parse(sequence);
        } catch (const AutoTypeSequenceError& error) {
            return error.message();
        }
        return std::string("parsed");
    };
    EXPECT_EQ(messageOf("{}"), "Unknown placeholder \u201C{}\u201D at position 1.");
    // The two letters take positions 1 and 2, so the placeholder is reported at 3. The message
    // puts the braces back around the name, which the error stores without them.
    EXPECT_EQ(messageOf("ab{VKEY 13}"), "Calvento doesn't support \u201C{VKEY 13}\u201D at position 3.");
    EXPECT_EQ(messageOf("{TAB 101}"), "The number in \u201C{TAB 101}\u201D at position 1 is invalid or too large.");
    EXPECT_EQ(messageOf("ab{"), "Unmatched \u201C{\u201D at position 3.");
    EXPECT_EQ(messageOf("a}"), "Unmatched \u201C}\u201D at position 2.");
    EXPECT_EQ(messageOf("abc+"), "The modifier at position 4 must be followed by a key or character.");
}

}  // namespace
}  // namespace tessaly
