#pragma once

// Revealing and copying a protected value of the open session. The owner is asked first
// (polkit, else the master password; the application installs the check); a copy of a
// password asks only while "Require authentication to copy passwords" is on, a reveal asks
// every time. After the prompt the action goes on only while the same session is still
// unlocked in the same lock cycle, and the value is taken from the session then, so a lock
// during the prompt (which cleared the clipboard) is never undone. Main thread.

#include <functional>
#include <memory>
#include <string_view>

#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"

namespace tessaly {

class SecretAccess {
public:
    enum class Use { copyPassword, revealPassword };
    // Calls `done` once on the main queue, true only when the owner proved it.
    using OwnerConfirmation = std::function<void(Use, std::function<void(bool passed)> done)>;

    struct Environment {
        // None: nothing protected is ever revealed or copied.
        OwnerConfirmation confirmOwner;
        std::function<void(std::string_view)> copyToClipboard;  // Clipboard::copy by default
        std::function<void(std::string_view)> copySelectionToClipboard;  // Clipboard::copyPlain by default
        std::function<bool()> requireAuthenticationToCopy;      // the setting by default
    };

    // The process's environment (the application installs the owner check once).
    static Environment& environment();

    // Copies resolveText's text; asks the owner first when `requireAuth` and the setting say
    // so. `onCopied` runs after a completed copy only.
    static void copy(const std::shared_ptr<SessionBrowsing>& session, bool requireAuth,
                     std::function<SecureString(const SessionBrowsing&)> resolveText, std::function<void()> onCopied);
    // Asks the owner; `revealed` runs with true only after a pass while the session is still
    // unlocked in the lock cycle it was asked in.
    static void confirmReveal(const std::shared_ptr<SessionBrowsing>& session, std::function<void(bool)> revealed);

    // Field copies without a check (user name, URL, one-time code): concealed and cleared
    // like a password.
    static void copyField(std::string_view text);
    // Text the user selected (notes, a label): plain, neither marked nor cleared.
    static void copySelection(std::string_view text);
};

// The reveal button's state: hidden, asking, revealed. Hiding never asks; a second press
// while asking is ignored.
class RevealState {
public:
    bool isRevealed() const { return revealed_; }
    bool isAuthenticating() const { return authenticating_; }
    // What a press does; `changed` runs after every change of state. Held weakly while the
    // owner is asked, so an answer that comes after the row went away does nothing.
    static void press(const std::shared_ptr<RevealState>& state, const std::shared_ptr<SessionBrowsing>& session,
                      std::function<void()> changed);
    // Hidden again without asking (another value shown in the row).
    void hide() { revealed_ = false; }

private:
    bool revealed_ = false;
    bool authenticating_ = false;
};

}  // namespace tessaly
