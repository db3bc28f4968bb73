#pragma once

// Pending uploads: the changes the AutoFill process queued that could not be applied to the
// file, merged into the open database and saved, and what the user is told of it. The merge
// is saved like any edit, so saving comes with it.

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/MergedEntryChangeLog.hpp"
#include "Tessaly/session/PendingUploadMergeReport.hpp"
#include "Tessaly/session/SessionSaving.hpp"

namespace tessaly {

class SessionPendingUploads : public virtual SessionSaving {
public:
    // One run. No report: it did not happen or was abandoned. An error comes only from making
    // the draft or from the save; markers are then kept.
    using PendingUploadMergeCompletion =
        std::function<void(std::optional<PendingUploadMergeReport>, std::exception_ptr)>;

    virtual bool isMergingPendingUploads() const = 0;

    // Changes the AutoFill process queued that could not be applied to the file, merged into
    // the open database and saved. A notice or banner tells the user; locking clears both.
    virtual const std::optional<PendingUploadMergeNotice>& pendingUploadMergeNotice() const = 0;
    virtual void setPendingUploadMergeNotice(std::optional<PendingUploadMergeNotice> value) = 0;
    virtual const std::optional<PendingUploadMergeBanner>& pendingUploadMergeBanner() const = 0;
    virtual void setPendingUploadMergeBanner(std::optional<PendingUploadMergeBanner> value) = 0;

    // Markers a run has tried since the unlock; a drain does not start a run for these alone.
    virtual const std::set<Uuid>& attemptedPendingUploadMarkerIDs() const = 0;

    // This database's conflicted markers not yet tried.
    virtual std::set<Uuid> mergeablePendingUploadMarkers() const = 0;

    // Runs a merge when an untried marker waits, and turns its outcome into a save error, a
    // notice or, after a drain, a banner. The completion runs when all of that is done.
    virtual void mergePendingUploadsIfNeeded(bool afterDrain, std::function<void()> completion = {}) = 0;
    virtual void mergePendingUploads(PendingUploadMergeCompletion completion) = 0;

    // The entries as the current indexes describe them; ids no longer indexed are left out.
    virtual std::vector<PendingUploadMergedEntry> mergedEntries(
        const std::vector<MergedEntryChangeLog::Item>& changes) const = 0;

    // Drops this database's conflicted pending uploads, each kept as a backup first, off the main queue.
    virtual void discardPendingUpload(std::function<void()> completion = {}) = 0;

protected:
    ~SessionPendingUploads() = default;
};

}  // namespace tessaly
