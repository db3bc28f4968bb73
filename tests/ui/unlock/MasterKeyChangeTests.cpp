/*
 * Drives the master key change model through validation, key file choice, confirmation, owner
 * check and the change itself. Most tests run it over doubles that record each request and keep
 * its completion, so the test decides when and how a load, an owner check or a change ends. Those
 * completions are found by index in order of arrival, which means that adding a request early in a
 * test shifts the indexes after it. The last test uses a real session instead and lets
 * keepassxc-cli open the saved file.
 */
#include <gtest/gtest.h>

#include "Tessaly/session/RekeyError.hpp"
#include "Tessaly/ui/unlock/MasterKeyChangeViewModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using Model = MasterKeyChangeViewModel;
using KeyFileChange = Model::KeyFileChange;

// One recorded call of changeOperation. The optionals keep "not given" apart from "given but
// empty", and the password is held as a plain string so that it compares directly with a literal.
struct ChangeCall {
    std::optional<std::string> password;
    std::optional<SecureBytes> keyFileData;
    std::optional<Bytes> bookmark;
    std::optional<std::string> filename;
};

SecureBytes secure(std::string_view text) { return SecureBytes(text.begin(), text.end()); }

// A model over doubles: the key file load and the change wait until the test answers them.
struct Doubles {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    std::vector<ChangeCall> calls;
    // Filled together with calls, so pendingChanges[i] answers calls[i]. Entries stay after they
    // are answered, and indexes keep counting through a whole test. A null exception_ptr means
    // success.
    std::vector<std::function<void(std::exception_ptr)>> pendingChanges;
    std::vector<std::function<void(std::optional<Model::LoadedKeyFile>)>> pendingLoads;
    bool bookmarkFails = false;
    bool ownerAvailable = false;
    std::vector<std::function<void(Model::OwnerCheck)>> ownerChecks;

    // The environment points at the queues and its lambdas capture this, so a Doubles must stay in
    // place and outlive the models made from it.
    Model::Environment environment() {
        Model::Environment e;
        e.mainQueue = &mainQueue;
        e.workers = &workers;
        // The contents are derived from the file name, so a test can tell which file was read:
        // new.key yields "bytes of new.key". The name unreadable.key is the one that fails.
        e.readFile = [](const std::filesystem::path& url) {
            if (url.filename() == "unreadable.key") throw std::runtime_error("The file couldn't be read.");
            return toBytes("bytes of " + url.filename().string());
        };
        // The flag is read at the time of the call, so a test can switch the failure on and off
        // for a model that already exists.
        e.createBookmark = [this](const std::filesystem::path&) {
            if (bookmarkFails) throw std::runtime_error("The bookmark couldn't be made.");
            return Bytes{0xB0};
        };
        e.loadCurrentKeyFile = [this](auto completion) { pendingLoads.push_back(std::move(completion)); };
        e.changeOperation = [this](std::optional<SecureString> password, std::optional<SecureBytes> data,
                                   std::optional<Bytes> bookmark, std::optional<std::string> filename,
                                   std::function<void(std::exception_ptr)> completion) {
            // The view is copied into its own string because the SecureString ends with this call.
            // A missing password is recorded as nullopt, not as an empty string.
            calls.push_back({password ? std::optional<std::string>(std::string(password->view())) : std::nullopt,
                             std::move(data), std::move(bookmark), std::move(filename)});
            pendingChanges.push_back(std::move(completion));
        };
        e.canAuthenticateDeviceOwner = [this] { return ownerAvailable; };
        e.authenticateDeviceOwner = [this](const std::string&, auto completion) {
            ownerChecks.push_back(std::move(completion));
        };
        return e;
    }
    // Finished work on one queue may post to the other, so both are drained in turn until neither
    // has anything left. Completions held in the vectors above are not counted; a test has to
    // answer those itself.
    void run() {
        while (mainQueue.pendingCount() + workers.pendingCount() > 0) {
            workers.runUntilIdle();
            mainQueue.runUntilIdle();
        }
    }
};

// Each row builds a fresh model from a snapshot of the current key file (name, bookmark, bytes
// from the unlock), types both fields, optionally clears the key file, and states the expected
// error, shown name and whether a key file still counts.
TEST(MasterKeyChangeViewModelTest, ValidationAndTheKeyFileChoice) {
    Doubles d;
    struct Case {
        const char* name;
        Model::Snapshot snapshot;
        const char* password;
        const char* confirmation;
        bool clear;
        std::optional<std::string_view> error;
        std::string selected;
        bool effective;
    };
    // The shown name and the effective key file are separate answers: a bookmark without a name
    // shows "None" yet counts as a key file, so empty passwords pass. In "mismatch first" the
    // password is empty and the confirmation is "x"; both errors would apply, and the mismatch is
    // the one reported.
    const std::vector<Case> cases = {
        {"trailing blank", {}, "secret", "secret ", false, Model::mismatchText, "None", false},
        {"mismatch first", {}, "", "x", false, Model::mismatchText, "None", false},
        {"nothing at all", {}, "", "", false, Model::missingKeyComponentText, "None", false},
        {"session key file only", {std::nullopt, std::nullopt, secure("k")}, "", "", false, std::nullopt,
         "Key file used at unlock", true},
        {"remembered without a name", {std::nullopt, Bytes{1}, std::nullopt}, "", "", false, std::nullopt, "None", true},
        {"remembered by name", {"vault.key", Bytes{1}, std::nullopt}, "p", "p", false, std::nullopt, "vault.key", true},
        {"cleared current file", {"vault.key", Bytes{1}, std::nullopt}, "", "", true, Model::missingKeyComponentText,
         "None", false},
        {"cleared with nothing current", {}, "p", "p", true, std::nullopt, "None", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = Model::make(c.snapshot, d.environment());
        model->setNewPassword(SecureString(c.password));
        model->setConfirmPassword(SecureString(c.confirmation));
        if (c.clear) model->clearKeyFile();
        // Validation runs before the error is read, so the text checked next belongs to this row's
        // input.
        EXPECT_EQ(model->validate(), !c.error);
        EXPECT_EQ(model->validationError(), c.error ? std::optional<std::string>(*c.error) : std::nullopt);
        EXPECT_EQ(model->keyFileDisplayName(), c.selected);
        EXPECT_EQ(model->hasEffectiveKeyFile(), c.effective);
    }
    auto model = Model::make({"vault.key", Bytes{1}, std::nullopt}, d.environment());
    // Clearing a key file that exists is a change in itself, namely remove, and the footer has to
    // spell out its consequence.
    model->clearKeyFile();
    EXPECT_EQ(model->keyFileChange(), KeyFileChange::remove);
    EXPECT_EQ(model->keyFileFooter(),
              "No key file will be required after the change. The master password alone will unlock the database.");
    // An empty password gets no weakness note, while the three letters typed next do.
    EXPECT_EQ(Model::make({}, d.environment())->weakPasswordNote(), std::nullopt);
    model->setNewPassword(SecureString("abc"));
    EXPECT_EQ(model->weakPasswordNote(), std::string(Model::weakPasswordText));
}

TEST(MasterKeyChangeViewModelTest, APickedKeyFileIsTakenOnlyWhenItsBookmarkIsMadeToo) {
    Doubles d;
    auto model = Model::make({"old.key", Bytes{7}, std::nullopt}, d.environment());
    std::optional<std::string> error;
    // The error is reset first, so that a message from an earlier pick cannot pass for the result
    // of this one. The queues are then drained, after which the outcome can be checked.
    auto pick = [&](const char* name) {
        error.reset();
        model->selectKeyFile(std::filesystem::path("/picked") / name, [&](auto e) { error = std::move(e); });
        d.run();
    };
    pick("unreadable.key");
    EXPECT_EQ(error, "The file couldn't be read.");
    // This time the file reads well and only the bookmark fails. The pick must be dropped as a
    // whole, leaving old.key as the current choice.
    d.bookmarkFails = true;
    pick("new.key");
    EXPECT_EQ(error, "The bookmark couldn't be made.");
    EXPECT_FALSE(model->pickedKeyFileData()) << "no bytes without their bookmark";
    EXPECT_EQ(model->keyFileChange(), KeyFileChange::keepCurrent);
    EXPECT_EQ(model->keyFileDisplayName(), "old.key");
    d.bookmarkFails = false;
    pick("new.key");
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(model->keyFileChange(), KeyFileChange::replace);
    EXPECT_EQ(model->keyFileDisplayName(), "new.key");
    EXPECT_EQ(*model->pickedKeyFileData(), secure("bytes of new.key"));
}

// The stages share d and result, so the counts build up: calls holds one entry until the last
// stage adds the second, and the remembered model's three loads land at indexes 0, 1 and 2.
TEST(MasterKeyChangeViewModelTest, TheChangeGathersItsKeyFileAndHandsOverOnce) {
    Doubles d;
    // Session key file only: no password, those bytes, no bookmark, no name.
    auto sessionOnly = Model::make({std::nullopt, std::nullopt, secure("unlock bytes")}, d.environment());
    std::optional<bool> result;
    // The bytes from the unlock are already at hand, so no load is requested and the change is
    // recorded before performChange returns.
    sessionOnly->performChange([&](bool changed) { result = changed; });
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].password, std::nullopt);
    EXPECT_EQ(d.calls[0].keyFileData, secure("unlock bytes"));
    EXPECT_EQ(d.calls[0].bookmark, std::nullopt);
    EXPECT_TRUE(sessionOnly->isWorking());
    // Starts as true, so only a callback that reports false can satisfy the check below.
    bool second = true;
    sessionOnly->performChange([&](bool changed) { second = changed; });
    EXPECT_FALSE(second) << "a second change while one runs";
    EXPECT_EQ(d.calls.size(), 1u);
    d.pendingChanges[0](nullptr);
    EXPECT_EQ(result, true);
    EXPECT_FALSE(sessionOnly->isWorking());

    // A remembered key file that no longer reads stops before the session.
    auto remembered = Model::make({std::nullopt, Bytes{1}, std::nullopt}, d.environment());
    remembered->setNewPassword(SecureString("p"));
    remembered->setConfirmPassword(SecureString("p"));
    remembered->performChange([&](bool changed) { result = changed; });
    ASSERT_EQ(d.pendingLoads.size(), 1u);
    // An empty answer stands for a key file that could not be loaded. result was still true from
    // the stage before, so the false below shows that the callback ran.
    d.pendingLoads[0](std::nullopt);
    EXPECT_EQ(result, false);
    EXPECT_EQ(remembered->changeError(), std::string(Model::unreadableKeyFileText));
    EXPECT_EQ(d.calls.size(), 1u);

    // Cancelled while it loads: the session is never called.
    remembered->performChange([&](bool changed) { result = changed; });
    remembered->cancel();
    // The load succeeds after the cancel, and its late answer must not start a change.
    d.pendingLoads[1](Model::LoadedKeyFile{secure("k"), "found.key"});
    EXPECT_EQ(result, false);
    EXPECT_FALSE(remembered->isWorking());
    EXPECT_EQ(d.calls.size(), 1u);

    // Loaded: the stored bookmark, and the loaded name when none was stored.
    remembered->setCancelled(false);
    remembered->setNewPassword(SecureString("p"));
    remembered->setConfirmPassword(SecureString("p"));
    remembered->performChange([&](bool changed) { result = changed; });
    d.pendingLoads[2](Model::LoadedKeyFile{secure("k"), "found.key"});
    ASSERT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(d.calls[1].password, "p");
    EXPECT_EQ(d.calls[1].bookmark, Bytes{1});
    EXPECT_EQ(d.calls[1].filename, "found.key");
    // A refusal keeps what was typed.
    d.pendingChanges[1](std::make_exception_ptr(RekeyError(RekeyErrorCode::unsavedChanges)));
    EXPECT_EQ(result, false);
    // The new refusal replaces the unreadable key file text left by the earlier attempt on this
    // same model.
    EXPECT_EQ(remembered->changeError(), "Save or discard your changes before changing the master key.");
    EXPECT_EQ(remembered->newPassword().view(), "p");
}

// A RekeyError is turned into a fixed text by its code; unsavedChanges is covered by the test
// above. Other exceptions show their own what() text, as "Disk full." does at the end.
TEST(MasterKeyChangeViewModelTest, EveryRefusalHasItsText) {
    struct Case {
        RekeyErrorCode code;
        const char* text;
    };
    // Each element names Case because a range-for cannot deduce a type from bare nested braces.
    for (const auto& c : {Case{RekeyErrorCode::sessionUnavailable, "The database is locked. Unlock it and try again."},
                          Case{RekeyErrorCode::databaseIsReadOnly, "This database is read-only."},
                          Case{RekeyErrorCode::saveInProgress, "Another save is in progress. Wait for it to finish, then try again."},
                          Case{RekeyErrorCode::missingKeyComponent, "Add a master password, key file, or both."},
                          Case{RekeyErrorCode::pendingUploadsExist, "This database has pending AutoFill changes. Let them finish syncing, then try again."},
                          Case{RekeyErrorCode::conflict, "The database file changed since it was opened. Reload the database and try again."}})
        EXPECT_EQ(Model::changeErrorMessage(std::make_exception_ptr(RekeyError(c.code))), c.text);
    EXPECT_EQ(Model::changeErrorMessage(std::make_exception_ptr(std::runtime_error("Disk full."))), "Disk full.");
}

// Follows one model from the confirmation wording through a cancelled, a failed and a passed owner
// check, then a second model with no owner check at all.
TEST(MasterKeyChangeViewModelTest, ConfirmationVariantsAndTheOwnerCheck) {
    Doubles d;
    auto model = Model::make({"vault.key", Bytes{1}, std::nullopt}, d.environment());
    model->requestConfirmation();
    EXPECT_TRUE(model->isChangeConfirmationPresented()) << "the key file alone is enough";
    EXPECT_EQ(model->confirmationTitle(), "Save Without a Master Password?");
    EXPECT_EQ(model->confirmationButton(), "Save Without Password");
    EXPECT_NE(model->confirmationMessage().find("Anyone with the key file can open it."), std::string::npos);
    // The same open confirmation changes its title and drops the key file warning, so the wording
    // follows the current fields and is not fixed when the confirmation is requested.
    model->setNewPassword(SecureString("new"));
    model->setConfirmPassword(SecureString("new"));
    EXPECT_EQ(model->confirmationTitle(), "Change Master Key?");
    EXPECT_EQ(model->confirmationMessage().find("Anyone with the key file"), std::string::npos);

    d.ownerAvailable = true;
    int dismissed = 0;
    // The callback is for a completed change only: three attempts are made below, and dismissed
    // ends at 1.
    model->confirmChange([&] { ++dismissed; });
    EXPECT_TRUE(model->isAuthenticating());
    EXPECT_FALSE(model->canSave());
    ASSERT_EQ(d.ownerChecks.size(), 1u);
    d.ownerChecks[0](Model::OwnerCheck::cancelled);
    EXPECT_FALSE(model->isAuthenticating());
    EXPECT_EQ(model->bannerText(), std::nullopt) << "a cancelled check says nothing";
    EXPECT_TRUE(d.calls.empty());

    // A cancelled check leaves the model ready for another attempt, which arrives as the second
    // owner check. Unlike a cancel, a failure shows a banner.
    model->confirmChange([&] { ++dismissed; });
    d.ownerChecks[1](Model::OwnerCheck::failed);
    EXPECT_EQ(model->bannerText(), std::string(Model::authenticationText));
    EXPECT_TRUE(d.calls.empty());

    model->confirmChange([&] { ++dismissed; });
    d.ownerChecks[2](Model::OwnerCheck::passed);
    // A passed check leads on to the load of the remembered key file, and only its answer lets the
    // change be recorded. at() throws if no load was requested, where plain indexing would be
    // undefined behaviour.
    d.pendingLoads.at(0)(Model::LoadedKeyFile{secure("k"), "vault.key"});
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_TRUE(model->isAuthenticating()) << "until the change is over";
    // Success ends the authenticating state, calls the dismissal and empties the typed password.
    d.pendingChanges[0](nullptr);
    EXPECT_FALSE(model->isAuthenticating());
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(model->newPassword().empty());
    EXPECT_EQ(model->keyFileChange(), KeyFileChange::keepCurrent);

    // Where the owner cannot be asked, the change runs right after the confirmation.
    d.ownerAvailable = false;
    // With no key file in the snapshot there is nothing to load, so the change is recorded during
    // confirmChange. The owner check count stays at 3, which shows that none was requested.
    auto direct = Model::make({}, d.environment());
    direct->setNewPassword(SecureString("x"));
    direct->setConfirmPassword(SecureString("x"));
    direct->confirmChange({});
    EXPECT_EQ(d.calls.size(), 2u);
    EXPECT_EQ(d.ownerChecks.size(), 3u);
}

// The change through the real session on a KeePassXC-made file, read back by the peer.
TEST(MasterKeyChangeSessionTest, TheNewPasswordOpensTheFileInTheOtherProgramAndTheOldOneNoLonger) {
    // GTEST_SKIP returns from the test, so nothing below runs without the command line tool.
    if (!testing::hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    testing::SessionHarness harness;
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    auto session = harness.unlocked(reference, "fixture");
    ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    Model::Environment environment;
    environment.mainQueue = &harness.mainQueue;
    environment.workers = &harness.workers;
    auto model = Model::forSession(session, environment);
    model->setNewPassword(SecureString("a much better master password"));
    model->setConfirmPassword(SecureString("a much better master password"));
    std::optional<bool> changed;
    model->performChange([&](bool result) { changed = result; });
    // The change is finished by work on the harness queues. Until they have run, changed may still
    // be empty, and an empty value fails the check below.
    harness.runAll();
    ASSERT_EQ(changed, true) << model->changeError().value_or("");
    auto file = harness.root / "user" / "KeepassxcImported.kdbx";
    // Each call hands over the password with a newline, as if typed at a prompt, and lists the
    // entries. The path is quoted because it passes through a shell.
    auto list = [&](const std::string& password) {
        return testing::keepassxcCli(password + "\n", "ls -q " + testing::shellQuoted(file.string()));
    };
    // The listing with the new password also shows that the file exists and can be read, so the
    // failure with the old one comes down to the password.
    EXPECT_TRUE(list("a much better master password"));
    EXPECT_FALSE(list("fixture"));

    // A session gone by the time of the change refuses as locked.
    auto orphan = Model::forSession(harness.make(), environment);
    // The orphan's own session came straight from harness.make(), and the test kept no pointer to
    // it.
    session.reset();
    orphan->setNewPassword(SecureString("x"));
    orphan->setConfirmPassword(SecureString("x"));
    orphan->performChange([&](bool result) { changed = result; });
    harness.runAll();
    // changed was true from the first change, so false here means that the orphan's callback was
    // called.
    EXPECT_EQ(changed, false);
    EXPECT_EQ(orphan->changeError(), "The database is locked. Unlock it and try again.");
}

}  // namespace
}  // namespace tessaly
