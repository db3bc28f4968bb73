#pragma once

// The quiet form of a merged AutoFill change: a banner naming up to three changed entries,
// closed by the user or eight seconds after it appeared. The timer belongs to the banner it
// was started for: a new banner starts its own eight seconds, and a timer (or a late
// dismissal) never clears a banner other than its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/SessionPendingUploads.hpp"

namespace tessaly {

namespace PendingUploadMergeBannerTexts {
inline constexpr std::string_view title = "AutoFill Change Merged";
inline constexpr std::string_view noEntries = "A change saved through AutoFill was merged into this database.";
inline constexpr std::string_view dismiss = "Dismiss";
}  // namespace PendingUploadMergeBannerTexts

class PendingUploadMergeBannerModel : public std::enable_shared_from_this<PendingUploadMergeBannerModel> {
public:
    static constexpr double lifetime = 8;
    static constexpr std::size_t lineLimit = 3;

    static std::shared_ptr<PendingUploadMergeBannerModel> make(std::shared_ptr<SessionPendingUploads> session,
                                                               Scheduler& scheduler);
    PendingUploadMergeBannerModel(const PendingUploadMergeBannerModel&) = delete;
    PendingUploadMergeBannerModel& operator=(const PendingUploadMergeBannerModel&) = delete;

    // Property: "banner" (the banner shown changed, or went).
    ObservationRegistrar& registrar() { return registrar_; }
    const std::optional<PendingUploadMergeBanner>& banner() const { return session_->pendingUploadMergeBanner(); }
    // The lines under the title: one per entry up to three and "and N more", or the general
    // text for a banner without entries. Shown as plain text.
    static std::vector<std::string> lines(const PendingUploadMergeBanner& banner);
    // Closes the banner with this id; a banner that replaced it stays.
    void dismiss(const Uuid& bannerID);

private:
    PendingUploadMergeBannerModel(std::shared_ptr<SessionPendingUploads> session, Scheduler& scheduler);
    void bannerChanged();

    std::shared_ptr<SessionPendingUploads> session_;
    Scheduler& scheduler_;
    ObservationRegistrar registrar_;
    ObservationRegistrar::Subscription subscription_;
    std::optional<Uuid> timedBannerID_;
    Timer timer_;
};

}  // namespace tessaly
