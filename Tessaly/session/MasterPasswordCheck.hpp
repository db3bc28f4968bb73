#pragma once

// The master-password prompt that stands in for the device owner's check. The dialog hands
// each typed password to the session, which holds it against the open key and counts a wrong
// one as a failed unlock; the dialog stays up until a password passes or the user gives up.

#include <functional>

#include "Tessaly/platform/SecureString.hpp"

namespace tessaly {

struct MasterPasswordAnswer {
    enum class Kind {
        passed,
        wrong,
        waiting,  // refused unchecked: the failed-attempt pause is running
        closed,   // nothing left to check against: the database locked or closed meanwhile
    };
    Kind kind = Kind::closed;
    // wrong: the pause this failure started; waiting: what is left of the pause. 0: none.
    int waitSeconds = 0;

    bool operator==(const MasterPasswordAnswer&) const = default;
};

struct MasterPasswordRequest {
    // False when the open key is a key file alone: there is nothing to type, and the prompt
    // only says so.
    bool hasPassword = true;
    // Main thread; the answer comes once, on the main thread.
    std::function<void(SecureString typed, std::function<void(MasterPasswordAnswer)> answer)> check;
    // Once, when the prompt goes: true after a pass, false when the user gave up.
    std::function<void(bool passed)> finished;
};

}  // namespace tessaly
