/*
 * Turns the session's small value types into text and reads some of them back. Sort orders and
 * lock reasons each have a raw string and a parser that must stay a matching pair, while banner
 * and icon-failure texts go one way, to the user.
 */
#include "Tessaly/session/SessionTypes.hpp"

namespace tessaly {

using Types = DatabaseViewModelTypes;

// Built from both fields, so requests that compare equal share an id and unequal ones do not.
std::string Types::PendingLockRequest::id() const {
    return std::string(manuallyTriggered ? "manual" : "automatic") + "." + std::string(rawValue(reason));
}

std::string Types::FaviconDownloadFailure::text(FaviconDownloadFailureCode code) {
    switch (code) {
        case FaviconDownloadFailureCode::noPublicDomain:
            return "This entry has no website address to download an icon from. Add one to the entry first.";
        case FaviconDownloadFailureCode::noIconAvailable:
            return "No icon could be downloaded for this website. It may not have one, or the connection failed.";
        case FaviconDownloadFailureCode::entryNotEditable:
            return "This entry can no longer be edited. It may have been deleted, or the database may have been "
                   "reopened read-only.";
    }
    // Reached only by a value outside the enumerators; the failure then carries an empty text.
    return {};
}

std::string Types::syncingBannerText(const DatabaseReference& reference) {
    // Stays in place when the reference has no cloud source or its provider is not recognised,
    // giving "Syncing with cloud...".
    std::string provider = "cloud";
    if (reference.source.cloud) {
        if (auto kind = cloudProviderKind(reference.source.cloud->provider)) provider = displayName(*kind);
    }
    return "Syncing with " + provider + "...";
}

std::string_view rawValue(Types::SortOrder order) noexcept {
    switch (order) {
        case Types::SortOrder::title: return "Title";
        case Types::SortOrder::createdDate: return "Date Created";
        case Types::SortOrder::modifiedDate: return "Date Modified";
    }
    return "Title";
}

// The label is the stored raw value itself, so rewording it here by way of rawValue would stop
// saved settings from parsing.
std::string_view displayName(Types::SortOrder order) noexcept { return rawValue(order); }

std::optional<Types::SortOrder> sortOrder(std::string_view raw) noexcept {
    // Searches allSortOrders, so an order missing from that array would never parse. The match is
    // case-sensitive: "title" gives none.
    for (auto order : Types::allSortOrders)
        if (rawValue(order) == raw) return order;
    return std::nullopt;
}

std::string_view rawValue(Types::PendingLockRequest::Reason reason) noexcept {
    // Any reason other than openEditor comes out as "draft", so a new enumerator needs its own
    // branch here and in pendingLockReason.
    return reason == Types::PendingLockRequest::Reason::openEditor ? "openEditor" : "draft";
}

std::optional<Types::PendingLockRequest::Reason> pendingLockReason(std::string_view raw) noexcept {
    if (raw == "openEditor") return Types::PendingLockRequest::Reason::openEditor;
    if (raw == "draft") return Types::PendingLockRequest::Reason::draft;
    return std::nullopt;
}

}  // namespace tessaly
