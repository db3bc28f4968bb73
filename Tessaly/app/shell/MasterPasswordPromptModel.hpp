#pragma once

// The master-password dialog of the owner check: what it says, what it lets the user do, and
// when it goes. Each typed password goes to the session; a wrong one keeps the dialog up with
// the reason, for the user to try again or cancel, and the failed-unlock pause is said while
// it refuses. A key without a password leaves nothing to type: the dialog only says so.
// Qt-free; main thread.

#include <memory>
#include <string>

#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/MasterPasswordCheck.hpp"

namespace tessaly {

class MasterPasswordPromptModel : public std::enable_shared_from_this<MasterPasswordPromptModel> {
public:
    static std::shared_ptr<MasterPasswordPromptModel> make(OwnerCheck::Purpose purpose, MasterPasswordRequest request);
    // A request still open when the dialog goes is finished as not passed.
    ~MasterPasswordPromptModel();
    MasterPasswordPromptModel(const MasterPasswordPromptModel&) = delete;
    MasterPasswordPromptModel& operator=(const MasterPasswordPromptModel&) = delete;

    // Properties: "errorText", "isChecking", "isClosed".
    ObservationRegistrar registrar;

    const std::string& message() const { return message_; }
    bool takesPassword() const { return request_.hasPassword; }
    // Empty while there is nothing to say.
    const std::string& errorText() const { return errorText_; }
    bool isChecking() const { return isChecking_; }
    bool isClosed() const { return isClosed_; }
    bool passed() const { return passed_; }
    // OK takes a typed password while none is being checked; with nothing to type it closes.
    bool canConfirm(bool fieldIsEmpty) const;
    bool showsCancel() const { return takesPassword(); }

    // OK (or Return in the field).
    void confirm(SecureString typed);
    // Cancel, Escape, or the dialog closed by other means; nothing after the dialog closed.
    void cancel();

    static std::string wrongText(int waitSeconds);
    static std::string waitingText(int seconds);

private:
    MasterPasswordPromptModel(OwnerCheck::Purpose purpose, MasterPasswordRequest request);
    void answered(const MasterPasswordAnswer& answer);
    void finish(bool passed);

    MasterPasswordRequest request_;
    std::string message_;
    std::string errorText_;
    bool isChecking_ = false;
    bool isClosed_ = false;
    bool passed_ = false;
};

}  // namespace tessaly
