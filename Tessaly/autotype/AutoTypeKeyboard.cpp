/*
 * Builds the table from characters to keys and turns one keystroke into an ordered run of key
 * events. The table comes from asking a translation callback about each key code under each
 * modifier combination, and control characters are kept out of it; keys such as Tab and Enter have
 * fixed codes instead. postKeystroke records the modifiers it presses in a list that
 * releaseModifiers then walks backwards, whether or not posting succeeded.
 */
#include "Tessaly/autotype/AutoTypeKeyboard.hpp"

#include <unicode/uchar.h>

#include "Tessaly/autotype/AutoTypeFailure.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

AutoTypeKeyboardLayout AutoTypeKeyboardLayout::build(std::uint16_t firstKeyCode, std::uint16_t lastKeyCode,
                                                     const Translate& translate,
                                                     const std::function<bool(std::uint16_t keyCode)>& isKeypad) {
    AutoTypeKeyboardLayout layout;
    // try_emplace keeps the first key found, so the nesting of the loops is the order of
    // preference: a keypad key loses even to a main key that needs Shift with level three. Without
    // isKeypad the first pass takes every key and the second none.
    for (bool keypad : {false, true}) {
        for (auto modifiers : combinations) {
            // The counter is wider than a key code, since a 16-bit one would wrap and never end
            // the loop when lastKeyCode is 65535.
            for (std::uint32_t code = firstKeyCode; code <= lastKeyCode; ++code) {
                auto keyCode = static_cast<std::uint16_t>(code);
                if ((isKeypad && isKeypad(keyCode)) != keypad) continue;
                auto text = translate(keyCode, modifiers);
                if (!text || text->empty() || containsControlCharacter(*text)) continue;
                if (autoTypeCharacters(*text).size() != 1) continue;
                layout.keys.try_emplace(*text, Key{keyCode, modifiers});
            }
        }
    }
    return layout;
}

bool containsControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto [c, next] = unicode::scalarAt(text, i);
        if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) return true;
        i = next;
    }
    return false;
}

std::optional<std::uint16_t> AutoTypeKeyCodes::named(AutoTypeKey::Kind kind) {
    using K = AutoTypeKey::Kind;
    switch (kind) {
        case K::tab: return 48;
        case K::enter: return 36;
        case K::space: return 49;
        case K::backspace: return 51;
        case K::deleteForward: return 117;
        case K::insert: return 114;
        case K::escape: return 53;
        case K::up: return 126;
        case K::down: return 125;
        case K::left: return 123;
        case K::right: return 124;
        case K::home: return 115;
        case K::end: return 119;
        case K::pageUp: return 116;
        case K::pageDown: return 121;
        case K::function:
        case K::character: return std::nullopt;
    }
    return std::nullopt;
}

bool releaseModifiers(const HeldModifiers& held, AutoTypeModifiers& flags, AutoTypeEventPosting& poster) {
    bool allReleased = true;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The flag goes before the event is posted, so a release reports only what is still down:
        // with Shift and command held, command goes up with Shift flagged, then Shift with
        // nothing.
        flags = flags.without(it->first);
        try {
            poster.post(AutoTypeKeyEvent{it->second, false, flags, true, std::nullopt, false});
        } catch (...) {
            allReleased = false;
        }
    }
    return allReleased;
}

void postKeystroke(AutoTypeEventPosting& poster, std::uint16_t keyCode, bool fromLayout, AutoTypeModifiers wanted,
                   const std::optional<std::string>& text) {
    HeldModifiers held;
    AutoTypeModifiers flags;
    bool failed = false;
    try {
        for (const auto& [modifier, code] : AutoTypeKeyCodes::modifiers) {
            if (!wanted.contains(modifier)) continue;
            flags |= modifier;
            // Recorded before posting, so a press that throws still gets its release.
            held.emplace_back(modifier, code);
            poster.post(AutoTypeKeyEvent{code, true, flags, true, std::nullopt, false});
        }
        poster.post(AutoTypeKeyEvent{keyCode, true, flags, false, text, fromLayout});
        poster.post(AutoTypeKeyEvent{keyCode, false, flags, false, text, fromLayout});
    } catch (...) {
        failed = true;
    }
    releaseModifiers(held, flags, poster);
    if (failed) throw AutoTypeFailure::postingFailed();
}

}  // namespace tessaly
