#pragma once

// The Auto-Type sequence language: literal text, placeholders in braces for fields, keys,
// pauses and key-delay changes, and prefix characters that hold modifiers for one key.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// Bits shared by tokens, key events and the keyboard layout. `levelThree` is the X11
// level-three shift (AltGr): only the layout produces it, the language never does.
struct AutoTypeModifiers {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t shiftBit = 1;
    static constexpr std::int64_t controlBit = 2;
    static constexpr std::int64_t optionBit = 4;
    static constexpr std::int64_t commandBit = 8;
    static constexpr std::int64_t levelThreeBit = 16;

    static constexpr AutoTypeModifiers none() { return {}; }
    static constexpr AutoTypeModifiers shift() { return {shiftBit}; }
    static constexpr AutoTypeModifiers control() { return {controlBit}; }
    static constexpr AutoTypeModifiers option() { return {optionBit}; }
    static constexpr AutoTypeModifiers command() { return {commandBit}; }
    static constexpr AutoTypeModifiers levelThree() { return {levelThreeBit}; }

    constexpr bool contains(AutoTypeModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr AutoTypeModifiers operator|(AutoTypeModifiers other) const { return {rawValue | other.rawValue}; }
    constexpr AutoTypeModifiers& operator|=(AutoTypeModifiers other) {
        rawValue |= other.rawValue;
        return *this;
    }
    constexpr AutoTypeModifiers without(AutoTypeModifiers other) const { return {rawValue & ~other.rawValue}; }
    constexpr bool operator==(const AutoTypeModifiers&) const = default;
};

struct AutoTypeField {
    enum class Kind { custom, username, password, title, url, notes, totp };
    Kind kind = Kind::username;
    std::string customName;  // as written in the sequence, for `custom` only

    static AutoTypeField custom(std::string name) { return {Kind::custom, std::move(name)}; }
    static AutoTypeField standard(Kind kind) { return {kind, {}}; }
    bool operator==(const AutoTypeField&) const = default;
};

struct AutoTypeKey {
    enum class Kind {
        function, character, tab, enter, space, backspace, deleteForward, insert, escape,
        up, down, left, right, home, end, pageUp, pageDown
    };
    Kind kind = Kind::enter;
    int functionNumber = 0;   // `function` only
    std::string character;    // `character` only: one user-perceived character

    static AutoTypeKey named(Kind kind) { return {kind, 0, {}}; }
    static AutoTypeKey function(int number) { return {Kind::function, number, {}}; }
    static AutoTypeKey characterKey(std::string character) { return {Kind::character, 0, std::move(character)}; }
    bool operator==(const AutoTypeKey&) const = default;
};

struct AutoTypeToken {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Field {
        AutoTypeField field;
        bool operator==(const Field&) const = default;
    };
    struct Key {
        AutoTypeKey key;
        AutoTypeModifiers modifiers;
        bool operator==(const Key&) const = default;
    };
    struct Delay {
        std::int64_t milliseconds = 0;
        bool operator==(const Delay&) const = default;
    };
    struct SetKeyDelay {
        std::int64_t milliseconds = 0;
        bool operator==(const SetKeyDelay&) const = default;
    };

    std::variant<Text, Field, Key, Delay, SetKeyDelay> value;

    static AutoTypeToken text(std::string text) { return {Text{std::move(text)}}; }
    static AutoTypeToken field(AutoTypeField field) { return {Field{std::move(field)}}; }
    static AutoTypeToken key(AutoTypeKey key, AutoTypeModifiers modifiers = {}) { return {Key{std::move(key), modifiers}}; }
    static AutoTypeToken delay(std::int64_t ms) { return {Delay{ms}}; }
    static AutoTypeToken setKeyDelay(std::int64_t ms) { return {SetKeyDelay{ms}}; }

    template <class T>
    const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const AutoTypeToken&) const = default;
};

enum class AutoTypeSequenceErrorKind {
    unknownPlaceholder, unsupportedPlaceholder, invalidValue,
    unmatchedOpeningBrace, unmatchedClosingBrace, danglingModifier
};

// The first error of a sequence; what() is its message.
class AutoTypeSequenceError : public TypedError<AutoTypeSequenceErrorKind> {
public:
    using Kind = AutoTypeSequenceErrorKind;

    // `name` is the placeholder content as written (the first three kinds only);
    // `position` is a zero-based index of user-perceived characters.
    AutoTypeSequenceError(Kind kind, std::string name, std::int64_t position);

    Kind kind() const noexcept { return code(); }
    const std::string& name() const noexcept { return name_; }
    std::int64_t position() const noexcept { return position_; }
    std::string message() const { return what(); }

    bool operator==(const AutoTypeSequenceError& other) const {
        return kind() == other.kind() && name_ == other.name_ && position_ == other.position_;
    }

    static std::string messageFor(Kind kind, std::string_view name, std::int64_t position);

private:
    std::string name_;
    std::int64_t position_;
};

struct AutoTypeSequence {
    std::vector<AutoTypeToken> tokens;

    // Throws AutoTypeSequenceError at the first error; never yields a partial list.
    static AutoTypeSequence parse(std::string_view sequence);

    // Select all (Control+A), then Backspace.
    static const std::vector<AutoTypeToken>& clearFieldTokens();

    bool operator==(const AutoTypeSequence&) const = default;
};

// The text split into user-perceived characters (extended grapheme clusters).
std::vector<std::string> autoTypeCharacters(std::string_view text);

}  // namespace tessaly
