/*
 * Answers what the saving overlay and banners should show by reading the session afresh on each
 * call, and builds their texts. Nothing is stored here, and retrySave is the one function that
 * changes the session.
 */
#include "Tessaly/app/shell/SavingChrome.hpp"

namespace tessaly::SavingChrome {

bool showsSavingOverlay(const DatabaseViewModel& session) { return session.isSaving(); }

bool showsUnsavedBanner(const DatabaseViewModel& session) {
    const auto& draft = session.draft();
    return draft && draft->hasUnsavedChanges() && !session.isSaving();
}

bool showsReauthBanner(const DatabaseViewModel& session) {
    const auto& error = session.saveError();
    // Other save errors don't raise this banner.
    return error && error->code() == DatabaseSaveErrorCode::writeScopeRequired;
}

std::string providerName(const DatabaseReference& reference) {
    const auto& cloud = reference.source.cloud;
    if (!cloud) return "cloud";
    auto kind = cloudProviderKind(cloud->provider);
    return kind ? std::string(displayName(*kind)) : "cloud";
}

std::string reauthMessage(std::string_view providerName) {
    return "Reconnect " + std::string(providerName) + " to save changes.";
}

std::string reconnectTitle(std::string_view providerName) { return "Reconnect " + std::string(providerName); }

void retrySave(DatabaseViewModel& session) {
    // The callback holds the session weakly, so a save that ends after the session is gone reports
    // to no one.
    std::weak_ptr<DatabaseViewModel> weak = session.weak_from_this();
    session.save([weak](std::exception_ptr error) {
        // Success leaves saveError untouched here.
        if (!error) return;
        if (auto s = weak.lock()) s->setSaveError(DatabaseSaveError::from(error));
    });
}

std::string warningAlertMessage(std::string_view message) {
    return std::string(message) + "\n\n" + std::string(warningAlertExplanation);
}

}  // namespace tessaly::SavingChrome
