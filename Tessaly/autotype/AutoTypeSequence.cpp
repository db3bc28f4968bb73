/*
 * Parses an auto-type sequence into tokens in a single pass. parse splits the text into
 * user-visible characters, gathers plain ones into text tokens and keeps modifiers held until the
 * next key or character uses them up. The content of a brace pair is either one escaped character
 * or goes to interpretPlaceholder, which answers with a repeated key or with finished tokens.
 * Errors are thrown as AutoTypeSequenceError with the zero-based position of the character at
 * fault, and no partial result is returned.
 */
#include "Tessaly/autotype/AutoTypeSequence.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

using Kind = AutoTypeSequenceError::Kind;
using Characters = std::vector<std::string>;

struct FieldName {
    std::string_view name;
    AutoTypeField::Kind field;
};
// Names here and in the tables below must be in upper case, because placeholders are uppercased
// before they are compared.
constexpr std::array<FieldName, 6> fieldNames{{
    {"USERNAME", AutoTypeField::Kind::username},
    {"PASSWORD", AutoTypeField::Kind::password},
    {"TITLE", AutoTypeField::Kind::title},
    {"URL", AutoTypeField::Kind::url},
    {"NOTES", AutoTypeField::Kind::notes},
    {"TOTP", AutoTypeField::Kind::totp},
}};

struct KeyName {
    std::string_view name;
    AutoTypeKey::Kind key;
};
// Several names may share one key, as BS, BKSP and BACKSPACE do. Function keys are not listed;
// keyNamed works them out.
constexpr std::array<KeyName, 19> keyNames{{
    {"TAB", AutoTypeKey::Kind::tab},           {"ENTER", AutoTypeKey::Kind::enter},
    {"SPACE", AutoTypeKey::Kind::space},       {"BS", AutoTypeKey::Kind::backspace},
    {"BKSP", AutoTypeKey::Kind::backspace},    {"BACKSPACE", AutoTypeKey::Kind::backspace},
    {"DEL", AutoTypeKey::Kind::deleteForward}, {"DELETE", AutoTypeKey::Kind::deleteForward},
    {"INS", AutoTypeKey::Kind::insert},        {"INSERT", AutoTypeKey::Kind::insert},
    {"ESC", AutoTypeKey::Kind::escape},        {"UP", AutoTypeKey::Kind::up},
    {"DOWN", AutoTypeKey::Kind::down},         {"LEFT", AutoTypeKey::Kind::left},
    {"RIGHT", AutoTypeKey::Kind::right},       {"HOME", AutoTypeKey::Kind::home},
    {"END", AutoTypeKey::Kind::end},           {"PGUP", AutoTypeKey::Kind::pageUp},
    {"PGDN", AutoTypeKey::Kind::pageDown},
}};

// Known only so that they can be refused with an error of their own instead of being called
// unknown.
constexpr std::array<std::string_view, 10> unsupportedNames{
    "PICKCHARS", "T-CONV", "T-REPLACE-RX", "APPACTIVATE", "BEEP", "VKEY", "VKEY-NX", "VKEY-EX", "C", "MODE"};

// Characters that braces turn into literals, so "{+}" types a plus sign instead of holding Shift.
constexpr std::string_view escapableCharacters = "+^%~#()[]{}";

// Compares the whole character, so a plus sign with a combining mark on it is ordinary text, not a
// modifier.
std::optional<AutoTypeModifiers> modifierFor(const std::string& c) {
    if (c == "+") return AutoTypeModifiers::shift();
    if (c == "^") return AutoTypeModifiers::control();
    if (c == "%") return AutoTypeModifiers::option();
    if (c == "#") return AutoTypeModifiers::command();
    return std::nullopt;
}

bool isEscapable(const std::string& c) {
    return c.size() == 1 && escapableCharacters.find(c[0]) != std::string_view::npos;
}

std::optional<AutoTypeKey> keyNamed(std::string_view name) {
    for (const auto& entry : keyNames) {
        if (entry.name == name) return AutoTypeKey::named(entry.key);
    }
    // Accepts F1 to F16 without leading zeros: "F12" gives 12, while "F01", "F0" and "F17" give
    // nothing.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        int number = 0;
        auto digits = name.substr(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The end pointer must reach the last digit, or "F1A" would pass as F1.
        if (ec == std::errc{} && end == digits.data() + digits.size() && digits[0] != '0' && number >= 1 &&
            number <= 16) {
            return AutoTypeKey::function(number);
        }
    }
    return std::nullopt;
}

// Joins the half-open range from..to, and a range past the end is cut short.
std::string join(const Characters& characters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < characters.size(); ++i) text += characters[i];
    return text;
}

// Spaces and tabs: white space that is not a line break.
bool isBlank(char32_t c) {
    return unicode::isWhitespace(c) && !(c >= 0x0A && c <= 0x0D) && c != 0x85 && c != 0x2028 && c != 0x2029;
}

// Returns a value from 0 to limit, and throws invalidValue for anything else. Blanks around the
// number are dropped, so " 250 " reads as 250. The content and position serve only the error.
std::int64_t parseNumber(std::string_view text, std::int64_t limit, const std::string& content,
                         std::int64_t position) {
    auto fail = [&] { return AutoTypeSequenceError(Kind::invalidValue, content, position); };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        auto [c, next] = unicode::scalarAt(text, begin);
        if (!isBlank(c)) break;
        begin = next;
    }
    while (end > begin) {
        char32_t c = unicode::scalarBefore(text, end);
        if (!isBlank(c)) break;
        // Steps back over UTF-8 continuation bytes to the lead byte, so that a blank of several
        // bytes is removed whole.
        std::size_t back = end - 1;
        while (back > begin && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        end = back;
    }
    auto number = text.substr(begin, end - begin);
    if (number.empty()) throw fail();
    for (unsigned char byte : number) {
        if (byte >= 0x80) throw fail();
    }
    std::string_view digits = number;
    bool negative = false;
    // One sign is allowed: "+5" gives 5 and "-0" gives 0, while "-5" is refused by the range test
    // below.
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) throw fail();
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // std::from_chars takes a minus sign itself, so without the test for a second sign "--5" would
    // be read as -5, negated and accepted as 5. An overflowing number is caught through ec.
    if (ec != std::errc{} || ptr != digits.data() + digits.size() || digits[0] == '+' || digits[0] == '-') {
        throw fail();
    }
    if (negative) value = -value;
    if (value < 0 || value > limit) throw fail();
    return value;
}

// A placeholder is a key pressed some number of times, or a list of tokens.
struct Placeholder {
    // When set, count applies and tokens stays empty; parse tests this member to tell the two
    // forms apart.
    std::optional<AutoTypeKey> key;
    std::int64_t count = 0;
    std::vector<AutoTypeToken> tokens;
};

// Tries the forms in a fixed order: custom field, key delay, standard field, pause, key, then the
// two errors. Matching uses the uppercased text, while the original content is kept for custom
// field names and messages.
Placeholder interpretPlaceholder(const std::string& content, std::int64_t position) {
    std::string upper = unicode::uppercased(content);
    Characters contentCharacters = autoTypeCharacters(content);

    // Needs at least one character after the colon; "{S:}" falls through and ends as an unknown
    // placeholder.
    if (upper.starts_with("S:") && contentCharacters.size() > 2) {
        // Joined from the original characters, so the field name keeps its case for the exact
        // lookup that comes first later.
        return {std::nullopt, 0, {AutoTypeToken::field(AutoTypeField::custom(join(contentCharacters, 2, contentCharacters.size())))}};
    }
    if (upper.starts_with("DELAY=")) {
        return {std::nullopt, 0, {AutoTypeToken::setKeyDelay(parseNumber(std::string_view(upper).substr(6), 500, content, position))}};
    }

    // The name, then everything after the first separating space.
    std::string_view rest = upper;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view name = rest;
    std::optional<std::string_view> argument;
    if (auto space = rest.find(' '); space != std::string_view::npos) {
        name = rest.substr(0, space);
        // A trailing space alone is no argument, so "{TAB }" is the same as "{TAB}".
        if (space + 1 < rest.size()) argument = rest.substr(space + 1);
    }

    // Fields take no argument: "{USERNAME 2}" matches nothing further down and is reported as
    // unknown.
    if (!argument) {
        for (const auto& entry : fieldNames) {
            if (entry.name == name) return {std::nullopt, 0, {AutoTypeToken::field(AutoTypeField::standard(entry.field))}};
        }
        if (name == "CLEARFIELD") return {std::nullopt, 0, AutoTypeSequence::clearFieldTokens()};
    }
    if (name == "DELAY" && argument) {
        return {std::nullopt, 0, {AutoTypeToken::delay(parseNumber(*argument, 10000, content, position))}};
    }
    if (auto key = keyNamed(name)) {
        // "{TAB 3}" gives a count of 3 and a bare "{TAB}" gives 1. Zero is valid and presses
        // nothing.
        std::int64_t count = argument ? parseNumber(*argument, 100, content, position) : 1;
        return {key, count, {}};
    }

    // Cuts at the first space, colon or equals sign, so "T-CONV:/x/" is recognised by its head
    // "T-CONV". Without a separator the whole content is the head.
    auto headEnd = upper.find_first_of(" :=");
    std::string_view head = std::string_view(upper).substr(0, headEnd);
    for (auto unsupported : unsupportedNames) {
        if (head == unsupported) throw AutoTypeSequenceError(Kind::unsupportedPlaceholder, content, position);
    }
    throw AutoTypeSequenceError(Kind::unknownPlaceholder, content, position);
}

}  // namespace

// Splits text into graphemes, the unit in which parse counts positions. Plain ASCII takes a
// shorter path with the same result: "a\r\nb" gives three characters, the middle one being the
// line break pair.
std::vector<std::string> autoTypeCharacters(std::string_view text) {
    std::vector<std::string> characters;
    bool ascii = true;
    for (unsigned char byte : text) ascii = ascii && byte < 0x80;
    if (ascii) {
        // Every ASCII byte is a character of its own, except a carriage return with its line feed.
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::size_t length = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            characters.emplace_back(text.substr(i, length));
            // The loop adds one itself, so only the second byte of a pair is skipped here.
            i += length - 1;
        }
        return characters;
    }
    std::size_t start = 0;
    for (std::size_t end : unicode::graphemeEnds(text, text.size())) {
        if (end <= start || end > text.size()) continue;
        characters.emplace_back(text.substr(start, end - start));
        start = end;
    }
    // Keeps whatever follows the last boundary, so no input is lost.
    if (start < text.size()) characters.emplace_back(text.substr(start));
    return characters;
}

// The base class is initialised before name_, so messageFor reads name before it is moved away.
AutoTypeSequenceError::AutoTypeSequenceError(Kind kind, std::string name, std::int64_t position)
    : TypedError(kind, messageFor(kind, name, position)), name_(std::move(name)), position_(position) {}

std::string AutoTypeSequenceError::messageFor(Kind kind, std::string_view name, std::int64_t position) {
    // Positions are stored from zero but shown from one.
    std::string n = std::to_string(position + 1);
    std::string quoted = "\u201C{" + std::string(name) + "}\u201D";
    switch (kind) {
        case Kind::unknownPlaceholder:
            return "Unknown placeholder " + quoted + " at position " + n + ".";
        case Kind::unsupportedPlaceholder:
            return "Calvento doesn't support " + quoted + " at position " + n + ".";
        case Kind::invalidValue:
            return "The number in " + quoted + " at position " + n + " is invalid or too large.";
        case Kind::unmatchedOpeningBrace:
            return "Unmatched \u201C{\u201D at position " + n + ".";
        case Kind::unmatchedClosingBrace:
            return "Unmatched \u201C}\u201D at position " + n + ".";
        case Kind::danglingModifier:
            return "The modifier at position " + n + " must be followed by a key or character.";
    }
    return {};
}

// Built once and shared by reference. interpretPlaceholder copies the list into its result, so
// parse can move tokens out of that copy without emptying this one.
const std::vector<AutoTypeToken>& AutoTypeSequence::clearFieldTokens() {
    static const std::vector<AutoTypeToken> tokens{
        // Select all is Control+A on Linux desktops.
        AutoTypeToken::key(AutoTypeKey::characterKey("a"), AutoTypeModifiers::control()),
        AutoTypeToken::key(AutoTypeKey::named(AutoTypeKey::Kind::backspace)),
    };
    return tokens;
}

AutoTypeSequence AutoTypeSequence::parse(std::string_view sequence) {
    const Characters characters = autoTypeCharacters(sequence);
    const auto count = static_cast<std::int64_t>(characters.size());
    std::vector<AutoTypeToken> tokens;
    std::string pending;
    // Modifiers waiting for a key. runStart is set and reset along with them and remembers where
    // the first one stood, for the error message.
    AutoTypeModifiers held;
    std::optional<std::int64_t> runStart;

    // Must run before any other token is added, or text typed earlier would land after it. Empty
    // text adds no token.
    auto flush = [&] {
        if (pending.empty()) return;
        tokens.push_back(AutoTypeToken::text(std::move(pending)));
        pending.clear();
    };
    // Without modifiers a character joins the pending text; with them it becomes a key press of
    // its own. "a+bc" gives text "a", Shift with "b", then text "c".
    auto pressCharacter = [&](const std::string& c) {
        if (held.isEmpty()) {
            pending += c;
            return;
        }
        flush();
        tokens.push_back(AutoTypeToken::key(AutoTypeKey::characterKey(c), held));
        held = {};
        runStart.reset();
    };

    std::int64_t t = 0;
    while (t < count) {
        const std::string& c = characters[static_cast<std::size_t>(t)];
        if (auto modifier = modifierFor(c)) {
            held |= *modifier;
            if (!runStart) runStart = t;
            ++t;
            continue;
        }
        // A tilde is Enter and takes held modifiers, so "^~" is Control with Enter.
        if (c == "~") {
            flush();
            tokens.push_back(AutoTypeToken::key(AutoTypeKey::named(AutoTypeKey::Kind::enter), held));
            held = {};
            runStart.reset();
            ++t;
            continue;
        }
        if (c == "}") throw AutoTypeSequenceError(Kind::unmatchedClosingBrace, {}, t);
        if (c != "{") {
            pressCharacter(c);
            ++t;
            continue;
        }

        std::string content;
        std::int64_t next = 0;
        // Handles "{}}", the escaped closing brace. The search below would stop at the first "}"
        // and see empty content followed by a stray brace.
        if (t + 2 < count && characters[static_cast<std::size_t>(t + 1)] == "}" &&
            characters[static_cast<std::size_t>(t + 2)] == "}") {
            content = "}";
            next = t + 3;
        } else {
            std::int64_t close = t + 1;
            while (close < count && characters[static_cast<std::size_t>(close)] != "}") ++close;
            // Reported at the opening brace, since the search has run to the end of the sequence
            // by then.
            if (close >= count) throw AutoTypeSequenceError(Kind::unmatchedOpeningBrace, {}, t);
            content = join(characters, static_cast<std::size_t>(t + 1), static_cast<std::size_t>(close));
            next = close + 1;
        }

        if (isEscapable(content)) {
            // An escaped character can still be modified: "^{+}" is Control with a plus sign.
            pressCharacter(content);
        } else {
            Placeholder placeholder = interpretPlaceholder(content, t);
            if (placeholder.key) {
                flush();
                for (std::int64_t i = 0; i < placeholder.count; ++i) {
                    // Held modifiers apply to each repeat, so "+{TAB 2}" is Shift with Tab twice.
                    tokens.push_back(AutoTypeToken::key(*placeholder.key, held));
                }
                held = {};
                runStart.reset();
            } else {
                // Fields, delays and CLEARFIELD cannot take modifiers, so "+{USERNAME}" fails at
                // the plus sign.
                if (runStart) throw AutoTypeSequenceError(Kind::danglingModifier, {}, *runStart);
                flush();
                for (auto& token : placeholder.tokens) tokens.push_back(std::move(token));
            }
        }
        t = next;
    }
    // Modifiers left at the end have nothing to act on: "abc+" fails at index 3, shown as position
    // 4.
    if (runStart) throw AutoTypeSequenceError(Kind::danglingModifier, {}, *runStart);
    flush();
    return AutoTypeSequence{std::move(tokens)};
}

}  // namespace tessaly
