#include <gtest/gtest.h>

#include <memory>

#include <xkbcommon/xkbcommon.h>

#include "Tessaly/x11/X11Hotkey.hpp"
#include "Tessaly/x11/X11Keyboard.hpp"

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

namespace tessaly {
namespace {

// A terminal in application-keypad mode reads the keypad's keys as escape sequences: "+"
// and "*" come from the main row (with Shift) while it has them.
TEST(X11KeyboardLayout, MainRowKeysWinOverTheKeypad) {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                        &xkb_context_unref);
    ASSERT_TRUE(context);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    ASSERT_TRUE(keymap) << "xkeyboard-config is missing";
    auto layout = X11Keyboard::layoutOf(keymap.get(), 0);
    using Key = AutoTypeKeyboardLayout::Key;
    using M = AutoTypeModifiers;
    struct Row {
        const char* character;
        Key key;
    };
    // evdev key codes: 21 "=" and "+", 17 "8" and "*", 20 "-", 61 "/", 10 "1".
    for (const auto& row : {Row{"+", Key{21, M::shift()}}, Row{"*", Key{17, M::shift()}}, Row{"-", Key{20, M::none()}},
                            Row{"/", Key{61, M::none()}}, Row{"1", Key{10, M::none()}}}) {
        const Key* found = layout.find(row.character);
        ASSERT_TRUE(found) << row.character;
        EXPECT_EQ(*found, row.key) << row.character;
    }
}

}  // namespace
}  // namespace tessaly
