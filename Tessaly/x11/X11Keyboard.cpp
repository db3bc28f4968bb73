/*
 * Reads the keymap of the X server's core keyboard through xkbcommon and answers questions about
 * it: which key gives a symbol, which mask a modifier key sets, which text each key types.
 * refresh() replaces the keymap, the effective group and the cached masks together, and the
 * lookups work on that snapshot until the next call. The helpers take keymap and group as
 * arguments, so layoutOf() also works on a keymap that belongs to no X11Keyboard. spareKeycodes()
 * alone asks the server directly, through the core mapping.
 */
#include "Tessaly/x11/X11Keyboard.hpp"

#include <cstdlib>
#include <memory>

#include <xkbcommon/xkbcommon-x11.h>

namespace tessaly {

namespace {

using StatePtr = std::unique_ptr<xkb_state, decltype(&xkb_state_unref)>;

// A key that gives the symbol at level 0 wins at once, even over a lower code that has it at a
// higher level; otherwise the first code found at another level is returned. On a US layout "!"
// exists only on the shifted 1 key, so that key's code comes back and the caller has to know that
// Shift is needed.
std::optional<xcb_keycode_t> keycodeIn(xkb_keymap* keymap, xkb_layout_index_t group, xkb_keysym_t keysym) {
    std::optional<xcb_keycode_t> anyLevel;
    xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    // Core key codes are 8 bits wide, while xkbcommon allows larger ones that the casts below
    // would cut.
    xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    for (xkb_keycode_t code = min; code <= max; ++code) {
        xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, code);
        if (layouts == 0) continue;
        // Keys such as Return often have fewer layouts than the keymap has groups; their first one
        // is used then.
        xkb_layout_index_t layout = group < layouts ? group : 0;
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            int count = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
            if (count == 1 && syms[0] == keysym) {
                if (level == 0) return static_cast<xcb_keycode_t>(code);
                if (!anyLevel) anyLevel = static_cast<xcb_keycode_t>(code);
            }
        }
    }
    return anyLevel;
}

// The real modifiers a key with this keysym sets when pressed.
std::uint8_t modifierMaskIn(xkb_keymap* keymap, xkb_layout_index_t group, xkb_keysym_t modifierKeysym) {
    auto code = keycodeIn(keymap, group, modifierKeysym);
    if (!code) return 0;
    // Presses the key in a scratch state and reads which modifiers result, because the mapping of
    // keys to modifiers differs between keymaps. Shift shows up as depressed and Caps Lock or Num
    // Lock as locked, so both are read. The low eight bits are the real modifiers. A result of 0
    // means that no key has the symbol or that it sets none of them.
    StatePtr state(xkb_state_new(keymap), &xkb_state_unref);
    xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
    xkb_state_update_key(state.get(), *code, XKB_KEY_DOWN);
    auto mods = xkb_state_serialize_mods(state.get(),
                                         static_cast<xkb_state_component>(XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LOCKED));
    return static_cast<std::uint8_t>(mods & 0xFF);
}

}  // namespace

std::optional<xkb_keysym_t> keysymForScalar(char32_t scalar) {
    // Leaves out the control ranges below 0x20 and from 0x7F to 0x9F, and values above the last
    // Unicode code point.
    if (scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0) || scalar > 0x10FFFF) return std::nullopt;
    xkb_keysym_t keysym = xkb_utf32_to_keysym(scalar);
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    return keysym;
}

X11Keyboard::X11Keyboard(X11Connection& connection) : connection_(connection) {
    // The extension has to be negotiated on this connection before the other xkb_x11 calls can use
    // it.
    if (!xkb_x11_setup_xkb_extension(connection_.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        throw X11Error(X11ErrorCode::missingExtension, "The X display has no keyboard extension.");
    }
    deviceID_ = xkb_x11_get_core_keyboard_device_id(connection_.get());
    // The keymap comes complete from the server, so the context needs neither include paths nor
    // names from the environment.
    context_ = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (deviceID_ < 0 || !context_) throw X11Error(X11ErrorCode::missingExtension, "The X display has no keyboard.");
    refresh();
}

X11Keyboard::~X11Keyboard() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

void X11Keyboard::refresh() {
    // The new keymap is fetched before the old one is released, so a failure throws with the
    // previous map, group and masks still in place.
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, connection_.get(), deviceID_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) throw X11Error(X11ErrorCode::requestFailed, "The keyboard map cannot be read.");
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    StatePtr state(xkb_x11_state_new_from_device(keymap_, connection_.get(), deviceID_), &xkb_state_unref);
    // Without a state the first group is assumed. This has to be set before the maskOf() calls,
    // which look keys up in group_.
    group_ = state ? xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
    shiftMask_ = maskOf(XKB_KEY_Shift_L);
    lockMask_ = maskOf(XKB_KEY_Caps_Lock);
    numLockMask_ = maskOf(XKB_KEY_Num_Lock);
    levelThreeMask_ = maskOf(XKB_KEY_ISO_Level3_Shift);
}

std::uint8_t X11Keyboard::maskOf(xkb_keysym_t modifierKeysym) const {
    return modifierMaskIn(keymap_, group_, modifierKeysym);
}

std::optional<xcb_keycode_t> X11Keyboard::keycodeFor(xkb_keysym_t keysym) const {
    return keycodeIn(keymap_, group_, keysym);
}

// The reply is a flat table with keysyms_per_keycode entries for each code, starting at the lowest
// code. With a minimum of 8 and 7 entries per code, code 10 owns the entries 14 to 20. A code is
// spare only if its whole row is empty. A failed request gives an empty list, which looks the same
// as a map without spare codes.
std::vector<xcb_keycode_t> X11Keyboard::spareKeycodes() const {
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    xcb_keycode_t min = setup->min_keycode;
    xcb_keycode_t max = setup->max_keycode;
    auto cookie = xcb_get_keyboard_mapping(connection_.get(), min, static_cast<std::uint8_t>(max - min + 1));
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(connection_.get(), cookie, nullptr), &std::free);
    std::vector<xcb_keycode_t> spare;
    if (!reply) return spare;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    int perCode = reply->keysyms_per_keycode;
    for (int code = min; code <= max; ++code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) {
            if (syms[(code - min) * perCode + i] != XCB_NO_SYMBOL) empty = false;
        }
        if (empty) spare.push_back(static_cast<xcb_keycode_t>(code));
    }
    return spare;
}

namespace {
// A key of the numeric keypad: one of its levels holds a KP_ symbol.
bool isKeypadKey(xkb_keymap* keymap, xkb_layout_index_t group, xkb_keycode_t code) {
    // Looks through all levels, because a keypad key holds for example KP_Home at one and KP_7 at
    // another, both inside the range tested below.
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, group);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        int count = xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &syms);
        for (int i = 0; i < count; ++i) {
            if (syms[i] >= XKB_KEY_KP_Space && syms[i] <= XKB_KEY_KP_Equal) return true;
        }
    }
    return false;
}
}  // namespace

AutoTypeKeyboardLayout X11Keyboard::layout() const {
    return layoutOf(keymap_, group_);
}

AutoTypeKeyboardLayout X11Keyboard::layoutOf(xkb_keymap* keymap, xkb_layout_index_t group) {
    std::uint8_t shiftMask = modifierMaskIn(keymap, group, XKB_KEY_Shift_L);
    std::uint8_t levelThreeMask = modifierMaskIn(keymap, group, XKB_KEY_ISO_Level3_Shift);
    StatePtr state(xkb_state_new(keymap), &xkb_state_unref);
    xkb_keycode_t min = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8);
    xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    // Both callbacks refer to locals of this function, so they are valid only while it runs. The
    // one state is shared by all the lookups; each sets the full modifier mask first, so nothing
    // carries over from the key asked before.
    return AutoTypeKeyboardLayout::build(
        static_cast<std::uint16_t>(min), static_cast<std::uint16_t>(max),
        [&](std::uint16_t code, AutoTypeModifiers modifiers) -> std::optional<std::string> {
            std::uint32_t mods = 0;
            if (modifiers.contains(AutoTypeModifiers::shift())) mods |= shiftMask;
            if (modifiers.contains(AutoTypeModifiers::levelThree())) {
                // Without such a modifier the lookup would return the plain character and pass it
                // off as a level-three one.
                if (!levelThreeMask) return std::nullopt;
                mods |= levelThreeMask;
            }
            xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, group);
            // Only one symbol per key and level; a dead key has no text.
            if (xkb_state_key_get_one_sym(state.get(), code) == XKB_KEY_NoSymbol) return std::nullopt;
            char buffer[64];
            int length = xkb_state_key_get_utf8(state.get(), code, buffer, sizeof buffer);
            // The returned length is what the text needs without its final NUL, so 64 or more
            // means that it was cut off in the buffer.
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
            return std::string(buffer, static_cast<std::size_t>(length));
        },
        [&](std::uint16_t code) { return isKeypadKey(keymap, group, code); });
}

}  // namespace tessaly
