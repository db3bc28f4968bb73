/*
 * Pins the text a merge report turns into: the capped summary lines for merged entries, the merged
 * or blocked notice picked from outcome, markers and failure reasons, and the distinctness of
 * banners. The tests build reports in memory and compare the results with full sentences, so a
 * wording change in the session code has to be repeated here. The shared sentence constants are
 * joined in the order in which the notice must join them.
 */
#include <gtest/gtest.h>

#include "Tessaly/session/PendingUploadMergeReport.hpp"

using namespace tessaly;
using NoticeOutcome = PendingUploadMergeReport::Outcome;
using Reason = PendingUploadMergeReport::FailureReason;

namespace {

// Titles count from zero, so ten entries end with "E9", which the summary test relies on. The ids
// are random, so a comparison that includes entries has to reuse one list instead of calling this
// twice.
std::vector<PendingUploadMergedEntry> entries(int count) {
    std::vector<PendingUploadMergedEntry> out;
    for (int i = 0; i < count; ++i)
        out.push_back({Uuid::random(), std::string("E") += std::to_string(i), std::nullopt,
                       PendingUploadMergedEntry::Change::added});
    return out;
}

// The change count of 99 matches neither the two entries nor the number of markers, so a message
// that took its number from there would fail the "merged 3 changes" check, where 3 is the number
// of markers.
PendingUploadMergeReport report(NoticeOutcome outcome, int markers, std::vector<Reason> reasons = {}) {
    PendingUploadMergeReport r;
    r.outcome = outcome;
    for (int i = 0; i < markers; ++i) r.mergedMarkerIDs.push_back(Uuid::random());
    for (auto reason : reasons) r.failures.push_back({Uuid::random(), reason});
    r.changeCount = 99;
    r.entries = entries(2);
    return r;
}

// Expected for exactly one merged marker, and also as the opening of a blocked notice when one
// change was saved and another failed.
const std::string singular =
    "Calvento merged a change saved through AutoFill with the newer copy of this database and saved the result.";
// Closes a blocked notice when at least one failure is something other than a missing payload, so
// there is still a copy to export.
const std::string exportSentence =
    "Export a copy to keep the change, or discard the pending upload. Calvento keeps a backup of a discarded change "
    "on this device.";
// Takes the place of the export sentence when every failure is a missing payload.
const std::string discardSentence = "Discard the pending upload to clear the warning.";
const std::string missingSentence = "This change is no longer stored on this device, so it can\u2019t be merged.";

}  // namespace

TEST(PendingUploadMergeSummaryTest, LinesUpToTheLimitThenTheRest) {
    const struct {
        int count;
        std::size_t limit;
        std::size_t lines;
        std::string last;
    } rows[] = {
        {12, 10, 11, "and 2 more"},
        {10, 10, 10, "Added \u201CE9\u201D"},
        {3, 0, 1, "and 3 more"},
        {0, 3, 0, ""},
    };
    // The limit counts entry lines only: 12 entries with limit 10 give ten lines plus "and 2
    // more", so 11. Ten entries with limit 10 leave no rest and get no extra line, while limit 0
    // leaves just the rest line.
    for (const auto& row : rows) {
        const auto lines = PendingUploadMergedEntry::summaryText(entries(row.count), row.limit);
        ASSERT_EQ(lines.size(), row.lines) << row.count << "/" << row.limit;
        // No entries means no lines at all, and back() on an empty vector is undefined.
        if (!lines.empty()) {
            EXPECT_EQ(lines.back(), row.last);
        }
    }
}

TEST(PendingUploadMergeNoticeTest, MergedNotices) {
    const auto one = report(NoticeOutcome::saved, 1);
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(one), PendingUploadMergeNotice::merged(singular, one.entries));
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::saved, 3))->message(),
              "Calvento merged 3 changes saved through AutoFill with the newer copy of this database and saved the "
              "result.");
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::nothingToSave, 1))->message(),
              "This database already contained the change saved through AutoFill, so nothing needed to be merged.");
    // With no marker merged and nothing to save there is nothing to tell. A conflicted save gives
    // no notice either, even with two merged markers, because the result was not saved.
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::nothingToSave, 0)), std::nullopt);
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::saveConflicted, 2)), std::nullopt);
}

TEST(PendingUploadMergeNoticeTest, BlockedNotices) {
    // Two failures with the same reason produce its sentence once.
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::nothingToSave, 0, {Reason::payloadMissing,
                                                                                      Reason::payloadMissing})),
              PendingUploadMergeNotice::blocked(missingSentence + " " + discardSentence, false));
    // The attachment sentence comes first although a missing payload leads the failure list, so
    // the order of the text does not follow the order of the failures.
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(
                  report(NoticeOutcome::saveConflicted, 0,
                         {Reason::payloadMissing, Reason::attachmentsDiverged, Reason::payloadMissing})),
              PendingUploadMergeNotice::blocked("This change stores its attachments differently from this database, so "
                                                "merging it could attach the wrong files. " +
                                                    missingSentence + " " + exportSentence,
                                                true));
    // A failure outranks the success: the notice is blocked, with the merged sentence put in
    // front.
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::saved, 1, {Reason::savedUnderOldMasterKey})),
              PendingUploadMergeNotice::blocked(
                  singular + " This change was saved before the master key was changed and can\u2019t be merged. " +
                      exportSentence,
                  true));
    EXPECT_EQ(PendingUploadMergeNotice::fromReport(report(NoticeOutcome::nothingToSave, 0, {Reason::payloadUnreadable}))
                  ->message(),
              "This change can\u2019t be opened with this database\u2019s master key. " + exportSentence);
}

TEST(PendingUploadMergeNoticeTest, EveryBannerIsNew) {
    // Both banners get the same list, so the difference must come from the banner itself and not
    // from random entry ids.
    const auto list = entries(2);
    EXPECT_NE(PendingUploadMergeBanner::make(list), PendingUploadMergeBanner::make(list));
}
