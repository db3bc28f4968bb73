#pragma once

// The shell's own questions: the window-close prompt and the browser pairing approval.
// Each answers exactly once, also when the box is closed without a button (as a refusal).

#include <functional>
#include <string>

#include "Tessaly/app/shell/WindowCloseGuard.hpp"

class QMessageBox;
class QWidget;

namespace tessaly {

QMessageBox* openWindowClosePrompt(QWidget* window, bool canSaveChanges,
                                   std::function<void(WindowCloseGuard::Choice)> answer);

QMessageBox* openPairingApprovalAlert(QWidget* window, const std::string& browserName, const std::string& code,
                                      std::function<void(bool)> done);

}  // namespace tessaly
