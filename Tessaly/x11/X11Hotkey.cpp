#include "Tessaly/x11/X11Hotkey.hpp"

#include <cstdlib>

namespace tessaly {

X11Hotkey::X11Hotkey(const std::optional<std::string>& display) : connection_(display), keyboard_(connection_) {}

X11Hotkey::~X11Hotkey() {
    ungrab();
}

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
        if ((event->response_type & 0x7F) == XCB_KEY_RELEASE && keycode_) {
            auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (release->detail == *keycode_ && onRelease_) onRelease_();
        }
        std::free(event);
    }
}

}  // namespace tessaly
