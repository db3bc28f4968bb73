#include <gtest/gtest.h>

#include "Tessaly/x11/X11Hotkey.hpp"

namespace tessaly {
namespace {

// The recorder stores Qt's portable text; the grab needs a keysym and modifiers.
TEST(X11HotkeyCombination, ParsesTheStoredText) {
    using M = AutoTypeModifiers;
    struct Case {
        const char* text;
        std::optional<X11Hotkey::Combination> expected;
    };
    const std::vector<Case> cases{
        {"Ctrl+Alt+A", X11Hotkey::Combination{XKB_KEY_a, M::control() | M::option()}},
        {"Meta+F5", X11Hotkey::Combination{XKB_KEY_F5, M::command()}},
        {"Shift+Ctrl+Space", X11Hotkey::Combination{XKB_KEY_space, M::shift() | M::control()}},
        {"Ctrl++", X11Hotkey::Combination{XKB_KEY_plus, M::control()}},
        {"Alt+PgDown", X11Hotkey::Combination{XKB_KEY_Next, M::option()}},
        {"Ctrl+Alt+7", X11Hotkey::Combination{XKB_KEY_7, M::control() | M::option()}},
        {"", std::nullopt},
        {"A", std::nullopt},       // a key alone would be taken from every program
        {"F5", std::nullopt},
        {"Hyper+A", std::nullopt},  // unknown modifier
        {"Ctrl+NoSuchKey", std::nullopt},
        {"Ctrl+\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(X11Hotkey::Combination::parse(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tessaly
