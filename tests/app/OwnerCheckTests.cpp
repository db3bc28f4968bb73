/*
 * Checks how owner checks are decided and what depends on them, without showing a window. The
 * fixture plays polkit through two fields and keeps the dialog's model, so a test calls confirm(),
 * runs h.runAll(), and then answers the prompt, if one opened, through answerPrompt(). Verdicts
 * land in an optional whose empty state means undecided. The later tests follow the answer to
 * where it is used: a session's Keep Editing, the copy commands and the lock monitor.
 */
#include <gtest/gtest.h>

#include "Tessaly/app/shell/LockMonitorCore.hpp"
#include "Tessaly/app/shell/MasterPasswordPromptModel.hpp"
#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::sessionUuid;
using Purpose = OwnerCheck::Purpose;

// Wraps an object owned elsewhere in a shared_ptr whose deleter does nothing. The object must
// outlive every copy of the pointer; here the fixture's harness does.
template <typename T>
std::shared_ptr<T> borrowed(T& value) {
    return std::shared_ptr<T>(&value, [](T*) {});
}

// One owner check over the harness's session, with polkit and the dialog played by the test.
struct OwnerCheckTest : ::testing::Test {
    ShellHarness h;
    // Read when the check calls back, not when it is made, so a test can change both polkit fields
    // between two confirms on the same check.
    bool polkitAvailable = false;
    std::optional<bool> polkitAnswer;  // none: no agent answered after all
    std::vector<std::string> polkitReasons;
    // One element for each prompt opened. A wrong password that keeps its prompt up must not add
    // another.
    std::vector<Purpose> prompts;
    // The dialog's own model over the request the check made.
    std::shared_ptr<MasterPasswordPromptModel> prompt;

    // The closures capture the fixture, so the returned check must not outlive it. Without changes
    // to the polkit fields, polkit is unavailable and the check turns to the prompt.
    OwnerCheck make() {
        OwnerCheck::Environment environment;
        environment.canAuthenticateDeviceOwner = [this] { return polkitAvailable; };
        environment.authenticateDeviceOwner = [this](const std::string& reason) {
            polkitReasons.push_back(reason);
            return polkitAnswer;
        };
        environment.promptForMasterPassword = [this](Purpose purpose, MasterPasswordRequest request) {
            prompts.push_back(purpose);
            // The request moves into the model, so the model's life decides the request's: letting
            // go of an unanswered prompt counts as a cancel.
            prompt = MasterPasswordPromptModel::make(purpose, std::move(request));
        };
        environment.currentSession = [this] { return h.root->session(); };
        environment.mainQueue = borrowed<MainQueue>(h.mainQueue);
        environment.workers = borrowed<WorkerPool>(h.workers);
        return OwnerCheck(std::move(environment));
    }

    // OK with a typed password, or Cancel for none; then the check's answer.
    void answerPrompt(std::optional<SecureString> typed) {
        ASSERT_TRUE(prompt);
        if (typed) {
            // This only starts the check of the password; the verdict arrives in h.runAll() below.
            prompt->confirm(std::move(*typed));
        } else {
            prompt->cancel();
        }
        h.runAll();
    }

    // An unlocked session whose selected entry 10 has the password "s3cret".
    DatabaseViewModel& withPassword() {
        auto& session = h.openUnlocked();
        // The edit is made on a deep copy, which then replaces the session's tree as a whole.
        auto tree = session.currentRootGroup()->deepCopy();
        // Entries hold their password sealed under the session's key, so the session has to be
        // unlocked before this line.
        tree->entries[0].password = EncryptedValue::seal(std::string_view("s3cret"), *session.sessionKey());
        session.setRootGroup(tree);
        // The indexes have to follow the new tree, so they are rebuilt after it is installed.
        session.rebuildIndexes();
        // The copy commands act on the selected entry; the tests expect their records to name this
        // one.
        session.setSelectedEntryID(sessionUuid(10));
        return session;
    }
};

TEST_F(OwnerCheckTest, PolkitFirstThenTheMasterPasswordNeverNothing) {
    enum class Typed { notAsked, right, wrong, cancelled };
    struct Case {
        const char* name;
        bool polkit;
        std::optional<bool> polkitAnswer;
        // The answers given in turn to one prompt. An empty list means that no prompt may appear
        // at all.
        std::vector<Typed> typed;
        bool passed;
    };
    const std::vector<Case> cases{
        {"polkit passes", true, true, {}, true},
        {"polkit refuses: no second road", true, false, {}, false},
        {"no agent answered, right password", true, std::nullopt, {Typed::right}, true},
        {"no agent answered, cancelled", true, std::nullopt, {Typed::cancelled}, false},
        {"no polkit, right password", false, std::nullopt, {Typed::right}, true},
        {"no polkit, wrong then right", false, std::nullopt, {Typed::wrong, Typed::right}, true},
        {"no polkit, wrong then cancelled", false, std::nullopt, {Typed::wrong, Typed::cancelled}, false},
        {"no polkit, cancelled", false, std::nullopt, {Typed::cancelled}, false},
    };
    // All cases share one session, so its count of failed attempts carries over. The right
    // password clears it and the table never has three wrong ones in a row; a case that did would
    // start the pause and change the error text expected below.
    h.openUnlocked();
    auto check = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        polkitAvailable = c.polkit;
        polkitAnswer = c.polkitAnswer;
        prompts.clear();
        // Drops the previous case's model, so the assertion in the loop cannot be met by a stale
        // prompt.
        prompt = nullptr;
        std::optional<bool> result;
        check.confirm(Purpose::copyPassword, [&](bool passed) { result = passed; });
        h.runAll();
        // Holds both ways: a polkit verdict of true or false opens no prompt, while a missing
        // polkit or a missing answer opens one.
        EXPECT_EQ(prompts.empty(), c.typed.empty());
        for (Typed typed : c.typed) {
            ASSERT_TRUE(prompt);
            EXPECT_FALSE(result) << "decided before the password was typed";
            EXPECT_EQ(prompts.front(), Purpose::copyPassword);
            // Left empty for a cancelled case, which answerPrompt() turns into cancel().
            std::optional<SecureString> password;
            if (typed == Typed::right) password = SecureString("correct horse");
            // Differs from the right password by one trailing space, so this also shows that typed
            // text is not trimmed.
            if (typed == Typed::wrong) password = SecureString("correct horse ");
            answerPrompt(std::move(password));
            if (typed == Typed::wrong) {
                // The prompt stays up and says why.
                EXPECT_FALSE(prompt->isClosed());
                EXPECT_EQ(prompt->errorText(), "The master password is incorrect. Try again.");
                EXPECT_FALSE(result);
            }
        }
        // For wrong then right the count is still 1, since both answers went to the same prompt.
        EXPECT_EQ(prompts.size(), c.typed.empty() ? 0u : 1u) << "asked again instead of keeping the prompt";
        // An optional that is still empty equals neither true nor false, so a check that never
        // answered fails here.
        EXPECT_EQ(result, c.passed);
    }
    // The reason handed to polkit follows from the purpose, here copyPassword.
    EXPECT_EQ(polkitReasons.front(), "Copy password");
}

// The dialog's rules: what it says and allows, the wrong password and the failed-unlock pause
// said in it, and a lock that ends it.
TEST_F(OwnerCheckTest, ThePromptSaysWhyAndPausesAsTheUnlockScreenDoes) {
    h.openUnlocked();
    auto check = make();
    std::optional<bool> result;
    check.confirm(Purpose::typePassword, [&](bool passed) { result = passed; });
    h.runAll();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->takesPassword());
    EXPECT_TRUE(prompt->showsCancel());
    EXPECT_EQ(prompt->message(), OwnerCheck::promptMessage(Purpose::typePassword));
    EXPECT_EQ(prompt->errorText(), "");
    // The argument tells whether the field is empty: OK is refused with nothing typed and allowed
    // once there is text.
    EXPECT_FALSE(prompt->canConfirm(true));
    EXPECT_TRUE(prompt->canConfirm(false));

    // Checking: OK waits for the answer.
    prompt->confirm(SecureString("guess 1"));
    EXPECT_TRUE(prompt->isChecking());
    EXPECT_FALSE(prompt->canConfirm(false));
    h.runAll();
    EXPECT_FALSE(prompt->isChecking());
    answerPrompt(SecureString("guess 2"));
    // The third failure, counting "guess 1" above, starts the pause.
    answerPrompt(SecureString("guess 3"));
    EXPECT_EQ(prompt->errorText(), "The master password is incorrect. Try again in 2 seconds.");
    EXPECT_EQ(h.session().failedAttempts(), 3);
    answerPrompt(SecureString("correct horse"));
    EXPECT_EQ(prompt->errorText(), "Too many failed attempts. Try again in 2 seconds.");
    EXPECT_FALSE(result) << "the right password taken during the pause";
    // 2 - 1.2 leaves 0.8 seconds, which the message rounds up to "1 second".
    h.clock.advance(1.2);
    answerPrompt(SecureString("correct horse"));
    EXPECT_EQ(prompt->errorText(), "Too many failed attempts. Try again in 1 second.");
    // The clock now stands 2.2 seconds after the third failure. The try made at 1.2 seconds did
    // not restart the pause, or this one would be refused as well.
    h.clock.advance(1);
    answerPrompt(SecureString("correct horse"));
    EXPECT_TRUE(prompt->isClosed());
    EXPECT_TRUE(prompt->passed());
    EXPECT_EQ(result, true);
    // Passing the check clears the count, so later mistakes start again from zero.
    EXPECT_EQ(h.session().failedAttempts(), 0);

    // A lock while the prompt is up: the next OK finds nothing to check and closes it.
    result.reset();
    check.confirm(Purpose::revealPassword, [&](bool passed) { result = passed; });
    h.runAll();
    // The lock alone does not take the prompt away; the answer below still finds it. The password
    // typed there is the right one, yet the verdict is false because the session is no longer
    // open.
    h.session().lock(true);
    h.runAll();
    answerPrompt(SecureString("correct horse"));
    EXPECT_TRUE(prompt->isClosed());
    EXPECT_EQ(result, false);

    // A dialog that goes without an answer (its window gone) is a cancel.
    h.openUnlocked();
    result.reset();
    check.confirm(Purpose::copyPassword, [&](bool passed) { result = passed; });
    h.runAll();
    // Releases the fixture's hold on the model without confirm() or cancel(). The check must still
    // report, or its caller would wait for ever.
    prompt = nullptr;
    h.runAll();
    EXPECT_EQ(result, false);
}

// A key file alone: the prompt says there is nothing to ask for, takes no password, and its OK
// passes nothing. An empty password once passed for the key.
TEST_F(OwnerCheckTest, AKeyFileAloneLeavesNothingToAskFor) {
    auto& session = h.openUnlocked();
    ShellHarness::useKeyFileAlone(session);
    auto check = make();
    // Each purpose has to give its own message, and none may turn a plain OK into a pass.
    for (Purpose purpose : {Purpose::typePassword, Purpose::copyPassword, Purpose::revealPassword,
                            Purpose::keepEditing, Purpose::changeMasterKey}) {
        std::optional<bool> result;
        check.confirm(purpose, [&](bool passed) { result = passed; });
        h.runAll();
        ASSERT_TRUE(prompt);
        EXPECT_FALSE(prompt->takesPassword());
        EXPECT_FALSE(prompt->showsCancel());
        // There is no field to fill, so OK is available although nothing is typed, unlike in a
        // prompt that takes a password.
        EXPECT_TRUE(prompt->canConfirm(true));
        EXPECT_EQ(prompt->message(), OwnerCheck::noPasswordMessage(purpose));
        EXPECT_NE(prompt->message().find("no master password"), std::string::npos);
        // The OK of this prompt: it closes the model and reports false.
        prompt->confirm(SecureString());
        h.runAll();
        EXPECT_TRUE(prompt->isClosed());
        EXPECT_EQ(result, false);
    }
    // Five acknowledged prompts leave the count at zero, so they cannot bring on the failed-unlock
    // pause.
    EXPECT_EQ(session.failedAttempts(), 0);
}

TEST_F(OwnerCheckTest, WithoutADialogOrASessionNothingPasses) {
    auto check = make();
    std::optional<bool> result;
    // With no session there is no key to hold a password against, so the check fails at once and
    // opens no prompt.
    check.confirm(Purpose::typePassword, [&](bool passed) { result = passed; });  // no session open
    h.runAll();
    EXPECT_EQ(result, false);
    EXPECT_TRUE(prompts.empty());

    h.openUnlocked();
    // Neither polkit nor a dialog is wired here, only the queues and the session. With no way to
    // ask, the answer has to be false, not a pass by default and not silence.
    OwnerCheck::Environment bare;
    bare.mainQueue = borrowed<MainQueue>(h.mainQueue);
    bare.workers = borrowed<WorkerPool>(h.workers);
    bare.currentSession = [this] { return h.root->session(); };
    result.reset();
    // The temporary check is destroyed at the end of this statement, before the queue runs, and
    // the answer has to arrive all the same.
    OwnerCheck(bare).confirm(Purpose::typePassword, [&](bool passed) { result = passed; });
    h.runAll();
    EXPECT_EQ(result, false);
}

// The session's Keep Editing asks through the program's dialog and keeps the edits only for
// the right password.
TEST_F(OwnerCheckTest, KeepEditingAsksInTheDialogAndHoldsTheAnswerAgainstTheKey) {
    // The harness's root has no session open in this test. The password is judged through the
    // request that the session below makes itself, not through the check's currentSession.
    auto check = make();
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password, then cancelled");
        auto operations = h.operations();
        // Rules out device authentication for the session, so that keepEditing() turns to the
        // master password prompt.
        operations.deviceOwnerAuthAvailabilityCheck = [] { return false; };
        operations.masterPasswordPrompt = check.sessionPrompt();
        auto session = DatabaseViewModel::make(testing::localReference(), h.runtime(), std::move(operations));
        ShellHarness::installByHand(*session);
        // Creates the unsaved edit that the rest is about; without it there would be nothing to
        // keep or discard.
        session->createGroup("New", sessionUuid(1));
        prompts.clear();
        // With unsaved changes this does not lock yet: the session is still unlocked below while
        // the owner is being asked. The order matters, as keepEditing() answers this pending
        // request.
        session->requestLock(false);
        session->keepEditing();
        ASSERT_EQ(prompts, std::vector<Purpose>{Purpose::keepEditing});
        EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked) << "nothing decided yet";
        answerPrompt(SecureString(right ? "correct horse" : "wrong"));
        // The right password closes the prompt; the wrong one leaves it up, with the edits still
        // undecided.
        EXPECT_EQ(prompt->isClosed(), right);
        EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked) << "a wrong password discarded";
        // Cancelling is what gives the edits up. Only then does the session leave the unlocked
        // state.
        if (!right) answerPrompt(std::nullopt);  // gives up
        EXPECT_EQ(session->state().kind == DatabaseViewModel::State::Kind::unlocked, right);
        // The draft is tested first because it may be gone once the session is no longer unlocked.
        EXPECT_EQ(session->draft() && session->draft()->hasUnsavedChanges(), right);
    }
}

TEST_F(OwnerCheckTest, CopyPasswordAsksFirstWhenTheSettingIsOnAndRecordsTheCopy) {
    auto& session = withPassword();
    int checks = 0;
    // Keeps the callback of the latest request, so the test chooses when the owner answers and
    // what may happen before that.
    std::function<void(bool)> answer;
    // Captured by reference, so changing it later also affects commands already built.
    bool required = true;
    ShellCommands::Environment environment;
    environment.copy = [&](std::string_view text) { h.copied.emplace_back(text); };
    environment.requiresOwnerCheckToCopy = [&] { return required; };
    environment.confirmOwnerToCopy = [&](std::function<void(bool)> done) {
        ++checks;
        answer = std::move(done);
    };
    ShellCommands commands(*h.root, environment);

    commands.copyPassword();
    ASSERT_EQ(checks, 1);
    EXPECT_TRUE(h.copied.empty()) << "copied before the owner answered";
    // A refusal must leave no trace: nothing copied and no copy recorded on the session.
    answer(false);
    EXPECT_TRUE(h.copied.empty());
    EXPECT_FALSE(session.lastEntryCopy());

    commands.copyPassword();
    answer(true);
    EXPECT_EQ(h.copied, std::vector<std::string>{"s3cret"});
    ASSERT_TRUE(session.lastEntryCopy());
    EXPECT_EQ(session.lastEntryCopy()->entryID, sessionUuid(10));
    EXPECT_EQ(session.lastEntryCopy()->field, CopiedEntryField::password);
    // Kept to compare with a later copy of the same field of the same entry.
    auto first = session.lastEntryCopy()->id;

    // A lock while the owner is asked: the key is gone and nothing is copied.
    commands.copyPassword();
    session.lock(true);
    h.runAll();
    // The owner's yes comes too late. The count stays at 1, the copy made before the lock.
    answer(true);
    EXPECT_EQ(h.copied.size(), 1u);

    // The setting off: copied at once, recorded afresh.
    auto& again = withPassword();
    required = false;
    commands.copyPassword();
    // Three checks so far: one refused, one passed and one overtaken by the lock. The copy just
    // made with the setting off added none.
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(h.copied.back(), "s3cret");
    ASSERT_TRUE(again.lastEntryCopy());
    EXPECT_NE(again.lastEntryCopy()->id, first);

    // The setting on without any check to make: never copied unchecked.
    required = true;
    // Only the copy callback is wired; both owner check callbacks stay unset. A password must not
    // slip through because nobody can be asked.
    ShellCommands::Environment withoutCheck;
    withoutCheck.copy = environment.copy;
    ShellCommands unchecked(*h.root, withoutCheck);
    unchecked.copyPassword();
    // Still the two earlier copies: one approved by the owner, one made with the setting off.
    EXPECT_EQ(h.copied.size(), 2u);
}

TEST_F(OwnerCheckTest, EveryCopyCommandRecordsItsField) {
    auto& session = withPassword();
    auto tree = session.currentRootGroup()->deepCopy();
    // Gives the entry a user name and a URL, so that both commands below have something to copy.
    tree->entries[0].username = "ann";
    tree->entries[0].url = "https://bank.example";
    session.setRootGroup(tree);
    session.rebuildIndexes();
    // No owner check is wired here, and these commands still copy: unlike the password, the user
    // name and the URL do not need one.
    ShellCommands::Environment environment;
    environment.copy = [&](std::string_view text) { h.copied.emplace_back(text); };
    ShellCommands commands(*h.root, environment);
    std::vector<Uuid> ids;
    // Pairs each command with the field its record should name. The user name comes first and
    // last, so ids[0] and ids[2] belong to the same field of the same entry.
    for (auto [command, field] : std::vector<std::pair<void (ShellCommands::*)(), CopiedEntryField>>{
             {&ShellCommands::copyUsername, CopiedEntryField::username},
             {&ShellCommands::copyURL, CopiedEntryField::url},
             {&ShellCommands::copyUsername, CopiedEntryField::username}}) {
        (commands.*command)();
        ASSERT_TRUE(session.lastEntryCopy());
        EXPECT_EQ(session.lastEntryCopy()->field, field);
        EXPECT_EQ(session.lastEntryCopy()->entryID, sessionUuid(10));
        ids.push_back(session.lastEntryCopy()->id);
    }
    EXPECT_NE(ids[0], ids[2]) << "the same field copied twice is a new event";
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// polkit's agent takes the focus: under the "app deactivates" policy that must not lock the
// database the owner is proving to own, or a copy after the prompt finds it locked.
TEST_F(OwnerCheckTest, TheOwnersPromptIsNoDeactivation) {
    h.openUnlocked();
    std::vector<LockMonitorCore::Trigger> triggers;
    // The policy is fixed to locking on deactivation, so a missing trigger below can only come
    // from the owner prompt.
    LockMonitorCore core(LockMonitorCore::Environment{
        [] { return SettingsService::MacLockPolicy::appDeactivates; }, &SystemClock::shared()});
    core.onLockTriggered = [&](LockMonitorCore::Trigger trigger) { triggers.push_back(trigger); };

    polkitAvailable = true;
    polkitAnswer = true;
    std::optional<bool> result;
    auto check = make();
    check.confirm(Purpose::copyPassword, [&](bool passed) {
        result = passed;
        // The mark is cleared before the callback runs, so code that acts on the answer no longer
        // counts as being inside the prompt.
        EXPECT_FALSE(LockMonitorCore::isOwnerPromptOpen()) << "closed before the answer is used";
    });
    // Nothing has run from the queue yet, so confirm() itself must set the mark. It is read
    // through a static function, which is how the monitor learns of a check it holds no reference
    // to.
    EXPECT_TRUE(LockMonitorCore::isOwnerPromptOpen());
    core.applicationResignedActive();
    EXPECT_TRUE(triggers.empty());
    h.runAll();
    EXPECT_EQ(result, true);
    EXPECT_FALSE(LockMonitorCore::isOwnerPromptOpen());
    // The same call now fires, which shows that the monitor was listening all along. Exactly one
    // trigger also means that the deactivation during the prompt was dropped, not put off until
    // later.
    core.applicationResignedActive();
    EXPECT_EQ(triggers, std::vector<LockMonitorCore::Trigger>{LockMonitorCore::Trigger::appResignedActive});
}

}  // namespace
}  // namespace tessaly
