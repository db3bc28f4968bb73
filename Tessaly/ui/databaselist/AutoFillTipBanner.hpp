#pragma once

// The card at the top of the database list that invites the user to turn AutoFill on. The
// list shows it while DatabaseListViewModel::shouldShowAutoFillTip holds.

#include <functional>

namespace tessaly {

struct AutoFillTipBanner {
    std::function<void()> onEnable;   // the main button: asks to turn the provider on
    std::function<void()> onDismiss;  // the close button: hides the tip for good

    static constexpr const char* title = "Turn On AutoFill";
    static constexpr const char* message =
        "To fill passwords from Calvento in Chromium, Google Chrome, Brave, Microsoft Edge and Vivaldi, let "
        "these browsers start Calvento\u2019s AutoFill provider.";
    static constexpr const char* enableTitle = "Open AutoFill Settings\u2026";
    static constexpr const char* dismissLabel = "Dismiss";
    static constexpr const char* identifier = "autofill-tip";
    static constexpr const char* enableIdentifier = "autofill-tip.enable";
    static constexpr const char* dismissIdentifier = "autofill-tip.dismiss";
};

}  // namespace tessaly
