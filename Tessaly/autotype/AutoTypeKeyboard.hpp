#pragma once

// The keyboard side of Auto-Type: the layout (which key and modifiers produce each
// character), key events, and how one keystroke becomes events around its modifiers.
// Key codes of named keys, F-keys and modifiers are the system's own; the X11 poster
// translates them. Codes taken from the layout are the display's key codes and travel
// marked as such, because the two ranges overlap.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tessaly/autotype/AutoTypeSequence.hpp"

namespace tessaly {

struct AutoTypeKeyboardLayout {
    struct Key {
        std::uint16_t keyCode = 0;
        AutoTypeModifiers modifiers;
        bool operator==(const Key&) const = default;
    };

    // One character to the first key (lowest combination, then lowest key code) producing it.
    std::map<std::string, Key, std::less<>> keys;

    // Modifier states tried, in order: none, Shift, level three, Shift with level three.
    static constexpr std::array<AutoTypeModifiers, 4> combinations{
        AutoTypeModifiers::none(), AutoTypeModifiers::shift(), AutoTypeModifiers::levelThree(),
        AutoTypeModifiers::shift() | AutoTypeModifiers::levelThree()};

    // What one key types with the modifiers held; none for a dead key or no symbol.
    using Translate = std::function<std::optional<std::string>(std::uint16_t keyCode, AutoTypeModifiers modifiers)>;

    // Keeps a translation only when it is exactly one character without a control character.
    // Keys of the numeric keypad produce a character only where no other key does: a terminal
    // in application-keypad mode reads them as escape sequences.
    static AutoTypeKeyboardLayout build(std::uint16_t firstKeyCode, std::uint16_t lastKeyCode, const Translate& translate,
                                        const std::function<bool(std::uint16_t keyCode)>& isKeypad = {});

    const Key* find(std::string_view character) const {
        auto it = keys.find(character);
        return it == keys.end() ? nullptr : &it->second;
    }
    bool operator==(const AutoTypeKeyboardLayout&) const = default;
};

// Whether any scalar of the text is a control character (general category Cc).
bool containsControlCharacter(std::string_view text);

struct AutoTypeKeyEvent {
    std::uint16_t keyCode = 0;
    bool keyDown = true;
    AutoTypeModifiers flags;
    bool isModifier = false;
    std::optional<std::string> text;
    // The key code is the display's own (taken from the layout), not one of ours.
    bool fromLayout = false;

    bool operator==(const AutoTypeKeyEvent&) const = default;
};

namespace AutoTypeKeyCodes {
// In press order. Level three comes last: it is pressed only for layout characters.
inline constexpr std::array<std::pair<AutoTypeModifiers, std::uint16_t>, 5> modifiers{{
    {AutoTypeModifiers::control(), 59},
    {AutoTypeModifiers::option(), 58},
    {AutoTypeModifiers::shift(), 56},
    {AutoTypeModifiers::command(), 55},
    {AutoTypeModifiers::levelThree(), 61},
}};
inline constexpr std::array<std::uint16_t, 16> function{122, 120, 99, 118, 96, 97, 98, 100,
                                                        101, 109, 103, 111, 105, 107, 113, 106};
// None for `function` and `character`.
std::optional<std::uint16_t> named(AutoTypeKey::Kind kind);
}  // namespace AutoTypeKeyCodes

// Posts key events. Hygiene hooks let a platform poster make the keyboard state sane for a
// run and restore it on every way out.
class AutoTypeEventPosting {
public:
    virtual ~AutoTypeEventPosting() = default;
    // Throws when the event cannot be posted.
    virtual void post(const AutoTypeKeyEvent& event) = 0;
    // Whether a character the layout lacks can still be typed (as its text).
    virtual bool canTypeUnmapped(std::string_view character) const { return !character.empty(); }
    // How long to wait before typing a character the layout lacks; the run waits on its
    // timer instead of the poster blocking.
    virtual std::int64_t millisecondsBeforeUnmapped(std::string_view) const { return 0; }
    // Whether a modifier key is held down by the user now.
    virtual bool modifiersHeld() { return false; }
    // Before the first key; throws when the keyboard cannot be made ready.
    virtual void beginRun() {}
    // After the last key, on every way out; releases whatever is still down.
    virtual void endRun() noexcept {}
};

// A poster whose posting is one closure (the platform's, or a recorder in tests).
class AutoTypeEventPoster final : public AutoTypeEventPosting {
public:
    using Send = std::function<void(const AutoTypeKeyEvent&)>;
    explicit AutoTypeEventPoster(Send send) : send(std::move(send)) {}
    void post(const AutoTypeKeyEvent& event) override { send(event); }
    Send send;
};

using HeldModifiers = std::vector<std::pair<AutoTypeModifiers, std::uint16_t>>;

// Releases the held modifier keys, last pressed first. Every key gets its release even when
// one fails; returns false when any failed.
bool releaseModifiers(const HeldModifiers& held, AutoTypeModifiers& flags, AutoTypeEventPosting& poster);

// One keystroke: modifiers down in order, the key down and up, modifiers up in reverse.
// A failed post ends the keystroke, releases what was pressed and throws
// AutoTypeFailure::postingFailed.
void postKeystroke(AutoTypeEventPosting& poster, std::uint16_t keyCode, bool fromLayout, AutoTypeModifiers wanted,
                   const std::optional<std::string>& text);

}  // namespace tessaly
