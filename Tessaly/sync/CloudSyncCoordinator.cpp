#include "Tessaly/sync/CloudSyncCoordinator.hpp"

#include <stdexcept>

namespace tessaly {

std::optional<std::string> CloudSyncResolution::Status::bannerText() const {
    switch (kind) {
        case Kind::current:
        case Kind::downloaded: return std::nullopt;
        case Kind::offlineCached: return "Using the cached copy offline.";
        case Kind::disconnectedCached: return "Using the cached copy. Reconnect this cloud account to refresh.";
        case Kind::cachedWithError: return message;
    }
    return std::nullopt;
}

namespace {
[[noreturn]] void notYet() { throw std::logic_error("not built yet"); }
}  // namespace

CloudSyncCoordinator::ProbeTimeout::ProbeTimeout()
    : TypedError(ProbeTimeoutCode::timedOut, "No network connection. Using the cached copy if available.") {}

CloudSyncIssue CloudSyncCoordinator::ProbeTimeout::cloudSyncIssue() const {
    return CloudSyncIssue{CloudSyncIssue::Code::networkUnavailable, {}};
}

CloudSyncCoordinator::Environment CloudSyncCoordinator::Environment::live() { return {}; }

std::shared_ptr<CloudProvider> CloudSyncCoordinator::standardProviderLookup(const std::string& providerName) {
    return CloudProviderRegistry::provider(providerName);
}

CloudSyncResolution CloudSyncCoordinator::resolve(const DatabaseReference&, const ProviderLookup&,
                                                  const ProgressHandler&, double, const Environment&) {
    notYet();
}

CloudFileMetadata CloudSyncCoordinator::probeMetadata(const std::shared_ptr<CloudProvider>&, const std::string&,
                                                      const std::string&, double, const Environment&) {
    notYet();
}

std::optional<CloudFileMetadata> CloudSyncCoordinator::downloadToCache(CloudProvider&, const CloudSyncMetadata&,
                                                                       const DatabaseReference&, const Path&,
                                                                       const ProgressHandler&, const Environment&) {
    notYet();
}

DatabaseReference CloudSyncCoordinator::applyUploadedBytes(const DatabaseReference&, ByteView,
                                                           const CloudFileMetadata&, const Environment&) {
    notYet();
}

int CloudSyncCoordinator::discardPendingUploads(const DatabaseReference&, const Environment&) noexcept { return 0; }

void CloudSyncCoordinator::removeStaleScratchFiles(const Path&, Date, double) noexcept {}

void CloudSyncCoordinator::replaceCachedCopy(const Path&, const Path&, std::optional<FileNumber>) { notYet(); }

std::optional<CloudSyncCoordinator::FileNumber> CloudSyncCoordinator::fileNumber(const Path&) noexcept {
    return std::nullopt;
}

void CloudSyncCoordinator::backupCachedCopy(const Path&, const Uuid&, const Environment&) { notYet(); }

void CloudSyncCoordinator::writeBackup(ByteView, const Uuid&, const Environment&) { notYet(); }

}  // namespace tessaly
