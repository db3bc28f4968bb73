#pragma once

// A global key combination grabbed on the root window for every Num Lock and Caps Lock
// state, firing when its key is released (whatever is held by then).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "Tessaly/autotype/AutoTypeSequence.hpp"
#include "Tessaly/x11/X11Connection.hpp"
#include "Tessaly/x11/X11Keyboard.hpp"

namespace tessaly {

class X11Hotkey {
public:
    struct Combination {
        xkb_keysym_t keysym = XKB_KEY_NoSymbol;
        // Shift, Control, Alt (option) and Super (command).
        AutoTypeModifiers modifiers;
        bool operator==(const Combination&) const = default;

        // The stored text of a recorded combination: modifiers "Shift", "Ctrl", "Alt" and
        // "Meta" (Super) joined by "+", then the key by its keysym name ("Ctrl+Alt+A",
        // "Meta+F5", "Ctrl++"). None for an empty text, a key alone, or an unknown key.
        static std::optional<Combination> parse(std::string_view text);
    };
    enum class RegisterResult { registered, inUse, noSuchKey };

    explicit X11Hotkey(const std::optional<std::string>& display = std::nullopt);
    ~X11Hotkey();

    // Replaces the combination held before. inUse when another program holds it.
    RegisterResult setCombination(const std::optional<Combination>& combination);
    void setHandler(std::function<void()> onRelease) { onRelease_ = std::move(onRelease); }

    void processEvents();
    int fileDescriptor() const { return connection_.fileDescriptor(); }
    X11Connection& connection() noexcept { return connection_; }

private:
    void ungrab();
    std::vector<std::uint16_t> lockVariants() const;

    X11Connection connection_;
    X11Keyboard keyboard_;
    std::optional<xcb_keycode_t> keycode_;
    std::uint16_t modifierMask_ = 0;
    std::function<void()> onRelease_;
};

}  // namespace tessaly
