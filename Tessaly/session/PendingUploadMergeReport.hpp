#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// One entry touched by a merged AutoFill change.
struct PendingUploadMergedEntry {
    enum class Change { added, changed, moved, deleted };

    Uuid id;
    std::string title;
    std::optional<std::string> folderPath;  // none: top level
    Change change = Change::changed;

    std::string changeDescription() const;
    bool operator==(const PendingUploadMergedEntry&) const = default;
};

// The outcome of merging one database's queued AutoFill changes into the open session.
struct PendingUploadMergeReport {
    enum class Outcome { saved, nothingToSave, saveConflicted };
    enum class FailureReason { payloadMissing, payloadUnreadable, attachmentsDiverged, savedUnderOldMasterKey };
    struct Failure {
        Uuid markerID;
        FailureReason reason = FailureReason::payloadMissing;
        bool operator==(const Failure&) const = default;
    };

    Outcome outcome = Outcome::nothingToSave;
    std::vector<Uuid> mergedMarkerIDs;
    int changeCount = 0;
    std::vector<Failure> failures;
    std::vector<PendingUploadMergedEntry> entries;

    bool operator==(const PendingUploadMergeReport&) const = default;
};

// The alert shown after a pending-upload merge.
struct PendingUploadMergeNotice {
    struct Merged {
        std::string message;
        std::vector<PendingUploadMergedEntry> entries;
        bool operator==(const Merged&) const = default;
    };
    struct Blocked {
        std::string message;
        bool canExport = false;  // whether the alert offers to export the queued change instead
        bool operator==(const Blocked&) const = default;
    };

    std::variant<Merged, Blocked> value;

    static PendingUploadMergeNotice merged(std::string message, std::vector<PendingUploadMergedEntry> entries) {
        return {Merged{std::move(message), std::move(entries)}};
    }
    static PendingUploadMergeNotice blocked(std::string message, bool canExport) {
        return {Blocked{std::move(message), canExport}};
    }
    const Merged* ifMerged() const noexcept { return std::get_if<Merged>(&value); }
    const Blocked* ifBlocked() const noexcept { return std::get_if<Blocked>(&value); }
    const std::string& message() const { return ifMerged() ? ifMerged()->message : ifBlocked()->message; }

    bool operator==(const PendingUploadMergeNotice&) const = default;
};

// The workspace banner listing merged AutoFill changes.
struct PendingUploadMergeBanner {
    Uuid id;
    std::vector<PendingUploadMergedEntry> entries;
    bool operator==(const PendingUploadMergeBanner&) const = default;
};

}  // namespace tessaly
