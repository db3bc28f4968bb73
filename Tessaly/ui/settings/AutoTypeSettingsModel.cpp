/*
 * Caches what the permission provider reports and picks the texts for the settings and the sheet
 * from it. Whether a request exists is asked once, at construction, while readPermission()
 * refreshes availability and grant. explanation() and permissionSheet() answer from those cached
 * values, so readPermission() has to run first. A null provider acts as a missing X11 session with
 * nothing to request.
 */
#include "Tessaly/ui/settings/AutoTypeSettingsModel.hpp"

namespace tessaly::ui {

// canRequest_ reads the member permission_, which is initialised first because the class declares
// it first; reordering the two members would break this.
AutoTypeSettingsModel::AutoTypeSettingsModel(std::shared_ptr<AutoTypePermissionProviding> permission)
    : permission_(std::move(permission)), canRequest_(permission_ && permission_->canRequest()) {}

void AutoTypeSettingsModel::readPermission() {
    availability_ = permission_ ? permission_->availability() : AutoTypeAvailability::needsX11Session;
    isGranted_ = availability_ == AutoTypeAvailability::allowed;
}

void AutoTypeSettingsModel::requestAccess() {
    if (!permission_ || !canRequest_) return;
    // Only the grant changes here; availability_ keeps its value until the next readPermission().
    isGranted_ = permission_->requestAccess();
}

void AutoTypeSettingsModel::openSettings() {
    if (permission_ && canRequest_) permission_->openSettings();
}

std::optional<std::string_view> AutoTypeSettingsModel::explanation() const {
    if (isGranted_ || canRequest_) return std::nullopt;
    switch (availability_) {
    case AutoTypeAvailability::allowed:
        return std::nullopt;
    case AutoTypeAvailability::missingXTest:
        return "This X11 display does not offer the XTEST extension, through which Calvento types. Auto-Type stays "
               "off until the display server offers it.";
    case AutoTypeAvailability::needsX11Session:
        break;
    }
    return "Auto-Type needs an X11 session: under Wayland no program may type into another one. Choose an X11 "
           "session (often named \u201Con Xorg\u201D) at the login screen to use it.";
}

// The views point at string literals, so the returned sheet may outlive the model.
AutoTypeSettingsModel::PermissionSheet AutoTypeSettingsModel::permissionSheet() const {
    if (canRequest_) {
        return {"Auto-Type types an entry's username and password into the app you were using, as if you typed them "
                "yourself. Your desktop asks you once to allow this in the desktop's settings.",
                std::nullopt, "After allowing Calvento there, choose Perform Auto-Type again.", true, "Cancel"};
    }
    std::string_view followUp = "Choose Perform Auto-Type again.";
    // With XTEST missing and nothing to request, the sheet pairs the XTEST reason from
    // explanation() with the matching follow-up; once granted, the reason is empty and the short
    // follow-up stays.
    if (!isGranted_) {
        followUp = availability_ == AutoTypeAvailability::missingXTest
                       ? "Once the display offers XTEST, choose Perform Auto-Type again."
                       : "After switching to an X11 session, choose Perform Auto-Type again.";
    }
    return {"Auto-Type types an entry's username and password into the app you were using, as if you typed them "
            "yourself.",
            explanation(), followUp, false, "Close"};
}

}  // namespace tessaly::ui
