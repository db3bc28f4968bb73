/*
 * Decides from a window's visibility, title bar and identifier whether it gets a cover;
 * "AppSettings" is lowered to "appsettings" and left uncovered.
 */
#include "Tessaly/app/shell/ScreenProtection.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tessaly::ScreenProtection {

bool isCoverable(bool visible, bool titled, std::optional<std::string_view> identifier) {
    if (!visible || !titled) return false;
    if (!identifier) return true;
    std::string lowered(*identifier);
    // Goes through unsigned char because std::tolower is undefined for negative char values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("settings") == std::string::npos;
}

}  // namespace tessaly::ScreenProtection
