#pragma once

// Locking and closing: lock requests held back by unsaved work, the editors that hold them, the
// owner's check that keeps editing, the window's close and the inactivity timer.

#include <optional>
#include <set>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/SessionObservation.hpp"

namespace tessaly {

class SessionLocking : public virtual SessionObservation {
public:
    // Inactivity: any activity restarts the timer; leaving and coming back to the application
    // counts the time away.
    virtual void resetInactivityTimer() = 0;
    virtual void handleAppActivityChange() = 0;

    virtual const std::optional<PendingLockRequest>& pendingLockRequest() const = 0;
    virtual void setPendingLockRequest(std::optional<PendingLockRequest> value) = 0;
    virtual const std::set<Uuid>& unsavedEditorIDs() const = 0;
    virtual bool isWindowClosePending() const = 0;
    virtual void setIsWindowClosePending(bool value) = 0;
    virtual void lock(bool manually) = 0;
    virtual void requestLock(bool manuallyTriggered) = 0;
    virtual void setEditorUnsaved(bool unsaved, const Uuid& editorID) = 0;

    // An automatic request is kept back only after the device owner's check or, where that
    // cannot run, the master password asked through the installed prompt; with neither the
    // request stays pending and nothing is discarded.
    virtual void keepEditing() = 0;
    virtual bool isConfirmingOwner() const = 0;
    virtual WindowCloseDecision requestWindowClose() = 0;

protected:
    ~SessionLocking() = default;
};

}  // namespace tessaly
