/*
 * Decides whether the last window may close and, when it may not yet, arranges for it to close
 * later. shouldClose() asks the session; unless the close is allowed at once, closeWindow is
 * stored in the session's granted callback, and if the user has to be asked, the choice goes back
 * to the session. A cancel removes that callback again. The stored callbacks hold the session
 * weakly, so a late answer finds either a live session or nothing.
 */
#include "Tessaly/app/shell/WindowCloseGuard.hpp"

namespace tessaly {

namespace {
using Kind = DatabaseViewModel::State::Kind;
}

WindowCloseGuard::WindowCloseGuard(Environment environment) : environment_(std::move(environment)) {}

WindowCloseGuard::~WindowCloseGuard() { *alive_ = false; }

WindowCloseGuard::Prompt WindowCloseGuard::prompt(bool canSaveChanges) {
    return {canSaveChanges ? saveMessage : discardMessage, informativeText, canSaveChanges};
}

// The same read-only and format rule as ShellCommands::canEdit(), without its unlocked test; the
// two need to stay in step.
bool WindowCloseGuard::canSaveChanges(const DatabaseViewModel& session) {
    if (session.databaseReference().isReadOnly) return false;
    const auto& version = session.openedFormatVersion();
    return !version || version->kind() != KDBXParser::FileVersion::Kind::kdbx3_1;
}

WindowCloseGuard::Decision WindowCloseGuard::requestWindowClose(DatabaseViewModel& session) {
    switch (session.requestWindowClose()) {
        case DatabaseViewModel::WindowCloseDecision::close: return Decision::allow;
        case DatabaseViewModel::WindowCloseDecision::awaitLockRequest: return Decision::deferred;
        case DatabaseViewModel::WindowCloseDecision::confirmUnsavedChanges: return Decision::ask;
    }
    return Decision::allow;
}

void WindowCloseGuard::discardChangesAndCloseWindow(DatabaseViewModel& session) {
    // Without a pending close this does nothing, so an answer that comes too late cannot lock the
    // session.
    if (!session.isWindowClosePending()) return;
    if (session.state().kind == Kind::unlocked) session.discardDraft();
    session.lock(true);
}

void WindowCloseGuard::cancelWindowClose(DatabaseViewModel& session) {
    // Removing the callback keeps a later lock, made for some other reason, from closing the
    // window.
    session.onWindowCloseGranted = nullptr;
    session.setIsWindowClosePending(false);
}

bool WindowCloseGuard::shouldClose(int remainingWindows, std::function<void()> closeWindow) {
    if (remainingWindows != 0) return true;
    std::shared_ptr<DatabaseViewModel> session = environment_.vaultProvider ? environment_.vaultProvider() : nullptr;
    if (!session) return true;
    switch (requestWindowClose(*session)) {
        case Decision::allow:
            return true;
        case Decision::deferred:
            armGrantedClose(session, std::move(closeWindow));
            return false;
        case Decision::ask:
            // Armed before the question is put, because the answer may lock the session, and the
            // grant can close the window only if the callback is already set.
            armGrantedClose(session, std::move(closeWindow));
            askAndAct(session);
            return false;
    }
    return true;
}

void WindowCloseGuard::armGrantedClose(const std::shared_ptr<DatabaseViewModel>& session,
                                       std::function<void()> closeWindow) {
    // Weak because the callback is stored in the session itself; a shared pointer would make the
    // session keep itself alive.
    std::weak_ptr<DatabaseViewModel> weak = session;
    std::weak_ptr<bool> alive = alive_;
    session->onWindowCloseGranted = [weak, alive, closeWindow = std::move(closeWindow)] {
        // Clearing the callback destroys this lambda: only copies are used after it.
        auto close = closeWindow;
        // The guard is the flag's only lasting owner, so a failed lock below means the guard is
        // gone and its window is left alone.
        auto guardAlive = alive;
        if (auto s = weak.lock()) s->onWindowCloseGranted = nullptr;
        if (guardAlive.lock() && close) close();
    };
}

void WindowCloseGuard::askAndAct(const std::shared_ptr<DatabaseViewModel>& session) {
    bool canSave = canSaveChanges(*session);
    // With no way to ask, the close counts as cancelled and the window stays open.
    if (!environment_.prompt) {
        cancelWindowClose(*session);
        return;
    }
    std::weak_ptr<DatabaseViewModel> weak = session;
    environment_.prompt(canSave, [weak](Choice choice) {
        auto s = weak.lock();
        if (!s) return;
        switch (choice) {
            case Choice::save: s->saveAndCloseWindow(); break;
            case Choice::discard: discardChangesAndCloseWindow(*s); break;
            case Choice::cancel: cancelWindowClose(*s); break;
        }
    });
}

}  // namespace tessaly
