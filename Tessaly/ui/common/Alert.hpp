#pragma once

// An alert as data: a model decides what it says and what each button does; the view
// layer only shows it (presentAlert in Tessaly/ui/foundation/Dialogs.hpp).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
    // The button's accessibility identifier; empty for none.
    std::string identifier = {};
};

// A button whose action reaches the model only while it exists.
template <class Model>
AlertButton modelButton(std::string_view title, AlertButton::Role role, std::string_view identifier,
                        const std::shared_ptr<Model>& model, void (Model::*action)()) {
    std::weak_ptr<Model> weak = model;
    AlertButton button;
    button.title = std::string(title);
    button.role = role;
    button.identifier = std::string(identifier);
    button.action = [weak, action] {
        if (auto self = weak.lock()) (self.get()->*action)();
    };
    return button;
}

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
