#pragma once

// The core keyboard as xkbcommon reads it: the layout of its effective group for Auto-Type,
// key codes by keysym, the level-three modifier, and the key codes without symbols that
// can be lent to characters the layout lacks.

#include <cstdint>
#include <optional>
#include <vector>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include "Tessaly/autotype/AutoTypeKeyboard.hpp"
#include "Tessaly/x11/X11Connection.hpp"

namespace tessaly {

class X11Keyboard {
public:
    explicit X11Keyboard(X11Connection& connection);
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // Reads the keymap and the state again (the user may have switched layouts).
    void refresh();

    // Characters of the effective group at the levels none, Shift, level three and both.
    AutoTypeKeyboardLayout layout() const;
    static AutoTypeKeyboardLayout layoutOf(xkb_keymap* keymap, xkb_layout_index_t group);

    // The first key code (lowest) that gives the keysym without modifiers, else at any level,
    // in the effective group.
    std::optional<xcb_keycode_t> keycodeFor(xkb_keysym_t keysym) const;
    // Key codes to which the core map assigns no symbol.
    std::vector<xcb_keycode_t> spareKeycodes() const;

    std::int32_t deviceID() const noexcept { return deviceID_; }
    xkb_layout_index_t effectiveGroup() const noexcept { return group_; }
    // Modifier masks of the real modifiers.
    std::uint8_t shiftMask() const noexcept { return shiftMask_; }
    std::uint8_t lockMask() const noexcept { return lockMask_; }
    std::uint8_t numLockMask() const noexcept { return numLockMask_; }
    std::uint8_t levelThreeMask() const noexcept { return levelThreeMask_; }

private:
    std::uint8_t maskOf(xkb_keysym_t modifierKeysym) const;

    X11Connection& connection_;
    std::int32_t deviceID_ = -1;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_layout_index_t group_ = 0;
    std::uint8_t shiftMask_ = 0;
    std::uint8_t lockMask_ = 0;
    std::uint8_t numLockMask_ = 0;
    std::uint8_t levelThreeMask_ = 0;
};

// The keysym of one Unicode scalar; none for control characters.
std::optional<xkb_keysym_t> keysymForScalar(char32_t scalar);

}  // namespace tessaly
