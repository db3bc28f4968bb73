#include "Tessaly/session/PendingUploadMergeReport.hpp"

#include <algorithm>

namespace tessaly {

std::string PendingUploadMergedEntry::changeDescription() const {
    const std::string quoted = "\u201C" + (title.empty() ? std::string("Untitled") : title) + "\u201D";
    switch (change) {
        case Change::added: return "Added " + quoted + (folderPath ? " in " + *folderPath : "");
        case Change::changed: return "Changed " + quoted + (folderPath ? " in " + *folderPath : "");
        case Change::moved: return "Moved " + quoted + (folderPath ? " to " + *folderPath : " to the top level");
        case Change::deleted: return "Deleted " + quoted + (folderPath ? " from " + *folderPath : "");
    }
    return quoted;
}

}  // namespace tessaly

namespace tessaly {

std::vector<std::string> PendingUploadMergedEntry::summaryText(const std::vector<PendingUploadMergedEntry>& entries,
                                                               std::size_t limit) {
    std::vector<std::string> lines;
    const std::size_t shown = std::min(limit, entries.size());
    for (std::size_t i = 0; i < shown; ++i) lines.push_back(entries[i].changeDescription());
    if (entries.size() > shown) lines.push_back("and " + std::to_string(entries.size() - shown) + " more");
    return lines;
}

std::optional<PendingUploadMergeNotice> PendingUploadMergeNotice::fromReport(const PendingUploadMergeReport& report) {
    using Outcome = PendingUploadMergeReport::Outcome;
    using Reason = PendingUploadMergeReport::FailureReason;
    std::optional<std::string> lead;
    const std::size_t mergedCount = report.mergedMarkerIDs.size();
    if (report.outcome == Outcome::saved) {
        lead = mergedCount == 1 ? std::string("Calvento merged a change saved through AutoFill with the newer copy of this "
                                         "database and saved the result.")
                           : "Calvento merged " + std::to_string(mergedCount) +
                                 " changes saved through AutoFill with the newer copy of this database and saved the "
                                 "result.";
    } else if (report.outcome == Outcome::nothingToSave && mergedCount > 0) {
        lead = "This database already contained the change saved through AutoFill, so nothing needed to be merged.";
    }
    if (report.failures.empty()) {
        if (!lead) return std::nullopt;
        return merged(std::move(*lead), report.entries);
    }

    const auto occurs = [&](Reason reason) {
        return std::any_of(report.failures.begin(), report.failures.end(),
                           [&](const auto& f) { return f.reason == reason; });
    };
    const bool canExport = std::any_of(report.failures.begin(), report.failures.end(),
                                       [](const auto& f) { return f.reason != Reason::payloadMissing; });
    std::vector<std::string> parts;
    if (lead) parts.push_back(*lead);
    const std::pair<Reason, const char*> sentences[] = {
        {Reason::savedUnderOldMasterKey,
         "This change was saved before the master key was changed and can\u2019t be merged."},
        {Reason::attachmentsDiverged,
         "This change stores its attachments differently from this database, so merging it could attach the wrong "
         "files."},
        {Reason::payloadUnreadable, "This change can\u2019t be opened with this database\u2019s master key."},
        {Reason::payloadMissing, "This change is no longer stored on this device, so it can\u2019t be merged."},
    };
    for (const auto& [reason, sentence] : sentences)
        if (occurs(reason)) parts.emplace_back(sentence);
    parts.emplace_back(canExport ? "Export a copy to keep the change, or discard the pending upload. Calvento keeps a "
                                   "backup of a discarded change on this device."
                                 : "Discard the pending upload to clear the warning.");
    std::string message;
    for (const auto& part : parts) message += (message.empty() ? "" : " ") + part;
    return blocked(std::move(message), canExport);
}

}  // namespace tessaly
