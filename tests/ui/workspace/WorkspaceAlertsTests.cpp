// The save-conflict and pending-upload alerts, over a session on the
// manual queues and clock.

#include <gtest/gtest.h>

#include "Tessaly/ui/workspace/PendingUploadMergeAlerts.hpp"
#include "Tessaly/ui/workspace/SaveConflictAlerts.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;
using testing::sessionUuid;

// No alert gives an empty list, so a missing alert shows up as a failed comparison instead of a
// bad dereference.
std::vector<std::string> titles(const std::optional<ui::Alert>& alert) {
    std::vector<std::string> out;
    if (alert)
        for (const auto& b : alert->buttons) out.push_back(b.title);
    return out;
}

// Lists the identifiers in the same button order as titles().
std::vector<std::string> identifiers(const std::optional<ui::Alert>& alert) {
    std::vector<std::string> out;
    if (alert)
        for (const auto& b : alert->buttons) out.push_back(b.identifier);
    return out;
}

// Presses the button with this title, as the presenter would, then closes the alert.
void press(const std::optional<ui::Alert>& alert, const std::string& title) {
    // A failed ASSERT returns from this helper alone; the calling test goes on, so its later
    // checks must not take a press for granted.
    ASSERT_TRUE(alert);
    bool found = false;
    for (const auto& b : alert->buttons) {
        if (b.title != title) continue;
        found = true;
        if (b.action) b.action();
    }
    // An unknown title ends the call here, before the alert is closed.
    ASSERT_TRUE(found) << title;
    // The action comes before the close, so the model's close handler must not undo what the
    // action has just begun.
    if (alert->onClose) alert->onClose();
}

// A session whose saves meet a changed file: each save records a new conflict whose other
// copy cannot be read, so a merge fails.
class SaveConflictAlertsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Counts the saves and also makes each conflict different from the one before.
    int writes = 0;
    std::shared_ptr<DatabaseViewModel> session;

    void SetUp() override {
        auto operations = harness.operations();
        operations.localSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>&, const SymmetricKey*) {
            ++writes;
            // The first conflict carries 64 bytes of 1, the second 64 of 2, and so on. With equal
            // values a second conflict could not be told from the first. The 100 bytes of 7 are no
            // readable database, which is what makes a merge fail.
            return SaveResult::conflict({Bytes(64, static_cast<std::uint8_t>(writes)), Bytes(100, 7)});
        };
        // Makes "Save as Conflict Copy" fail, so its error path can be followed.
        operations.localConflictCopyOperation = [](const DatabaseReference&, const std::string&, ByteView) {
            throw SaveError(SaveErrorCode::databaseLocationUnavailable);
        };
        // Makes "Reload and Re-edit" fail in the same way.
        operations.reload = [](const DatabaseReference&, const SymmetricKey&) -> DatabaseViewModel::ReloadedDatabase {
            throw SaveError(SaveErrorCode::databaseLocationUnavailable);
        };
        session = DatabaseViewModel::make(testing::localReference(), harness.runtime(), std::move(operations));
        SessionHarness::installByHand(*session);
        session->setOpenTimeSHA512(Bytes(64, 1));
    }

    void conflictOnSave(const char* group) {
        // Gives the draft an unsaved change, so there is something to save when the conflict
        // arises.
        session->createGroup(group, sessionUuid(2));
        session->save();
        harness.runAll();
        ASSERT_TRUE(session->saveConflict());
    }
};

TEST_F(SaveConflictAlertsTest, AConflictAlreadyRecordedWaitsForTheNextChange) {
    conflictOnSave("A");
    // Made after the conflict was recorded: the model reacts to a change of the value and not to
    // one it finds at the start.
    auto alerts = SaveConflictAlerts::make(session);
    EXPECT_FALSE(alerts->isPresented());
    EXPECT_FALSE(alerts->alert());

    conflictOnSave("B");  // another conflict value
    EXPECT_TRUE(alerts->isPresented());
    auto alert = alerts->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->id, "save-conflict");
    EXPECT_EQ(alert->title, "Save Conflict");
    EXPECT_EQ(alert->message,
              "The database changed outside Calvento. Merge both sets of changes, reload it, or save your draft as a "
              "sibling conflict copy.");
    EXPECT_EQ(titles(alert), (std::vector<std::string>{"Merge Changes", "Reload and Re-edit",
                                                       "Save as Conflict Copy", "Cancel"}));
    EXPECT_EQ(identifiers(alert), (std::vector<std::string>{"save-conflict.merge", "save-conflict.reload",
                                                            "save-conflict.save-as-copy", "save-conflict.cancel"}));
    // The last of the four; its role marks it as the way out that decides nothing.
    EXPECT_EQ(alert->buttons[3].role, ui::AlertButton::Role::cancel);

    // Cancel keeps the conflict; only a new one brings the alert back.
    press(alert, "Cancel");
    // Whether the alert is open and whether the session has a conflict are separate: Cancel ends
    // the first and leaves the second.
    EXPECT_FALSE(alerts->isPresented());
    EXPECT_TRUE(session->saveConflict());
    conflictOnSave("C");
    EXPECT_TRUE(alerts->isPresented());

    // A change to none leaves an open alert open.
    session->discardDraft();
    EXPECT_FALSE(session->saveConflict());
    EXPECT_TRUE(alerts->isPresented());
}

TEST_F(SaveConflictAlertsTest, AFailedMergeExplainsItselfAndOKBringsTheChoiceBack) {
    auto alerts = SaveConflictAlerts::make(session);
    conflictOnSave("A");
    press(alerts->alert(), "Merge Changes");
    // The choice closes with the press; the merge's outcome comes later, once the queues have run.
    EXPECT_FALSE(alerts->isPresented());
    harness.runAll();

    // This alert comes from the session's merge failure, so it shows although isPresented() is
    // false.
    auto failure = alerts->alert();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->id, "merge-failure");
    EXPECT_EQ(failure->title, "Couldn't Merge Changes");
    // The expected text is built from the failure code, so this checks which failure was reported
    // and not a second copy of its wording.
    EXPECT_EQ(failure->message, DatabaseMergeFailure(DatabaseMergeFailureCode::remoteUnreadable).message());
    EXPECT_EQ(titles(failure), std::vector<std::string>{"OK"});
    EXPECT_EQ(identifiers(failure), std::vector<std::string>{"merge-failure.ok"});
    // A failure still waiting for OK keeps the session from counting as idle.
    EXPECT_FALSE(SaveConflictAlerts::isIdle(*session));

    press(failure, "OK");
    EXPECT_FALSE(session->mergeFailure());
    // OK clears the failure, finds the conflict still recorded and so opens the choice again.
    EXPECT_TRUE(alerts->isPresented());
    EXPECT_EQ(alerts->alert()->id, "save-conflict");

    // The conflict gone meanwhile: OK shows nothing further.
    press(alerts->alert(), "Merge Changes");
    harness.runAll();
    // Kept in a local, because the discard below clears the failure and a later alert() would have
    // nothing to give.
    auto shown = alerts->alert();
    // An empty alert stands in for a missing one, so the id comparison fails instead of
    // dereferencing nothing.
    ASSERT_EQ(shown.value_or(ui::Alert{}).id, "merge-failure");
    session->discardDraft();  // clears conflict and failure alike
    press(shown, "OK");
    // OK looks at the session when it is pressed, not when the alert was built, and finds no
    // conflict.
    EXPECT_FALSE(alerts->isPresented());
    EXPECT_FALSE(alerts->alert());
}

TEST_F(SaveConflictAlertsTest, AFailedActionBecomesTheSessionsSaveErrorEvenAfterTheWindowWent) {
    auto alerts = SaveConflictAlerts::make(session);
    conflictOnSave("A");
    press(alerts->alert(), "Save as Conflict Copy");
    // The action is already under way, so its error must reach the session without passing through
    // this model.
    alerts.reset();  // the window locked away meanwhile
    harness.runAll();
    EXPECT_TRUE(session->saveError());
    // The draft and the conflict stay.
    EXPECT_TRUE(session->saveConflict());
    // A failed copy must not cost the user the edits, so the draft still counts as unsaved.
    EXPECT_TRUE(session->draft()->hasUnsavedChanges());
}

TEST_F(SaveConflictAlertsTest, AFailedReloadIsReportedAfterItClearedTheConflict) {
    auto alerts = SaveConflictAlerts::make(session);
    conflictOnSave("A");
    press(alerts->alert(), "Reload and Re-edit");
    EXPECT_FALSE(alerts->isPresented());
    harness.runAll();
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::databaseLocationUnavailable);
    // Unlike a failed copy, a failed reload leaves no conflict behind, so the save error is the
    // one sign of what happened.
    EXPECT_FALSE(session->saveConflict());
    EXPECT_FALSE(alerts->alert()) << "the failure is the window's save alert, not this one's";
}

TEST_F(SaveConflictAlertsTest, ButtonsOfAnAlertWhoseModelWentDoNothing) {
    auto alerts = SaveConflictAlerts::make(session);
    conflictOnSave("A");
    // This copy outlives the model, and its buttons can still be pressed; their actions must cope
    // with the model being gone.
    auto alert = alerts->alert();
    alerts.reset();
    press(alert, "Merge Changes");
    harness.runAll();
    // Had the merge started, it would have failed on the unreadable copy and left a failure here.
    // Finding none shows that it never began.
    EXPECT_FALSE(session->mergeFailure());
    EXPECT_FALSE(session->mergeSummaryMessage());
}

// "Merge Changes" over a file keepassxc-cli changed while it was open.
TEST(SaveConflictAlertsMergeTest, AMergedConflictShowsTheSummaryAndOKNeverReopensTheChoice) {
    // The skip returns from the test before a harness or a fixture file is set up.
    if (!testing::hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    SessionHarness harness;
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    auto file = harness.root / "user" / "KeepassxcImported.kdbx";
    auto session = harness.unlocked(reference, "fixture");
    auto alerts = SaveConflictAlerts::make(session);

    // The session's own change is made in memory before the tool writes to the file, so each side
    // has something the other lacks.
    session->createGroup("Mine", *session->topLevelGroupID());
    // The tool reads the password from its input and adds an entry at the root of the same file.
    // The path is quoted because the command goes through a shell.
    ASSERT_TRUE(testing::keepassxcCli("fixture\n", "add -q " + testing::shellQuoted(file.string()) + " Theirs"));
    // The file is no longer the one that was opened, so this save records a conflict instead of
    // overwriting the added entry.
    session->save();
    harness.runAll();
    ASSERT_EQ(alerts->alert().value_or(ui::Alert{}).id, "save-conflict");

    press(alerts->alert(), "Merge Changes");
    harness.runAll();
    auto summary = alerts->alert();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->id, "merge-summary");
    EXPECT_EQ(summary->title, "Changes Merged");
    EXPECT_EQ(summary->kind, ui::Alert::Kind::information) << "a success, not a warning";
    // The alert passes on the session's message unchanged, and OK clears it there.
    EXPECT_EQ(summary->message, *session->mergeSummaryMessage());
    EXPECT_EQ(identifiers(summary), std::vector<std::string>{"merge-summary.ok"});
    press(summary, "OK");
    EXPECT_FALSE(session->mergeSummaryMessage());
    // The merge settled the conflict, so no choice is left to come back to.
    EXPECT_FALSE(alerts->alert());

    // The file is read back by another program, so this checks what reached the disk and not just
    // the session's memory. It lists groups with a trailing slash, hence "Mine/" for the group and
    // "Theirs" for the entry.
    auto listing = testing::keepassxcCli("fixture\n", "ls -q " + testing::shellQuoted(file.string()));
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("Mine/"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("Theirs"), std::string::npos) << *listing;
}

// The number sets both id and title, so the expected lines follow from it.
PendingUploadMergedEntry mergedEntry(int n) {
    return {sessionUuid(n), "Entry " + std::to_string(n), std::nullopt, PendingUploadMergedEntry::Change::changed};
}

std::vector<PendingUploadMergedEntry> mergedEntries(int count) {
    std::vector<PendingUploadMergedEntry> out;
    for (int i = 1; i <= count; ++i) out.push_back(mergedEntry(i));
    return out;
}

TEST(PendingUploadMergeSummaryTest, TenLinesThenHowManyWereLeftOut) {
    // Only a merged notice has a summary; no notice and a blocked one both give nothing.
    EXPECT_EQ(PendingUploadMergeAlerts::mergedSummaryText(std::nullopt), std::nullopt);
    EXPECT_EQ(PendingUploadMergeAlerts::mergedSummaryText(PendingUploadMergeNotice::blocked("No", true)),
              std::nullopt);
    EXPECT_EQ(PendingUploadMergeAlerts::mergedSummaryText(PendingUploadMergeNotice::merged("Merged.", {})),
              "Merged.");

    // A blank line parts the message from the entries. Line breaks go between entries, with none
    // after the last.
    std::string ten = "Merged.\n\n";
    // Appended piece by piece: a text put in front of a temporary string draws GCC 12's false
    // -Wrestrict in an optimised build.
    for (int i = 1; i <= 10; ++i) {
        if (i > 1) ten += '\n';
        ten += "Changed \u201CEntry ";
        ten += std::to_string(i);
        ten += "\u201D";
    }
    EXPECT_EQ(PendingUploadMergeAlerts::mergedSummaryText(PendingUploadMergeNotice::merged("Merged.", mergedEntries(10))),
              ten);
    // Twelve entries fill the ten lines and leave two over, 12 - 10 = 2. The ten above fit
    // exactly, so they end without that line.
    EXPECT_EQ(PendingUploadMergeAlerts::mergedSummaryText(PendingUploadMergeNotice::merged("Merged.", mergedEntries(12))),
              ten + "\nand 2 more");
}

class PendingUploadMergeAlertsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Tests reset this pointer to stand for a window that has closed.
    std::shared_ptr<PendingUploadMergeAlerts> alerts;

    void SetUp() override {
        session = harness.make();
        SessionHarness::installByHand(*session);
        alerts = PendingUploadMergeAlerts::make(session, harness.scheduler);
    }
};

TEST_F(PendingUploadMergeAlertsTest, AMergedNoticeIsAcknowledgedWithOK) {
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::merged("Merged.", mergedEntries(1)));
    auto alert = alerts->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "AutoFill Change Merged");
    EXPECT_EQ(alert->message, "Merged.\n\nChanged \u201CEntry 1\u201D");
    EXPECT_EQ(titles(alert), std::vector<std::string>{"OK"});
    EXPECT_EQ(identifiers(alert), std::vector<std::string>{"pending-merge-summary.ok"});
    press(alert, "OK");
    // OK clears the notice in the session itself, so the alert has nothing to come back from.
    EXPECT_FALSE(session->pendingUploadMergeNotice());
    EXPECT_FALSE(alerts->alert());
}

TEST_F(PendingUploadMergeAlertsTest, ANoticeWaitsWhileTheSaveConflictAlertsHaveSomethingToShow) {
    // A conflict recorded by a save that met a changed file.
    auto operations = harness.operations();
    // One fixed conflict will do here, as a single save is made.
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) {
        return SaveResult::conflict({Bytes(64, 9), Bytes(10, 1)});
    };
    session = DatabaseViewModel::make(testing::localReference(), harness.runtime(), std::move(operations));
    SessionHarness::installByHand(*session);
    session->setOpenTimeSHA512(Bytes(64, 1));
    // The model is tied to the session it was made with, so replacing the fixture's session calls
    // for new alerts as well.
    alerts = PendingUploadMergeAlerts::make(session, harness.scheduler);

    session->createGroup("A", sessionUuid(2));
    session->save();
    harness.runAll();
    ASSERT_TRUE(session->saveConflict());
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Blocked.", false));
    // The notice stays in the session and is merely held back. The same is checked for each stage
    // in turn: the conflict, the merge failure, and the conflict again once the failure is
    // dismissed.
    EXPECT_FALSE(alerts->alert());

    session->mergeConflict();  // fails: the other copy is unreadable
    harness.runAll();
    ASSERT_TRUE(session->mergeFailure());
    EXPECT_FALSE(alerts->alert());
    session->dismissMergeFailure();
    EXPECT_FALSE(alerts->alert()) << "the conflict is still recorded";

    session->discardDraft();
    // The notice was not set again: with conflict and failure both gone, the one set earlier now
    // shows.
    auto alert = alerts->alert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Couldn\u2019t Merge AutoFill Change");
}

TEST_F(PendingUploadMergeAlertsTest, ABlockedNoticeOffersExportOnlyWhenItCan) {
    struct Case {
        bool canExport;
        std::vector<std::string> buttons;
        std::vector<std::string> identifiers;
    };
    // The flag adds or removes the export button alone; the other two keep their order and
    // identifiers.
    const Case cases[] = {
        {true,
         {"Export Copy\u2026", "Discard Pending Upload\u2026", "OK"},
         {"pending-merge-failure.export", "pending-merge-failure.discard", "pending-merge-failure.ok"}},
        {false,
         {"Discard Pending Upload\u2026", "OK"},
         {"pending-merge-failure.discard", "pending-merge-failure.ok"}},
    };
    for (const auto& c : cases) {
        session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Blocked.", c.canExport));
        auto alert = alerts->alert();
        EXPECT_EQ(titles(alert), c.buttons);
        EXPECT_EQ(identifiers(alert), c.identifiers);
        EXPECT_EQ(alert->message, "Blocked.");
        EXPECT_EQ(alert->buttons.back().role, ui::AlertButton::Role::cancel);
        // Last but one is Discard in both cases: index 1 of three buttons, index 0 of two.
        EXPECT_EQ(alert->buttons[alert->buttons.size() - 2].role, ui::AlertButton::Role::destructive);
        press(alert, "OK");
        // The notice is cleared at the end of each round, so the next case starts without one.
        EXPECT_FALSE(session->pendingUploadMergeNotice());
    }
}

TEST_F(PendingUploadMergeAlertsTest, ExportFollowsHalfASecondLaterForTheDatabaseOpenWhenPressed) {
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Blocked.", true));
    // Copied before the press, to compare with the request after the session's own reference has
    // changed.
    const auto pressedFor = session->databaseReference();
    press(alerts->alert(), "Export Copy\u2026");
    // The notice goes at once while the request is still to come, so for half a second neither is
    // there.
    EXPECT_FALSE(session->pendingUploadMergeNotice());
    EXPECT_FALSE(alerts->alert());

    auto renamed = pressedFor;
    renamed.nickname = "Renamed";
    session->setDatabaseReference(renamed);
    harness.scheduler.advance(0.4);
    harness.runAll();
    // At 0.4 seconds it is too early; the next 0.1 completes the half second.
    EXPECT_FALSE(alerts->exportRequest());
    harness.scheduler.advance(0.1);
    harness.runAll();
    ASSERT_TRUE(alerts->exportRequest());
    EXPECT_EQ(alerts->exportRequest()->kind, PendingUploadMergeAlerts::ExportRequest::Kind::conflictedPendingUpload);
    // The request keeps the reference from the moment of the press, so the rename in between does
    // not reach it.
    EXPECT_EQ(alerts->exportRequest()->reference, pressedFor);
    // The request stays until it is reported finished.
    alerts->finishExport();
    EXPECT_FALSE(alerts->exportRequest());
}

TEST_F(PendingUploadMergeAlertsTest, DiscardIsConfirmedHalfASecondLaterAndCancelLeavesTheUploadQueued) {
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Blocked.", false));
    press(alerts->alert(), "Discard Pending Upload\u2026");
    EXPECT_FALSE(alerts->alert());
    // 0.49 falls just short of the half second, and the 0.01 below completes it.
    harness.scheduler.advance(0.49);
    harness.runAll();
    EXPECT_FALSE(alerts->isConfirmingDiscard());
    harness.scheduler.advance(0.01);
    harness.runAll();
    auto confirmation = alerts->alert();
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->title, "Discard Pending Upload?");
    EXPECT_EQ(confirmation->message,
              "The change saved through AutoFill will no longer be saved to this database. Calvento keeps a "
              "timestamped backup on this device before discarding it.");
    EXPECT_EQ(titles(confirmation), (std::vector<std::string>{"Discard Upload", "Cancel"}));
    EXPECT_EQ(identifiers(confirmation), (std::vector<std::string>{"", ""})) << "the confirmation names none";
    EXPECT_EQ(confirmation->buttons[0].role, ui::AlertButton::Role::destructive);

    press(confirmation, "Cancel");
    // Discarding takes two presses, so the first one alone commits to nothing.
    EXPECT_FALSE(alerts->isConfirmingDiscard());
    EXPECT_FALSE(alerts->alert()) << "the failure alert does not come back";
}

TEST_F(PendingUploadMergeAlertsTest, ADelayedStepDoesNothingOnceTheWindowWent) {
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Blocked.", true));
    // Held in a local so that a button can still be pressed after the model is gone.
    auto alert = alerts->alert();
    press(alert, "Discard Pending Upload\u2026");
    std::weak_ptr<PendingUploadMergeAlerts> weak = alerts;
    alerts.reset();
    // Expired at once, although the delayed step is still waiting and the alert still exists:
    // neither of them owns the model.
    EXPECT_TRUE(weak.expired());
    // A full second, well past the half-second delay.
    harness.scheduler.advance(1);
    harness.runAll();  // the step finds nothing to act on
    // A button of an alert still on screen after its model went does nothing either.
    session->setPendingUploadMergeNotice(PendingUploadMergeNotice::blocked("Again.", true));
    press(alert, "OK");
    // The new notice would have been cleared if OK had still reached the session.
    EXPECT_TRUE(session->pendingUploadMergeNotice());
}

}  // namespace
}  // namespace tessaly
