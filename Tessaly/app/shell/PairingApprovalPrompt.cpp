/*
 * Splits a six-character code three and three and passes other lengths through unchanged.
 */
#include "Tessaly/app/shell/PairingApprovalPrompt.hpp"

namespace tessaly::PairingApprovalPrompt {

std::string groupedCode(std::string_view code) {
    if (code.size() != 6) return std::string(code);
    return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

}  // namespace tessaly::PairingApprovalPrompt
