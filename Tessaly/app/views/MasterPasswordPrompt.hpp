#pragma once

// The master-password dialog of the owner check, where polkit cannot ask: window-modal over
// the program's window, which comes forward for it.

#include <functional>
#include <optional>

#include "Tessaly/app/shell/OwnerCheck.hpp"

class QWidget;

namespace tessaly {

// The completion gets the typed password, or none when cancelled or when there is no window.
void openMasterPasswordPrompt(QWidget* window, OwnerCheck::Purpose purpose,
                              std::function<void(std::optional<SecureString>)> completion);

}  // namespace tessaly
