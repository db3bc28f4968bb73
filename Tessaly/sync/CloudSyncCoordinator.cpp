#include "Tessaly/sync/CloudSyncCoordinator.hpp"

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

}  // namespace tessaly
