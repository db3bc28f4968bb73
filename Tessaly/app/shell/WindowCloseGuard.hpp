#pragma once

// Keeps the last window open while the open session holds unsaved edits: the close is
// refused, the session decides (its own pending lock, or the user's save / discard /
// cancel), and the window closes once the session has locked. Qt-free; the window asks it
// from its close event.

#include <functional>
#include <memory>
#include <string_view>

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

class WindowCloseGuard {
public:
    enum class Choice { save, discard, cancel };
    // The session's answer to a close.
    enum class Decision { allow, deferred, ask };

    struct Prompt {
        std::string_view message;
        std::string_view informativeText;
        bool offersSave = false;  // buttons: "Save", "Cancel", "Don’t Save"; else "Cancel", "Don’t Save"
    };
    static constexpr std::string_view saveMessage = "Save your changes before closing?";
    static constexpr std::string_view discardMessage = "Discard changes?";
    static constexpr std::string_view informativeText =
        "Your changes haven\u2019t been saved to this database yet. Closing this window locks the database and "
        "discards them.";
    static Prompt prompt(bool canSaveChanges);

    struct Environment {
        // The session to consult, read at each close; none: every close is allowed.
        std::function<std::shared_ptr<DatabaseViewModel>()> vaultProvider;
        // Asks the user; `answer` runs once, later.
        std::function<void(bool canSaveChanges, std::function<void(Choice)> answer)> prompt;
    };

    explicit WindowCloseGuard(Environment environment);
    ~WindowCloseGuard();

    // Whether the window may close now. `remainingWindows` counts the application's other
    // windows; `closeWindow` closes this one for good once the session grants the close.
    bool shouldClose(int remainingWindows, std::function<void()> closeWindow);

    // The session's side of a close.
    static bool canSaveChanges(const DatabaseViewModel& session);
    static Decision requestWindowClose(DatabaseViewModel& session);
    static void discardChangesAndCloseWindow(DatabaseViewModel& session);
    static void cancelWindowClose(DatabaseViewModel& session);

private:
    void armGrantedClose(const std::shared_ptr<DatabaseViewModel>& session, std::function<void()> closeWindow);
    void askAndAct(const std::shared_ptr<DatabaseViewModel>& session);

    Environment environment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
