/*
 * Gives the session's merge banner a limited time on screen. The banner itself stays in the
 * session; this model keeps the id being timed and its timer. A change reported by the session
 * reaches bannerChanged, which starts or replaces the timer, and dismiss clears the banner if the
 * id still matches.
 */
#include "Tessaly/ui/workspace/PendingUploadMergeBannerModel.hpp"

namespace tessaly {

std::shared_ptr<PendingUploadMergeBannerModel> PendingUploadMergeBannerModel::make(
    std::shared_ptr<SessionPendingUploads> session, Scheduler& scheduler) {
    std::shared_ptr<PendingUploadMergeBannerModel> model(
        new PendingUploadMergeBannerModel(std::move(session), scheduler));
    // The weak pointer needs a finished shared owner, so subscribing happens here and not in the
    // constructor.
    std::weak_ptr<PendingUploadMergeBannerModel> weak = model;
    model->subscription_ = model->session_->registrar().observe([weak](std::string_view property) {
        if (property != "pendingUploadMergeBanner") return;
        if (auto self = weak.lock()) self->bannerChanged();
    });
    // A banner already there when the window appears gets its eight seconds from now.
    model->bannerChanged();
    return model;
}

PendingUploadMergeBannerModel::PendingUploadMergeBannerModel(std::shared_ptr<SessionPendingUploads> session,
                                                             Scheduler& scheduler)
    : session_(std::move(session)), scheduler_(scheduler) {}

std::vector<std::string> PendingUploadMergeBannerModel::lines(const PendingUploadMergeBanner& banner) {
    if (banner.entries.empty()) return {std::string(PendingUploadMergeBannerTexts::noEntries)};
    return PendingUploadMergedEntry::summaryText(banner.entries, lineLimit);
}

void PendingUploadMergeBannerModel::bannerChanged() {
    const auto& banner = session_->pendingUploadMergeBanner();
    std::optional<Uuid> id = banner ? std::optional<Uuid>(banner->id) : std::nullopt;
    // A change that keeps the id leaves the timer running. If a new banner replaces one after 5
    // seconds, the old timer is cancelled and the new banner closes at 13.
    if (id != timedBannerID_) {
        timedBannerID_ = id;
        timer_.cancel();
        if (id) {
            std::weak_ptr<PendingUploadMergeBannerModel> weak = shared_from_this();
            timer_ = scheduler_.schedule(lifetime, [weak, bannerID = *id] {
                if (auto self = weak.lock()) self->dismiss(bannerID);
            });
        }
    }
    // Sent even when the id is unchanged, since the banner's contents may differ.
    registrar_.notify("banner");
}

void PendingUploadMergeBannerModel::dismiss(const Uuid& bannerID) {
    const auto& banner = session_->pendingUploadMergeBanner();
    // A late call for a replaced banner ends here and leaves the new one in place.
    if (!banner || banner->id != bannerID) return;
    session_->setPendingUploadMergeBanner(std::nullopt);
}

}  // namespace tessaly
