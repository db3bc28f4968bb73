#pragma once

// The master-password dialog of the owner check, where polkit cannot ask: window-modal over
// the program's window, which comes forward for it.

#include <functional>
#include <optional>

#include "Tessaly/app/shell/OwnerCheck.hpp"

class QWidget;

namespace tessaly {

// Stays up until a typed password passes or the user gives up; without a window the request
// is finished at once, as not passed.
void openMasterPasswordPrompt(QWidget* window, OwnerCheck::Purpose purpose, MasterPasswordRequest request);

}  // namespace tessaly
