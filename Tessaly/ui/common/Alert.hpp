#pragma once

// An alert as data: a model decides what it says and what each button does; the view
// layer only shows it (presentAlert in Tessaly/app/foundation/Dialogs.hpp).

#include <functional>
#include <string>
#include <vector>

namespace tessaly::ui {

struct AlertButton {
    enum class Role { normal, cancel, destructive };

    std::string title;
    Role role = Role::normal;
    // Return presses it. At most one button of an alert is the default; without one,
    // Return presses nothing but the cancel button (never a destructive one).
    bool isDefault = false;
    std::function<void()> action;
};

struct Alert {
    // What the alert tells: a done success is news, not a warning.
    enum class Kind { warning, information, question };

    // Names the alert for tests and accessibility; a presenter shows one id at a time.
    std::string id;
    std::string title;
    std::string message;
    std::vector<AlertButton> buttons;
    // Runs once the alert closed, after the chosen button's action (also when it was
    // closed without a button).
    std::function<void()> onClose;
    Kind kind = Kind::warning;
};

}  // namespace tessaly::ui
