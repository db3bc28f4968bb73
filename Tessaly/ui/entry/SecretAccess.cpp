/*
 * Puts the owner check between a protected value and the clipboard or the screen. copy() and
 * confirmReveal() note the session's lock cycle, ask through the installed confirmOwner, and test
 * the session again when the answer comes. RevealState::press() drives the reveal button on top of
 * confirmReveal(). All of them read the one shared environment, whose empty copy and setting
 * functions fall back to the standard ones.
 */
#include "Tessaly/ui/entry/SecretAccess.hpp"

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

SecretAccess::Environment& SecretAccess::environment() {
    static Environment shared;
    return shared;
}

namespace {

// The installed road, else the clipboard's own.
void copyThrough(const std::function<void(std::string_view)>& installed, void (*standard)(std::string_view),
                 std::string_view text) {
    if (installed) {
        installed(text);
    } else {
        standard(text);
    }
}

}  // namespace

void SecretAccess::copyField(std::string_view text) {
    copyThrough(environment().copyToClipboard, &Clipboard::copy, text);
}

void SecretAccess::copySelection(std::string_view text) {
    copyThrough(environment().copySelectionToClipboard, &Clipboard::copyPlain, text);
}

namespace {

// A cycle other than the one noted before the prompt fails even if the session reads as unlocked
// again.
bool stillOpen(const SessionBrowsing& session, std::int64_t cycle) {
    return session.state().kind == SessionBrowsing::State::Kind::unlocked && session.lockCycleID() == cycle &&
           session.sessionKey() != nullptr;
}

}  // namespace

void SecretAccess::copy(const std::shared_ptr<SessionBrowsing>& session, bool requireAuth,
                        std::function<SecureString(const SessionBrowsing&)> resolveText,
                        std::function<void()> onCopied) {
    // Compared with its own current cycle, the session is tested here only for being unlocked and
    // having a key.
    if (!session || !stillOpen(*session, session->lockCycleID())) return;
    auto& env = environment();
    const bool ask = requireAuth && (env.requireAuthenticationToCopy ? env.requireAuthenticationToCopy()
                                                                     : SettingsService::requireAuthenticationToCopyPasswords());
    // Owns its callbacks, since it may run long after copy() has returned. The value is resolved
    // only inside it, so no secret is held while the prompt is open.
    auto finish = [resolveText = std::move(resolveText), onCopied = std::move(onCopied)](SessionBrowsing& open) {
        SecureString text = resolveText(open);
        copyField(text.view());
        if (onCopied) onCopied();
    };
    if (!ask) return finish(*session);
    if (!env.confirmOwner) return;  // no way to ask: nothing protected leaves unchecked
    // Held weakly so that an open prompt does not keep the session alive.
    std::weak_ptr<SessionBrowsing> weak = session;
    const auto cycle = session->lockCycleID();
    env.confirmOwner(Use::copyPassword, [weak, cycle, finish](bool passed) {
        auto open = weak.lock();
        if (!passed || !open || !stillOpen(*open, cycle)) return;
        finish(*open);
    });
}

// Answers false at once when there is no session, no installed check or a locked session.
// `revealed` is called without a test, so it must not be empty.
void SecretAccess::confirmReveal(const std::shared_ptr<SessionBrowsing>& session, std::function<void(bool)> revealed) {
    auto& env = environment();
    if (!session || !env.confirmOwner || !stillOpen(*session, session->lockCycleID())) return revealed(false);
    std::weak_ptr<SessionBrowsing> weak = session;
    const auto cycle = session->lockCycleID();
    env.confirmOwner(Use::revealPassword, [weak, cycle, revealed = std::move(revealed)](bool passed) {
        auto open = weak.lock();
        revealed(passed && open && stillOpen(*open, cycle));
    });
}

void RevealState::press(const std::shared_ptr<RevealState>& state, const std::shared_ptr<SessionBrowsing>& session,
                        std::function<void()> changed) {
    if (state->revealed_) {
        state->revealed_ = false;
        if (changed) changed();
        return;
    }
    if (state->authenticating_) return;
    // Set before asking, because confirmReveal() may answer false before it returns; set
    // afterwards, the flag would stay on and block later presses.
    state->authenticating_ = true;
    if (changed) changed();
    std::weak_ptr<RevealState> weak = state;
    SecretAccess::confirmReveal(session, [weak, changed](bool passed) {
        auto alive = weak.lock();
        if (!alive) return;
        alive->authenticating_ = false;
        if (passed) alive->revealed_ = true;
        if (changed) changed();
    });
}

}  // namespace tessaly
