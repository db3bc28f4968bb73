#include "Tessaly/session/PendingUploadMergeSource.hpp"

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

namespace {

// Reads regular files only and never waits on one (a FIFO planted in the container fails at once).
std::optional<Bytes> bytesWithDigest(const std::filesystem::path& path, const Bytes& digest) {
    try {
        auto bytes = storage::readWholeFile(path);
        if (crypto::sha512<Bytes>(bytes) == digest) return bytes;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

PendingUploadMergeSource PendingUploadMergeSource::live() {
    PendingUploadMergeSource source;
    source.conflictedMarkers = [](const DatabaseReference& reference) {
        std::vector<PendingUploadQueue::StoredMarker> conflicted;
        for (auto& stored : PendingUploadQueue::markers(reference.id)) {
            if (stored.marker.isConflicted) conflicted.push_back(std::move(stored));
        }
        return conflicted;
    };
    source.resolvePayload = [](const PendingUploadQueue::StoredMarker& stored,
                               const DatabaseReference& reference) -> std::optional<Bytes> {
        const auto& digest = stored.marker.openTimeSHA512;
        if (auto bytes = bytesWithDigest(stored.payloadURL(), digest)) return bytes;
        // A path that leads out of the container is not followed.
        if (auto cache = PendingUploadQueue::cacheFile(stored.marker)) {
            if (auto bytes = bytesWithDigest(*cache, digest)) return bytes;
        }
        for (const auto& backup : DatabaseListStore::backupFiles(reference)) {
            if (auto bytes = bytesWithDigest(backup, digest)) return bytes;
        }
        return std::nullopt;
    };
    source.dropMergedMarker = [](const PendingUploadQueue::StoredMarker& stored) {
        try {
            // Another process may have replaced the marker with a newer change since it was listed.
            auto current = decodePendingUploadMarker(storage::readWholeFile(stored.fileURL));
            if (current.openTimeSHA512 != stored.marker.openTimeSHA512) return;
            PendingUploadQueue::drop(stored);
        } catch (...) {
        }
    };
    return source;
}

}  // namespace tessaly
