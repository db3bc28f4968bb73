#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

namespace tessaly {

// Where the session finds the AutoFill changes that could not be applied and waits to merge
// them after an unlock. None of the operations throws; they run on the main thread.
struct PendingUploadMergeSource {
    // The database's conflicted markers, in queue order.
    std::function<std::vector<PendingUploadQueue::StoredMarker>(const DatabaseReference&)> conflictedMarkers;
    // The queued bytes whose SHA-512 is the marker's: the payload copy beside the marker,
    // the container file the marker names, then the database's backups, newest first.
    std::function<std::optional<Bytes>(const PendingUploadQueue::StoredMarker&, const DatabaseReference&)>
        resolvePayload;
    // Removes the marker and its payload copy, only while the marker file still holds that change.
    std::function<void(const PendingUploadQueue::StoredMarker&)> dropMergedMarker;

    static PendingUploadMergeSource live();
};

}  // namespace tessaly
