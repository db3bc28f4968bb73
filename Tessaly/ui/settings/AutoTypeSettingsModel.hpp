#pragma once

// Whether typing is possible, why not, and whether there is anything to ask the desktop for,
// for the settings' permission row and for the sheet a refused run shows. An X11 session has
// no permission to request: typing works where the display offers XTEST, so both explain
// instead of offering buttons that could change nothing. Main thread only.

#include <memory>
#include <optional>
#include <string_view>

#include "Tessaly/autotype/AutoTypeTarget.hpp"

namespace tessaly::ui {

class AutoTypeSettingsModel {
public:
    struct PermissionSheet {
        std::string_view message;
        // Why typing is off here; the same reason the settings give.
        std::optional<std::string_view> reason;
        std::string_view followUp;
        // "Allow Typing…" (the default button) and "Open Desktop Settings".
        bool offersRequest = false;
        // "Cancel" beside a request; alone, "Close", and the default button.
        std::string_view dismissTitle;
    };

    explicit AutoTypeSettingsModel(std::shared_ptr<AutoTypePermissionProviding> permission);

    // Each time the section is shown and each time the program becomes active while it is.
    void readPermission();
    // Only where a request exists; its answer is what the section shows.
    void requestAccess();
    void openSettings();

    bool isGranted() const { return isGranted_; }
    AutoTypeAvailability availability() const { return availability_; }
    // "Allow Typing…" and "Open System Settings", only while not granted and a request exists.
    bool showsActions() const { return !isGranted_ && canRequest_; }
    std::string_view statusText() const { return isGranted_ ? "Allowed" : "Not Allowed"; }
    // The hotkey and "Always Ask Before Typing" take changes only while typing works or a
    // request can still allow it: under Wayland they would set what nothing uses.
    bool isConfigurable() const { return isGranted_ || canRequest_; }
    // Why typing is off; none while it is possible or while a request can still grant it.
    std::optional<std::string_view> explanation() const;
    // What the sheet shows after readPermission(); its buttons call requestAccess() and
    // openSettings(), whose answer the sheet leaves to the next run.
    PermissionSheet permissionSheet() const;

private:
    std::shared_ptr<AutoTypePermissionProviding> permission_;
    bool canRequest_ = false;
    bool isGranted_ = false;
    AutoTypeAvailability availability_ = AutoTypeAvailability::needsX11Session;
};

}  // namespace tessaly::ui
