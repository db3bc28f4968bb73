#pragma once

// The pairing code as the approval question names it. Qt-free.

#include <string>
#include <string_view>

namespace tessaly::PairingApprovalPrompt {

// Two groups of three digits ("123 456"), as the extension shows the code.
std::string groupedCode(std::string_view code);

}  // namespace tessaly::PairingApprovalPrompt
