#include <gtest/gtest.h>

#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using State = DatabaseViewModel::State;
using Request = DatabaseViewModel::PendingLockRequest;
using AutoLock = SettingsService::AutoLockTimeout;

class DatabaseViewModelLockingTest : public ::testing::Test {
protected:
    SessionHarness harness;

    std::shared_ptr<DatabaseViewModel> unlocked() {
        auto session = harness.make();
        SessionHarness::installByHand(*session);
        return session;
    }

    static void addPendingEdit(DatabaseViewModel& session) {
        auto base = DatabaseDraft(*session.rootGroup(), *session.unlockedMeta(), *session.sessionKey());
        session.setDraft(std::make_shared<const DatabaseDraft>(base.applying(EntryEdit::createGroup(sessionUuid(2), "New"))));
    }

    // Moves the clock and runs what the timers posted.
    void advance(double seconds) {
        harness.scheduler.advance(seconds);
        harness.runAll();
    }
};

TEST_F(DatabaseViewModelLockingTest, TimedSettingLocksAfterThePeriodAndActivityMovesTheDeadline) {
    harness.autoLock = AutoLock::fiveMinutes;
    auto session = unlocked();
    session->resetInactivityTimer();
    advance(240);
    session->setSelectedGroupID(sessionUuid(2));
    advance(299);
    EXPECT_EQ(session->state(), State::unlocked());
    advance(1);
    EXPECT_EQ(session->state(), State::locked());
    EXPECT_FALSE(session->didManuallyLock());
    EXPECT_FALSE(session->hasInactivityTimer());
    EXPECT_EQ(session->inactivityDeadline(), std::nullopt);
}

TEST_F(DatabaseViewModelLockingTest, UntimedSettingsArmNoTimer) {
    struct Case {
        const char* name;
        AutoLock setting;
        bool deadlineIsNow;
    };
    for (const auto& c : {Case{"never", AutoLock::never, false}, Case{"immediately", AutoLock::immediately, true}}) {
        harness.autoLock = c.setting;
        auto session = unlocked();
        session->resetInactivityTimer();
        EXPECT_FALSE(session->hasInactivityTimer()) << c.name;
        EXPECT_EQ(session->inactivityDeadline().has_value(), c.deadlineIsNow) << c.name;
        if (c.deadlineIsNow) {
            EXPECT_EQ(*session->inactivityDeadline(), harness.clock.now());
        }
        advance(3600);
        EXPECT_EQ(session->state(), State::unlocked()) << c.name;
    }

    // A deadline already past is recorded and nothing is scheduled.
    auto session = unlocked();
    auto past = Date{harness.clock.now().secondsSinceReferenceDate - 1};
    session->scheduleInactivityTimer(past);
    EXPECT_EQ(session->inactivityDeadline(), past);
    EXPECT_EQ(session->inactivityTimerInterval(), std::nullopt);
    EXPECT_FALSE(session->hasInactivityTimer());
}

TEST_F(DatabaseViewModelLockingTest, TimerHoldsTheSessionWeakly) {
    auto session = unlocked();
    session->resetInactivityTimer();
    std::weak_ptr<DatabaseViewModel> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    advance(60);  // the timer fires into nothing
}

TEST_F(DatabaseViewModelLockingTest, UnsavedWorkTurnsALockIntoAPendingRequest) {
    auto session = unlocked();
    session->requestLock(false);  // nothing unsaved: locks
    EXPECT_EQ(session->state(), State::locked());
    session->requestLock(true);   // locked: nothing at all
    EXPECT_FALSE(session->didManuallyLock());

    session = unlocked();
    addPendingEdit(*session);
    session->setEditorUnsaved(true, sessionUuid(50));
    session->requestLock(false);
    EXPECT_EQ(session->pendingLockRequest(), (Request{false, Request::Reason::openEditor}));
    EXPECT_EQ(session->pendingLockRequest()->id(), "automatic.openEditor");
    session->setEditorUnsaved(false, sessionUuid(50));
    session->requestLock(true);
    EXPECT_EQ(session->pendingLockRequest(), (Request{true, Request::Reason::draft}));
    EXPECT_EQ(session->state(), State::unlocked());
}

TEST_F(DatabaseViewModelLockingTest, LockDropsEverythingAndRemembersTheSelection) {
    harness.reopenLastEntry = true;
    auto session = unlocked();
    session->setSelectedTag("bank");
    session->setSelectedEntryID(sessionUuid(10));
    session->setSearchText("ba");
    session->setIsSearchActive(true);
    session->setFailedAttempts(2);
    session->requestNewEntry();
    int granted = 0;
    session->onWindowCloseGranted = [&] { ++granted; };
    session->setIsWindowClosePending(true);
    NotificationLog log(session->registrar());

    session->lock(true);
    EXPECT_EQ(session->state(), State::locked());
    EXPECT_EQ(session->lockCycleID(), 1);
    EXPECT_TRUE(session->didManuallyLock());
    EXPECT_EQ(session->selectionToRestore(), (DatabaseViewModel::RestorableSelection{sessionUuid(10), "bank"}));
    EXPECT_EQ(session->rootGroup(), nullptr);
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->sessionKey(), nullptr);
    EXPECT_EQ(session->unlockedMeta(), std::nullopt);
    EXPECT_EQ(session->openedFormatVersion(), std::nullopt);
    EXPECT_EQ(session->entry(sessionUuid(10)), nullptr);
    EXPECT_EQ(session->searchText(), "");
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
    EXPECT_EQ(session->selectedTag(), std::nullopt);
    EXPECT_EQ(harness.pasteboardClears, 1);
    EXPECT_EQ(granted, 1);
    EXPECT_FALSE(session->isWindowClosePending());
    EXPECT_GE(log.count("contentRevision"), 1);
    // Kept across a lock.
    EXPECT_TRUE(session->isSearchActive());
    EXPECT_EQ(session->failedAttempts(), 2);
    EXPECT_EQ(session->newEntryRequestID(), 1);

    // Again on a locked session: the selection stays, the counter moves, manual stays raised.
    session->lock(false);
    EXPECT_EQ(session->lockCycleID(), 2);
    EXPECT_TRUE(session->didManuallyLock());
    EXPECT_TRUE(session->selectionToRestore().has_value());
    EXPECT_EQ(granted, 1);

    harness.reopenLastEntry = false;
    session = unlocked();
    session->setSelectedEntryID(sessionUuid(10));
    session->lock(false);
    EXPECT_EQ(session->selectionToRestore(), std::nullopt);
}

TEST_F(DatabaseViewModelLockingTest, ALockedTreeIsFreedOnAWorkerAndNothingReachesItMeanwhile) {
    for (bool withDraft : {false, true}) {
        SCOPED_TRACE(withDraft ? "with a draft" : "without a draft");
        auto session = unlocked();
        if (withDraft) addPendingEdit(*session);
        session->setSearchText("o");
        ASSERT_FALSE(session->searchResults().empty());
        std::weak_ptr<const KPGroup> opened = session->rootGroup();
        std::weak_ptr<const DatabaseDraft> draft = session->draft();
        harness.runAll();

        session->lock(true);
        // The session lets go at once: no lookup, result or selection reaches the old tree.
        EXPECT_EQ(session->rootGroup(), nullptr);
        EXPECT_EQ(session->draft(), nullptr);
        EXPECT_EQ(session->entry(sessionUuid(20)), nullptr);
        EXPECT_EQ(session->group(sessionUuid(2)), nullptr);
        EXPECT_EQ(session->topLevelGroupID(), std::nullopt);
        EXPECT_TRUE(session->searchResults().empty());
        EXPECT_EQ(session->selectedGroupID(), std::nullopt);
        // The tree, the draft and their tables are freed by the workers, not here.
        EXPECT_FALSE(opened.expired());
        EXPECT_GT(harness.workers.pendingCount(), 0u);
        harness.workers.runUntilIdle();
        EXPECT_TRUE(opened.expired());
        EXPECT_TRUE(draft.expired());

        // A new unlock starts from nothing the old tree left behind.
        SessionHarness::installByHand(*session);
        EXPECT_NE(session->entry(sessionUuid(20)), nullptr);
    }
}

TEST_F(DatabaseViewModelLockingTest, WindowCloseAsksOnlyWhenSomethingIsUnsaved) {
    auto session = unlocked();
    using Decision = DatabaseViewModel::WindowCloseDecision;
    EXPECT_EQ(session->requestWindowClose(), Decision::close);
    EXPECT_FALSE(session->isWindowClosePending());

    addPendingEdit(*session);
    EXPECT_EQ(session->requestWindowClose(), Decision::confirmUnsavedChanges);
    EXPECT_TRUE(session->isWindowClosePending());

    session->setEditorUnsaved(true, sessionUuid(50));
    EXPECT_EQ(session->requestWindowClose(), Decision::awaitLockRequest);
    EXPECT_EQ(session->pendingLockRequest(), (Request{true, Request::Reason::openEditor}));
}

// Keep Editing after an automatic lock request: only a passed check keeps the edits. A wrong
// master password keeps the prompt up for another try; only giving up discards.
TEST_F(DatabaseViewModelLockingTest, KeepEditingNeedsTheOwnersCheckOrTheMasterPassword) {
    using Kind = MasterPasswordAnswer::Kind;
    struct Case {
        const char* name;
        std::optional<bool> owner;                    // none: polkit cannot ask, the prompt does
        std::vector<std::optional<const char*>> typed;  // none: Cancel
        bool staysOpen;
    };
    const Case cases[] = {
        {"owner passes", true, {}, true},
        {"owner fails", false, {}, false},
        {"right password", std::nullopt, {"correct horse"}, true},
        {"wrong, then right", std::nullopt, {"wrong horse", "correct horse"}, true},
        {"wrong, then cancelled", std::nullopt, {"wrong horse", std::nullopt}, false},
        {"prompt cancelled", std::nullopt, {std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.ownerCheckAvailable = c.owner.has_value();
        harness.ownerCheckPasses = c.owner.value_or(false);
        harness.passwordPrompts.clear();
        auto session = unlocked();
        addPendingEdit(*session);
        session->requestLock(false);
        session->keepEditing();
        if (!c.owner) {
            ASSERT_EQ(harness.passwordPrompts.size(), 1u);
            auto& prompt = harness.passwordPrompts.front();
            EXPECT_TRUE(prompt.hasPassword());
            for (const auto& typed : c.typed) {
                prompt(typed ? std::optional<SecureString>(SecureString(*typed)) : std::nullopt);
                // Checks run off the main thread; nothing is decided before they answer.
                if (typed) {
                    EXPECT_EQ(session->state(), State::unlocked());
                }
                harness.runAll();
                if (typed && std::string_view(*typed) == "wrong horse") {
                    EXPECT_TRUE(prompt.isOpen()) << "a wrong password closed the prompt";
                    EXPECT_EQ(prompt.answers().back(), (MasterPasswordAnswer{Kind::wrong, 0}));
                    EXPECT_EQ(session->state(), State::unlocked());
                    EXPECT_NE(session->pendingLockRequest(), std::nullopt);
                }
            }
            EXPECT_FALSE(prompt.isOpen());
        }
        harness.runAll();
        EXPECT_EQ(session->state() == State::unlocked(), c.staysOpen);
        EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
        EXPECT_EQ(session->draft() != nullptr, c.staysOpen);
    }
}

// The prompt's wrong passwords are failed unlocks: from the third on, the unlock screen's pause
// refuses further tries unchecked, a wait passes with the clock, and a pass starts the count
// afresh. What is left of the pause carries over to the unlock screen after a lock.
TEST_F(DatabaseViewModelLockingTest, TheMasterPasswordPromptGuessesNoFasterThanTheUnlockScreen) {
    using Kind = MasterPasswordAnswer::Kind;
    auto session = unlocked();
    std::vector<MasterPasswordAnswer> answers;
    auto type = [&](const char* password) {
        session->checkMasterPassword(SecureString(password), [&](MasterPasswordAnswer a) { answers.push_back(a); });
        harness.runAll();
        return answers.back();
    };
    EXPECT_EQ(type("wrong 1"), (MasterPasswordAnswer{Kind::wrong, 0}));
    EXPECT_EQ(type("wrong 2"), (MasterPasswordAnswer{Kind::wrong, 0}));
    EXPECT_EQ(type("wrong 3"), (MasterPasswordAnswer{Kind::wrong, 2}));
    EXPECT_EQ(session->failedAttempts(), 3);
    // Refused unchecked while the pause runs, the right password too; nothing more is counted.
    EXPECT_EQ(type("correct horse"), (MasterPasswordAnswer{Kind::waiting, 2}));
    harness.clock.advance(1.5);
    EXPECT_EQ(type("wrong 4"), (MasterPasswordAnswer{Kind::waiting, 1}));
    EXPECT_EQ(session->failedAttempts(), 3);
    harness.clock.advance(0.5);
    EXPECT_EQ(type("wrong 4"), (MasterPasswordAnswer{Kind::wrong, 4}));
    harness.clock.advance(4);
    EXPECT_EQ(type("correct horse"), (MasterPasswordAnswer{Kind::passed, 0}));
    EXPECT_EQ(session->failedAttempts(), 0);
    EXPECT_EQ(type(""), (MasterPasswordAnswer{Kind::wrong, 0})) << "an empty password is never one";

    // Two more make three: the unlock screen, after a lock, keeps the pause.
    type("wrong 1");
    EXPECT_EQ(type("wrong 2"), (MasterPasswordAnswer{Kind::wrong, 2}));
    session->lock(true);
    harness.runAll();
    session->unlock(SecureString("correct horse"), std::nullopt);
    harness.runAll();
    ASSERT_EQ(session->state().kind, State::Kind::error);
    EXPECT_EQ(session->state().failure->errorCode, "auth.locked_out");

    // Locked: nothing to check against.
    EXPECT_EQ(type("correct horse"), (MasterPasswordAnswer{Kind::closed, 0}));
    // A lock while a check runs: its answer finds nothing left.
    auto reopened = unlocked();
    std::optional<MasterPasswordAnswer> late;
    reopened->checkMasterPassword(SecureString("correct horse"), [&](MasterPasswordAnswer a) { late = a; });
    reopened->lock(true);
    harness.runAll();
    EXPECT_EQ(late, (MasterPasswordAnswer{Kind::closed, 0}));
}

// A key file alone has no password to ask for: the prompt is told so, an empty password is not
// taken for one, and Keep Editing leaves the request pending rather than discarding.
TEST_F(DatabaseViewModelLockingTest, AKeyFileAloneHasNoMasterPasswordToAskFor) {
    harness.ownerCheckAvailable = false;
    auto session = unlocked();
    const SecureBytes keyFile{'k', 'e', 'y', '\n'};
    EXPECT_TRUE(session->hasMasterPassword());
    for (auto key : {KDBXCrypto::compositeKey(std::nullopt, ByteView(keyFile)),
                     KDBXCrypto::compositeKeyWithEmptyPassword(ByteView(keyFile))}) {
        session->setCompositeKey(std::make_shared<const SymmetricKey>(key));
        session->setSessionKeyFileData(keyFile);
        EXPECT_FALSE(session->hasMasterPassword());
        addPendingEdit(*session);
        session->requestLock(false);
        harness.passwordPrompts.clear();
        session->keepEditing();
        ASSERT_EQ(harness.passwordPrompts.size(), 1u);
        EXPECT_FALSE(harness.passwordPrompts.front().hasPassword());
        harness.passwordPrompts.front()(std::nullopt);
        harness.runAll();
        EXPECT_EQ(session->state(), State::unlocked());
        EXPECT_NE(session->draft(), nullptr);
        EXPECT_NE(session->pendingLockRequest(), std::nullopt);
        EXPECT_FALSE(session->isConfirmingOwner());
        session->discardDraft();
        session->setPendingLockRequest(std::nullopt);
    }
}

// Where the owner's check cannot run and the application installed no master-password prompt,
// Keep Editing once discarded the edits at once. Now the request waits; the prompt installed
// later checks the typed password together with the session's key file.
TEST_F(DatabaseViewModelLockingTest, KeepEditingWithoutAWayToAskNeverDiscards) {
    harness.ownerCheckAvailable = false;
    auto operations = harness.operations();
    operations.masterPasswordPrompt = nullptr;
    auto session = DatabaseViewModel::make(localReference(), harness.runtime(), operations);
    SessionHarness::installByHand(*session);
    const SecureBytes keyFile{'k', 'e', 'y', '\n'};
    session->setCompositeKey(std::make_shared<const SymmetricKey>(
        KDBXCrypto::compositeKey(std::string_view("correct horse"), ByteView(keyFile))));
    session->setSessionKeyFileData(keyFile);
    addPendingEdit(*session);
    session->requestLock(false);
    const auto request = session->pendingLockRequest();
    ASSERT_TRUE(request.has_value());

    session->keepEditing();
    harness.runAll();
    EXPECT_EQ(session->state(), State::unlocked());
    EXPECT_NE(session->draft(), nullptr);
    EXPECT_EQ(session->pendingLockRequest(), request);
    EXPECT_FALSE(session->isConfirmingOwner());

    std::vector<ScriptedMasterPasswordPrompt> asked;
    session->setMasterPasswordPrompt([&](MasterPasswordRequest request) { asked.emplace_back(std::move(request)); });
    session->keepEditing();
    session->keepEditing();  // a second press while the prompt is up asks nothing more
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(session->isConfirmingOwner());
    asked.front()(SecureString("correct horse"));
    harness.runAll();
    EXPECT_EQ(session->state(), State::unlocked());
    EXPECT_NE(session->draft(), nullptr);
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);

    // The same password without the key file is not the database's key.
    session->setSessionKeyFileData(std::nullopt);
    session->requestLock(false);
    session->keepEditing();
    ASSERT_EQ(asked.size(), 2u);
    asked.back()(SecureString("correct horse"));
    harness.runAll();
    EXPECT_TRUE(asked.back().isOpen());
    asked.back()(std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->state(), State::locked());
    EXPECT_EQ(session->draft(), nullptr);
}

// A conflict or a failed merge is about the edits of its time: a new edit ends the conflict,
// and discarding the edits ends both.
TEST_F(DatabaseViewModelLockingTest, EditsAndDiscardsClearTheOutcomesTheyMakeStale) {
    auto operations = harness.operations();
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) {
        return SaveResult::conflict(SaveConflict{Bytes(64, 2), Bytes{'n', 'o', 't', ' ', 'k', 'd', 'b', 'x'}});
    };
    auto session = DatabaseViewModel::make(localReference(), harness.runtime(), operations);
    SessionHarness::installByHand(*session);
    session->setOpenTimeSHA512(Bytes(64, 1));
    session->createGroup("A", sessionUuid(2));
    session->save();
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    session->createGroup("B", sessionUuid(2));
    EXPECT_EQ(session->saveConflict(), std::nullopt);

    session->save();
    harness.runAll();
    session->mergeConflict();
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    ASSERT_TRUE(session->mergeFailure().has_value());
    session->discardDraft();
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    EXPECT_EQ(session->mergeFailure(), std::nullopt);
}

TEST_F(DatabaseViewModelLockingTest, KeepEditingOnAManualRequestAsksNothing) {
    auto session = unlocked();
    addPendingEdit(*session);
    session->requestLock(true);
    session->setIsWindowClosePending(true);
    session->keepEditing();
    EXPECT_EQ(harness.ownerChecks, 0);
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    EXPECT_FALSE(session->isWindowClosePending());
    EXPECT_TRUE(session->hasInactivityTimer());
}

TEST_F(DatabaseViewModelLockingTest, AnOwnerCheckAnsweredAfterALockChangesNothing) {
    auto session = unlocked();
    addPendingEdit(*session);
    session->requestLock(false);
    session->keepEditing();
    session->lock(true);
    harness.runAll();
    EXPECT_EQ(harness.ownerChecks, 1);
    EXPECT_EQ(session->lockCycleID(), 1);
    EXPECT_TRUE(session->didManuallyLock());
}

}  // namespace
}  // namespace tessaly::testing
