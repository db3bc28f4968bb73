/*
 * Turns a stored key text into a keysym with modifiers, grabs that key on the root window and
 * calls the handler when it is released. setCombination() resolves the keysym to a key code
 * through the keyboard map and grabs it once per lock state; keycode_ and modifierMask_ remember
 * what is held so that ungrab() can undo exactly that. The handler runs only from processEvents(),
 * which the owner has to call when the descriptor becomes readable.
 */
#include "Tessaly/x11/X11Hotkey.hpp"

#include <cstdlib>

namespace tessaly {

// Cuts the text at each "+", except one that starts a part. "Ctrl++" gives "Ctrl" up to index 4,
// then starts at 5 on a "+", finds no other and takes the rest, "+", as the key. "Ctrl+" leaves
// one part and so gives none. Modifier names are matched with their exact case.
std::optional<X11Hotkey::Combination> X11Hotkey::Combination::parse(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        auto plus = text.find('+', start);
        // A "+" right after a separator (or at the end) is the key itself.
        if (plus == start) plus = text.find('+', start + 1);
        if (plus == std::string_view::npos) plus = text.size();
        parts.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    Combination combination;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "Shift") {
            combination.modifiers = combination.modifiers | AutoTypeModifiers::shift();
        } else if (parts[i] == "Ctrl") {
            combination.modifiers = combination.modifiers | AutoTypeModifiers::control();
        } else if (parts[i] == "Alt") {
            combination.modifiers = combination.modifiers | AutoTypeModifiers::option();
        } else if (parts[i] == "Meta") {
            combination.modifiers = combination.modifiers | AutoTypeModifiers::command();
        } else {
            return std::nullopt;
        }
    }
    std::string key(parts.back());
    if (key.size() == 1) {
        // One character: its own keysym, letters by their lower-case key.
        unsigned char c = static_cast<unsigned char>(key[0]);
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        // Printable ASCII characters have their own code as keysym. "A" (0x41) becomes "a" (0x61),
        // the symbol the key gives without Shift, so "Ctrl+A" does not imply Shift.
        combination.keysym = (c >= 'A' && c <= 'Z') ? xkb_keysym_t(c - 'A' + 'a') : xkb_keysym_t(c);
        return combination;
    }
    static const std::pair<std::string_view, xkb_keysym_t> aliases[] = {
        {"Esc", XKB_KEY_Escape}, {"Ins", XKB_KEY_Insert}, {"Del", XKB_KEY_Delete}, {"PgUp", XKB_KEY_Prior},
        {"PgDown", XKB_KEY_Next}, {"Backspace", XKB_KEY_BackSpace}, {"Enter", XKB_KEY_Return},
        {"Left", XKB_KEY_Left}, {"Right", XKB_KEY_Right}, {"Up", XKB_KEY_Up}, {"Down", XKB_KEY_Down},
        {"Space", XKB_KEY_space}, {"Print", XKB_KEY_Print}, {"Pause", XKB_KEY_Pause}};
    for (const auto& [name, keysym] : aliases) {
        if (key == name) {
            combination.keysym = keysym;
            return combination;
        }
    }
    combination.keysym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (combination.keysym == XKB_KEY_NoSymbol) return std::nullopt;
    return combination;
}

X11Hotkey::X11Hotkey(const std::optional<std::string>& display) : connection_(display), keyboard_(connection_) {}

X11Hotkey::~X11Hotkey() {
    ungrab();
}

// An X key grab matches one exact modifier state, so each combination of the locks needs its own
// grab. With Caps Lock at 2 and Num Lock at 16 the variants are 0, 2, 16 and 18; for Ctrl (4) that
// means grabs at 4, 6, 20 and 22. A map without a Num Lock modifier leaves two.
std::vector<std::uint16_t> X11Hotkey::lockVariants() const {
    std::uint16_t lock = keyboard_.lockMask() ? keyboard_.lockMask() : static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK);
    std::uint16_t numLock = keyboard_.numLockMask();
    std::vector<std::uint16_t> variants{0, lock};
    if (numLock) {
        variants.push_back(numLock);
        variants.push_back(static_cast<std::uint16_t>(lock | numLock));
    }
    return variants;
}

void X11Hotkey::ungrab() {
    if (!keycode_) return;
    for (auto variant : lockVariants()) {
        xcb_ungrab_key(connection_.get(), *keycode_, connection_.root(), static_cast<std::uint16_t>(modifierMask_ | variant));
    }
    xcb_flush(connection_.get());
    keycode_.reset();
}

X11Hotkey::RegisterResult X11Hotkey::setCombination(const std::optional<Combination>& combination) {
    // Has to come before refresh(): the lock masks may change with the new map, and ungrab() must
    // compute the same variants that were grabbed. The old combination is therefore gone even when
    // the new one is refused.
    ungrab();
    if (!combination) return RegisterResult::registered;
    keyboard_.refresh();
    auto code = keyboard_.keycodeFor(combination->keysym);
    if (!code) return RegisterResult::noSuchKey;
    std::uint16_t mask = 0;
    if (combination->modifiers.contains(AutoTypeModifiers::shift())) mask |= XCB_MOD_MASK_SHIFT;
    if (combination->modifiers.contains(AutoTypeModifiers::control())) mask |= XCB_MOD_MASK_CONTROL;
    if (combination->modifiers.contains(AutoTypeModifiers::option())) mask |= XCB_MOD_MASK_1;
    if (combination->modifiers.contains(AutoTypeModifiers::command())) mask |= XCB_MOD_MASK_4;

    std::vector<xcb_void_cookie_t> cookies;
    for (auto variant : lockVariants()) {
        cookies.push_back(xcb_grab_key_checked(connection_.get(), 1, connection_.root(),
                                               static_cast<std::uint16_t>(mask | variant), *code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool inUse = false;
    for (auto cookie : cookies) {
        try {
            connection_.check(cookie, "Grabbing the hotkey");
        } catch (const X11Error&) {
            inUse = true;
        }
    }
    // Stored even after a refusal, because some of the variants may have been granted; ungrab()
    // needs both values to release those.
    keycode_ = *code;
    modifierMask_ = mask;
    if (inUse) {
        ungrab();
        return RegisterResult::inUse;
    }
    return RegisterResult::registered;
}

void X11Hotkey::processEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        // The mask clears the top bit, which marks events sent by another client. The modifiers in
        // the event are not compared, since the user may let go of them before the key.
        if ((event->response_type & 0x7F) == XCB_KEY_RELEASE && keycode_) {
            auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (release->detail == *keycode_ && onRelease_) onRelease_();
        }
        std::free(event);
    }
}

}  // namespace tessaly
