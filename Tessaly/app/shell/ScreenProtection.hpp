#pragma once

// Which windows are covered while the application is inactive. X11 and Wayland offer no
// way to keep a window out of screenshots, so capture blocking itself is unsupported
// here; the covers are what remains. Qt-free.

#include <optional>
#include <string_view>

namespace tessaly::ScreenProtection {

// Per-window exclusion from screen capture does not exist on this desktop.
inline constexpr bool isCaptureBlockingSupported = false;

// A visible window with a title bar whose identifier (none counts as none) does not
// contain "settings" in any mix of case.
bool isCoverable(bool visible, bool titled, std::optional<std::string_view> identifier);

}  // namespace tessaly::ScreenProtection
