#pragma once

// What an editor reaches of the session: the edits it saves, the lock requests its unsaved work
// holds back, and the session's lifetime, so a save finishing after the session went touches
// nothing. The one session object gives all three.

#include <concepts>
#include <memory>

#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/session/SessionLocking.hpp"

namespace tessaly {

struct EditorSession {
    template <class Session>
        requires std::derived_from<Session, SessionEditing> && std::derived_from<Session, SessionLocking>
    EditorSession(Session& session)  // NOLINT: the session object is every editor's session
        : editing(session), locking(session), lifetime(session.weak_from_this()) {}

    template <class Session>
        requires std::derived_from<Session, SessionEditing> && std::derived_from<Session, SessionLocking>
    EditorSession(const std::shared_ptr<Session>& session)  // NOLINT: as above, from its owner
        : EditorSession(*session) {}

    SessionEditing& editing;
    SessionLocking& locking;
    std::weak_ptr<const void> lifetime;
};

}  // namespace tessaly
