// Changing the master key over real files: keepassxc-cli opens what the session wrote under the
// new key, and plays the other program that changes the file underneath.

#include <gtest/gtest.h>

#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/KeepassxcCli.hpp"
#include "support/LocalFolderCloudProvider.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using Code = RekeyErrorCode;
using Provider = testsupport::LocalFolderCloudProvider;

// Builds the key from a password without a key file, as a separate computation to hold against the
// key that the session ends up with.
SymmetricKey keyOf(const char* password) { return KDBXCrypto::compositeKey(std::string_view(password), std::nullopt); }

// Compares the bytes, since the session holds its own key object. A missing key counts as
// different, and the size is checked first so that std::equal does not read past the end of the
// expected key.
bool sameKey(const std::shared_ptr<const SymmetricKey>& key, const SymmetricKey& expected) {
    return key && key->bytes().size() == expected.bytes().size() &&
           std::equal(key->bytes().begin(), key->bytes().end(), expected.bytes().begin());
}

// Gives nothing both for no error and for an error of another type, so a test that expects a
// certain code also notices a wrong exception type.
template <class Error>
std::optional<Error> errorOf(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        // Returns a copy, which stays valid after the exception is gone.
        return typed;
    } catch (...) {
    }
    return std::nullopt;
}

// What one rekey call ended with.
struct Finished {
    // Kept apart from the error because a success leaves the error null as well; without it, a
    // completion that was not called would look like a success.
    bool called = false;
    std::exception_ptr error;
};

// The completion writes through a reference, so the Finished object has to stay alive until the
// queues have run.
DatabaseViewModel::Completion recordInto(Finished& finished) {
    return [&finished](std::exception_ptr error) {
        finished.called = true;
        finished.error = error;
    };
}

// The keychain of these tests: the desktop keyring on the private bus of scripts/with-keyring.sh,
// else one in memory; biometrics through the scripted sensor.
class KeychainSetUp {
public:
    KeychainSetUp() {
        std::shared_ptr<SecretBackend> backend;
        // The mere presence of the variable decides; its value is not read.
        if (std::getenv("CALVENTO_PRIVATE_BUS")) {
            // Items in this keyring can outlast a single test, which is why the tests remove the
            // accounts they have used.
            backend = std::make_shared<LibsecretBackend>();
        } else {
            backend = std::make_shared<InMemorySecretBackend>();
        }
        // The prompt and the store share one sensor, so a test that makes biometry unavailable
        // affects both.
        setAuthenticationBackendForTesting(sensor);
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(backend, sensor));
    }
    // Both replacements are global to the process and would otherwise reach into the tests that
    // follow.
    ~KeychainSetUp() {
        setAuthenticationBackendForTesting(nullptr);
        KeychainStore::setSharedForTesting(nullptr);
    }
    // Its initializer runs before the constructor body, so the constructor can already use it
    // although it is declared last.
    std::shared_ptr<TestAuthenticationBackend> sensor = std::make_shared<TestAuthenticationBackend>();
};

// ---- Refusals, over a session installed by hand and injected save roads

class RekeyGuardsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    int cloudSaves = 0;
    // Starts as true so that the queue check can be the last refusal standing once the others are
    // lifted.
    bool pendingUploads = true;
    int markerChecks = 0;
    std::optional<std::string> seenRevision;
    // Starts with a value on purpose: finding it empty later proves that the save was called
    // without an accepted digest, not that it was left untouched.
    std::optional<Bytes> seenAccepted = Bytes{1};
    std::optional<Bytes> writtenUnder;
    // Stands for the digest of the saved file and has the 64 bytes of a SHA-512.
    Bytes written = Bytes(64, 7);

    // A local reference with its source replaced, so both kinds carry the same id and a marker
    // queued for one applies to the other.
    static DatabaseReference cloudReference() {
        auto reference = localReference();
        CloudSyncMetadata cloud;
        cloud.provider = "webdav";
        cloud.accountId = "local";
        cloud.fileId = "/Vault.kdbx";
        cloud.remoteRev = "rev-1";
        reference.source = DatabaseSource::cloudSource(cloud);
        return reference;
    }

    DatabaseViewModel::Operations operations() {
        auto operations = harness.operations();
        operations.cloudSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>& accepted,
                                      const std::optional<std::string>& revision, const SymmetricKey* newKey) {
            ++cloudSaves;
            seenRevision = revision;
            seenAccepted = accepted;
            // The key is passed as a plain pointer, so its bytes are copied while the call lasts.
            if (newKey) writtenUnder = Bytes(newKey->bytes().begin(), newKey->bytes().end());
            // One function plays both roles: a normal save comes back conflicted and leaves the
            // draft unsaved, while a save with a new key succeeds.
            return newKey ? SaveResult::saved(written) : SaveResult::conflict({Bytes(64, 9), Bytes{}});
        };
        operations.pendingUploadMarkerCheck = [this](const DatabaseReference&) {
            // Counting the calls shows later that the queue was not consulted while an earlier
            // refusal applied.
            ++markerChecks;
            return pendingUploads;
        };
        // Answers that no key is stored for biometric unlock, as this fixture sets up no test
        // keychain.
        operations.storedKeyPresenceCheck = [](const DatabaseReference&) { return false; };
        return operations;
    }
};

// Nine conditions refuse at first. Each round calls rekey, expects the code of the first condition
// still standing and then lifts that one, so the order of the checks is tested along with the
// checks.
TEST_F(RekeyGuardsTest, EachRefusalWinsOverTheOnesAfterItAndChangesNothing) {
    auto session = DatabaseViewModel::make(cloudReference(), harness.runtime(), operations());
    SessionHarness::installByHand(*session);
    session->setOpenTimeSHA512(Bytes(64, 1));
    // A save whose write is still out holds isSaving; it will come back conflicted, keeping the draft.
    session->createGroup("Typed", sessionUuid(1));
    session->save();
    ASSERT_TRUE(session->isSaving());
    // Kept because the key is taken away below and has to be given back by the second step.
    const auto openKey = session->compositeKey();

    // Every refusing condition at once; the steps lift them one by one, first to last.
    session->setState(DatabaseViewModel::State::locked());
    session->setCompositeKey(nullptr);
    session->setOpenTimeSHA512(std::nullopt);
    auto readOnly = session->databaseReference();
    readOnly.isReadOnly = true;
    session->setDatabaseReference(readOnly);
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    std::optional<SecureString> password;  // none, and later an empty one

    // The code in a pair is what rekey answers before the pair's function runs. A missing unlock,
    // key or digest share one code, and so do a read-only entry and the 3.1 format. Running the
    // queues ends the pending save in a conflict, and the draft it leaves behind causes the next
    // refusal.
    const std::vector<std::pair<Code, std::function<void()>>> steps = {
        {Code::sessionUnavailable, [&] { session->setState(DatabaseViewModel::State::unlocked()); }},
        {Code::sessionUnavailable, [&] { session->setCompositeKey(openKey); }},
        {Code::sessionUnavailable, [&] { session->setOpenTimeSHA512(Bytes(64, 1)); }},
        {Code::databaseIsReadOnly, [&] { session->setDatabaseReference(cloudReference()); }},
        {Code::databaseIsReadOnly, [&] { session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1)); }},
        {Code::saveInProgress, [&] { harness.runAll(); }},
        {Code::unsavedChanges, [&] { session->discardDraft(); }},
        {Code::missingKeyComponent, [&] { password = SecureString("new password"); }},
        {Code::pendingUploadsExist, [&] { pendingUploads = false; }},
    };
    int step = 0;
    for (const auto& [expected, lift] : steps) {
        SCOPED_TRACE(step++);
        // An empty password with no key file counts as no key at all. With a key file an empty
        // password is accepted, as the local tests show.
        if (expected == Code::missingKeyComponent) password = SecureString("");
        Finished finished;
        // During the first six rounds the user's own save is still out. A refusal must leave that
        // flag as it found it and not clear it on the way out.
        const bool wasSaving = session->isSaving();
        session->rekey(password, std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
        EXPECT_TRUE(finished.called);  // at once
        auto error = errorOf<RekeyError>(finished.error);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), expected);
        EXPECT_EQ(session->isSaving(), wasSaving);
        lift();
    }
    // Eight refusals came before the queue was asked, and the ninth asked it once. This has to be
    // checked before the next call, which asks again.
    EXPECT_EQ(markerChecks, 1);

    // Nothing refuses now: the unchanged tree goes to the cloud road under the new key.
    Finished finished;
    session->rekey(password, std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
    // The flag is up as soon as the call returns, before the write has run.
    EXPECT_TRUE(session->isSaving());
    EXPECT_EQ(session->saveError(), std::nullopt);
    harness.runAll();
    EXPECT_TRUE(finished.called);
    EXPECT_EQ(finished.error, nullptr);
    EXPECT_EQ(seenRevision, "rev-1");
    // A key change does not agree to overwrite a differing copy, so no accepted digest is passed;
    // the revision above is the one from the reference.
    EXPECT_EQ(seenAccepted, std::nullopt);
    const auto newKey = keyOf("new password");
    EXPECT_EQ(writtenUnder, Bytes(newKey.bytes().begin(), newKey.bytes().end()));
    // The first was the conflicting save that prepared the refusals, the second is the key change.
    EXPECT_EQ(cloudSaves, 2);
    EXPECT_TRUE(sameKey(session->compositeKey(), keyOf("new password")));
    EXPECT_EQ(session->openTimeSHA512(), written);
    EXPECT_FALSE(session->isSaving());
}

TEST_F(RekeyGuardsTest, QueuedAutoFillChangesRefuseACloudDatabaseOnly) {
    // The live check, over the real queue in this test's container.
    auto operations = this->operations();
    // The other operations stay injected; just the queue check is put back to the real one.
    operations.pendingUploadMarkerCheck = DatabaseViewModel::Operations::defaults().pendingUploadMarkerCheck;
    PendingUploadQueue::Marker marker;
    // Both references in the loop carry this id, so the marker belongs to either and the source
    // alone decides the outcome.
    marker.databaseId = localReference().id;
    marker.encryptedBytesCacheURL = "database/x.kdbx";
    marker.openTimeSHA512 = Bytes(64, 1);
    PendingUploadQueue::enqueue(marker, false);

    int localSaves = 0;
    operations.localSave = [&](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                               const std::optional<Bytes>&, const SymmetricKey*) {
        ++localSaves;
        return SaveResult::saved(Bytes(64, 3));
    };
    // The cloud reference goes first and must be turned away with no save at all; the local one
    // then goes through although the marker is still queued.
    for (auto reference : {cloudReference(), localReference()}) {
        auto session = DatabaseViewModel::make(reference, harness.runtime(), operations);
        SessionHarness::installByHand(*session);
        session->setOpenTimeSHA512(Bytes(64, 1));
        Finished finished;
        session->rekey(SecureString("new"), std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
        harness.runAll();
        if (reference.isLocal()) {
            EXPECT_EQ(finished.error, nullptr);
            EXPECT_EQ(localSaves, 1);
        } else {
            EXPECT_EQ(errorOf<RekeyError>(finished.error)->code(), Code::pendingUploadsExist);
            EXPECT_EQ(cloudSaves, 0);
        }
    }
}

// ---- Local files

class RekeyLocalTest : public ::testing::Test {
protected:
    SessionHarness harness;
    KeychainSetUp keychain;
    // Set when a database is opened, so listing and diskDigest can be used after that point.
    std::filesystem::path file;

    void SetUp() override {
        if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    }

    std::shared_ptr<DatabaseViewModel> opened(std::optional<DatabaseViewModel::Operations> operations = {}) {
        auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        file = harness.root / "user" / "KeepassxcImported.kdbx";
        auto session = harness.unlocked(reference, "fixture", std::move(operations));
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        return session;
    }

    // keepassxc-cli's listing of the file under the password (and key file); none when it does not open.
    std::optional<std::string> listing(const std::string& password, const std::string& keyFile = {}) const {
        // With a key file and an empty password this gives "ls -R -f -q --no-password -k" and the
        // quoted file, and nothing is sent on standard input. Groups are printed with a trailing
        // slash, hence the names such as "Codes/" in the tests.
        std::string options = "ls -R -f -q";
        if (password.empty()) options += " --no-password";
        if (!keyFile.empty()) options += " -k " + shellQuoted(keyFile);
        return keepassxcCli(password.empty() ? "" : password + "\n", options + " " + shellQuoted(file.string()));
    }

    // A file that did not open counts as not listing the name. An expected absence therefore needs
    // a second check showing that the file opened.
    static bool lists(const std::optional<std::string>& text, const std::string& name) {
        return text && text->find(name) != std::string::npos;
    }

    Bytes diskDigest() const { return crypto::sha512<Bytes>(storage::readWholeFile(file)); }

    // Loads the list anew, so it shows what was recorded on disk and not the session's own copy.
    DatabaseReference listed(const Uuid& id) const {
        for (const auto& reference : DatabaseListStore::load())
            if (reference.id == id) return reference;
        // The ASSERT macros cannot leave a function that returns a value, so the failure is noted
        // and an empty reference handed back.
        ADD_FAILURE() << "not listed";
        return {};
    }

    // Starts the change and runs it to its end. The bookmark and file name are passed along even
    // without key file bytes, so the list has something to record in each case. A test that acts
    // during the write calls the session directly.
    Finished rekey(DatabaseViewModel& session, std::optional<SecureString> password,
                   std::optional<SecureBytes> keyFile = std::nullopt) {
        Finished finished;
        session.rekey(std::move(password), std::move(keyFile), Bytes{0xB0, 0x0C}, std::string("vault.key"),
                      recordInto(finished));
        harness.runAll();
        EXPECT_TRUE(finished.called);
        return finished;
    }
};

TEST_F(RekeyLocalTest, TheFileOpensUnderEachNewKeyAndTheListRecordsTheChange) {
    const auto keyFilePath = harness.root / "user" / "vault.key";
    Bytes keyFileBytes(100);
    // Just varied bytes; the cast wraps, so index 36 gives 255 and index 37 gives 6. At 100 bytes
    // the file is neither a raw 32-byte key nor 64 hex digits, so KeePass programs hash it.
    for (std::size_t i = 0; i < keyFileBytes.size(); ++i) keyFileBytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    storage::writeFileAtomically(keyFilePath, keyFileBytes);
    const SecureBytes keyFile(keyFileBytes.begin(), keyFileBytes.end());

    struct Case {
        const char* name;
        std::optional<SecureString> password;
        bool withKeyFile;
        std::string cliPassword;
    };
    // The middle case relies on an empty password being left out of the composite key. Hashing the
    // empty text as a component would give another key, and keepassxc-cli, told that there is no
    // password, could not open the file.
    const std::vector<Case> cases = {
        {"password", SecureString("new password"), false, "new password"},
        {"key file alone, empty password", SecureString(""), true, ""},
        {"password and key file", SecureString("both"), true, "both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = opened();
        const auto id = session->databaseReference().id;
        // Moves the time on after the unlock, so the recorded date must come from the key change
        // itself.
        harness.clock.advance(60);
        const Date changedAt = harness.clock.now();
        auto finished = rekey(*session, c.password, c.withKeyFile ? std::optional(keyFile) : std::nullopt);
        EXPECT_EQ(finished.error, nullptr);
        EXPECT_FALSE(session->isSaving());

        const std::string keyFileArgument = c.withKeyFile ? keyFilePath.string() : std::string();
        EXPECT_TRUE(lists(listing(c.cliPassword, keyFileArgument), "Codes/"));
        // The old password must have stopped working, not merely been joined by the new one.
        EXPECT_FALSE(listing("fixture"));
        EXPECT_EQ(session->openTimeSHA512(), diskDigest());
        const auto reference = listed(id);
        EXPECT_EQ(reference.lastMasterKeyChangeAt, changedAt);
        EXPECT_EQ(reference.keyFileBookmarkData, (Bytes{0xB0, 0x0C}));
        EXPECT_EQ(reference.keyFileFilename, "vault.key");
        // The session's copy of the reference and the stored entry must not drift apart, as later
        // saves start from the session's copy.
        EXPECT_EQ(session->databaseReference(), reference);
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        session->lock(true);
        // The next round adds the fixture again, so this entry is taken off the list first.
        DatabaseListStore::remove(id);
    }
}

// The file under the new key is what the user asked for; the list's entry is bookkeeping.
// One another program keeps locked leaves the entry as it stands, and the change succeeds.
TEST_F(RekeyLocalTest, AListThatStaysLockedLeavesItsEntryAndTheChangeSucceeds) {
    auto session = opened();
    const auto id = session->databaseReference().id;
    const auto entryBefore = listed(id);
    // Declared outside the block because the results are checked after the list has been released.
    Finished finished;
    {
        // Without this limit the store would wait for a lock that this very test holds until the
        // block ends.
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        // Taken after opening, since adding the fixture needs the list. It is released at the end
        // of the block, before the entry is read again.
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        EXPECT_NO_THROW(finished = rekey(*session, SecureString("new password")));
    }
    EXPECT_EQ(finished.error, nullptr);
    EXPECT_FALSE(session->isSaving());
    EXPECT_TRUE(lists(listing("new password"), "Codes/"));
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(listed(id), entryBefore);
    // The session keeps the old reference too, so it does not claim a date that the list lacks.
    EXPECT_EQ(session->databaseReference(), entryBefore);
}

TEST_F(RekeyLocalTest, UnsavedEditsAreRefusedThenSavedAndEditsTypedDuringTheWriteFollowUnderTheNewKey) {
    auto session = opened();
    const auto top = *session->topLevelGroupID();
    session->createGroup("Before", top);
    auto refused = rekey(*session, SecureString("new password"));
    EXPECT_EQ(errorOf<RekeyError>(refused.error)->code(), Code::unsavedChanges);
    // Nothing was written: the file opens as it was.
    const auto unchanged = listing("fixture");
    EXPECT_TRUE(lists(unchanged, "Codes/"));
    EXPECT_FALSE(lists(unchanged, "Before/"));

    session->save();
    harness.runAll();
    ASSERT_EQ(session->draft(), nullptr);

    Finished finished;
    // Called directly because the helper would run the queues at once, and the next edit has to
    // fall between the start and the end of the write.
    session->rekey(SecureString("new password"), std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
    // Typed while the file is written under the new key.
    session->createGroup("During", top);
    harness.runAll();
    EXPECT_EQ(finished.error, nullptr);
    // No save is called for the group typed meanwhile, so an empty draft shows that the session
    // sent a second write after the first.
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->saveError(), std::nullopt);
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    const auto text = listing("new password");
    EXPECT_TRUE(lists(text, "Before/"));
    // The key change itself was started with a tree that lacks this group. Finding it under the
    // new password shows that the second write used the new key.
    EXPECT_TRUE(lists(text, "During/"));
}

TEST_F(RekeyLocalTest, KeepingOnEditingAfterAnAutomaticLockChecksThePasswordWithTheNewKeyFile) {
    harness.ownerCheckAvailable = false;  // the typed master password is the proof
    auto session = opened();
    const auto top = *session->topLevelGroupID();
    const SecureBytes keyFile(100, 0x5A);
    // A key file added, then removed again.
    const std::vector<std::pair<const char*, std::optional<SecureBytes>>> changes = {{"second", keyFile},
                                                                                     {"third", std::nullopt}};
    for (const auto& [password, newKeyFile] : changes) {
        SCOPED_TRACE(password);
        ASSERT_EQ(rekey(*session, SecureString(password), newKeyFile).error, nullptr);
        // The session must hold the new key file, or none after the second change. A leftover file
        // would make the correct password fail the check below.
        EXPECT_EQ(session->sessionKeyFileData(), newKeyFile);

        // An unsaved edit is what turns the lock request below into a pending one for the user to
        // answer.
        session->createGroup(std::string("Typed after ") + password, top);
        session->requestLock(false);
        ASSERT_TRUE(session->pendingLockRequest().has_value());
        session->keepEditing();
        ASSERT_EQ(harness.passwordPrompts.size(), 1u);
        // Taken out and cleared before it is answered, so the next round again finds exactly one
        // prompt.
        auto answer = std::move(harness.passwordPrompts.front());
        harness.passwordPrompts.clear();
        // The password is combined with the session's current key file and must match the new key;
        // the old combination would not.
        answer(SecureString(password));
        harness.runAll();
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        ASSERT_NE(session->draft(), nullptr);  // the edit is kept
        session->save();
        harness.runAll();
        EXPECT_EQ(session->draft(), nullptr);
    }
    // Opening with the password alone shows that the key file is no longer needed, and the edit
    // from the first round has survived the second key change.
    EXPECT_TRUE(lists(listing("third"), "Typed after second/"));
}

TEST_F(RekeyLocalTest, AFileChangedMeanwhileIsAConflictThatChangesNothing) {
    auto session = opened();
    const auto id = session->databaseReference().id;
    const auto openKey = session->compositeKey();
    const auto openDigest = session->openTimeSHA512();
    // The other program changed the master key itself.
    ASSERT_TRUE(keepassxcCli("fixture\nother\nother\n", "db-edit -q -p " + shellQuoted(file.string())));
    const auto theirs = diskDigest();

    auto finished = rekey(*session, SecureString("new password"));
    EXPECT_EQ(errorOf<RekeyError>(finished.error)->code(), Code::conflict);
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    // The session keeps the very same key object, so a refused change leaves it as it was.
    EXPECT_EQ(session->compositeKey(), openKey);
    EXPECT_EQ(session->openTimeSHA512(), openDigest);
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(listed(id).lastMasterKeyChangeAt, std::nullopt);
    // The other program's file is untouched byte for byte, which also keeps its new password
    // working.
    EXPECT_EQ(diskDigest(), theirs);
    EXPECT_TRUE(listing("other"));
}

TEST_F(RekeyLocalTest, ALockDuringTheWriteStaysLockedWhileTheListAndStoredKeyFollowTheFile) {
    auto session = opened();
    const auto id = session->databaseReference().id;
    const auto account = KeychainService::compositeKeyAccount(id);
    // Stored beforehand, because a key change replaces a stored key but does not create one.
    KeychainService::store(*session->compositeKey(), account);

    Finished finished;
    session->rekey(SecureString("new password"), std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
    // The write is already under way and cannot be taken back, so the change must finish its
    // records while the session stays locked.
    session->lock(true);
    harness.runAll();
    EXPECT_EQ(finished.error, nullptr);
    EXPECT_EQ(session->state().kind, Kind::locked);
    // The result of the write must not bring the new key or a digest back into a locked session.
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->openTimeSHA512(), std::nullopt);
    EXPECT_FALSE(session->isSaving());
    EXPECT_TRUE(listing("new password"));
    EXPECT_TRUE(listed(id).lastMasterKeyChangeAt.has_value());
    // Reading the stored key needs the context of a successful biometric check, which the scripted
    // sensor provides.
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock your password database");
    EXPECT_TRUE(sameKey(std::make_shared<SymmetricKey>(KeychainService::retrieveCompositeKey(account, *unlock.context)),
                        keyOf("new password")));
    KeychainService::remove(account);
}

// ---- The stored key for biometric unlock

TEST_F(RekeyLocalTest, TheStoredKeyIsReplacedOrRemovedAndALegacyItemGoes) {
    // The stored key lies under the database id, or under an older file name, or under the id
    // while storing a new one is impossible.
    enum class Stored { underID, underLegacyName, storeFails };
    for (auto stored : {Stored::underID, Stored::underLegacyName, Stored::storeFails}) {
        SCOPED_TRACE(static_cast<int>(stored));
        // The last round leaves biometry switched off or on depending on its case, and storing the
        // starting key needs it available.
        keychain.sensor->biometryUnavailable.reset();
        auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        file = harness.root / "user" / "KeepassxcImported.kdbx";
        const auto account = KeychainService::compositeKeyAccount(reference.id);
        const std::string legacyName = "Vault-" + reference.id.string() + ".kdbx";
        const auto legacyAccount = KeychainService::compositeKeyAccount(legacyName);
        // Only the list knows the legacy name; the session reads it back at unlock.
        auto list = DatabaseListStore::load();
        for (auto& r : list)
            if (r.id == reference.id) r.legacyKeychainFilename = legacyName;
        ASSERT_TRUE(DatabaseListStore::save(list));
        // In the legacy case nothing is stored under the id, so the key found there afterwards
        // must have come from the key change.
        KeychainService::store(keyOf("fixture"), stored == Stored::underLegacyName ? legacyAccount : account);
        // Without a biometric binding no key can be stored: the unlock leaves the items as they are, so
        // what follows is the key change's own work.
        keychain.sensor->biometryUnavailable = AuthErrorCode::biometryNotEnrolled;
        auto session = harness.unlocked(reference, "fixture");
        ASSERT_EQ(session->databaseReference().legacyKeychainFilename, legacyName);
        // In the third case biometry stays unavailable during the key change, so the new key
        // cannot be stored.
        if (stored != Stored::storeFails) keychain.sensor->biometryUnavailable.reset();

        auto finished = rekey(*session, SecureString("new password"));
        EXPECT_EQ(finished.error, nullptr);  // a key that cannot be stored does not fail the change
        EXPECT_TRUE(listing("new password"));
        keychain.sensor->biometryUnavailable.reset();
        if (stored == Stored::storeFails) {
            // The old key would no longer open the file, so it is removed even though nothing can
            // take its place.
            EXPECT_FALSE(KeychainService::exists(account));
        } else {
            auto unlock = BiometricService::authenticateWithBiometrics("Unlock your password database");
            EXPECT_TRUE(sameKey(
                std::make_shared<SymmetricKey>(KeychainService::retrieveCompositeKey(account, *unlock.context)),
                keyOf("new password")));
        }
        EXPECT_FALSE(KeychainService::exists(legacyAccount));
        // With the legacy item gone, the name leading to it is dropped from the reference as well.
        EXPECT_EQ(session->databaseReference().legacyKeychainFilename, std::nullopt);
        KeychainService::remove(account);
        session->lock(true);
        DatabaseListStore::remove(reference.id);
    }
}

TEST_F(RekeyLocalTest, WithoutAStoredKeyNoneIsStored) {
    auto session = opened();
    const auto account = KeychainService::compositeKeyAccount(session->databaseReference().id);
    KeychainService::remove(account);  // the unlock keeps a copy where biometry is offered
    // Changing the key must not switch on biometric unlock for someone who has no stored key.
    EXPECT_EQ(rekey(*session, SecureString("new password")).error, nullptr);
    EXPECT_FALSE(KeychainService::exists(account));
}

// ---- The two save defaults

TEST(SessionSaveDefaults, ARefusedReferenceIsRefusedBeforeAnythingIsTouched) {
    SessionHarness harness;
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    const auto file = harness.root / "user" / "KeepassxcImported.kdbx";
    const auto before = storage::readWholeFile(file);
    const auto key = keyOf("fixture");
    // The content does not matter, as none of the calls below should get as far as writing it.
    DatabaseDraft draft(KPGroup::make(sessionUuid(1), "Root"), KPMeta{}, SymmetricKey::random());
    const auto defaults = DatabaseViewModel::Operations::defaults();

    auto readOnly = reference;
    readOnly.isReadOnly = true;
    auto cloudReadOnly = readOnly;
    CloudSyncMetadata cloud;
    cloud.provider = "webdav";
    cloudReadOnly.source = DatabaseSource::cloudSource(cloud);
    // The third case hands a local reference to the cloud save, which finds no cloud state to work
    // with. The read-only cases show that both save roads check the flag.
    const std::vector<std::tuple<const char*, std::function<SaveResult()>, SaveErrorCode>> cases = {
        {"local, read-only",
         [&] { return defaults.localSave(draft, readOnly, key, crypto::sha512<Bytes>(before), {}, nullptr); },
         SaveErrorCode::databaseIsReadOnly},
        {"cloud, read-only",
         [&] { return defaults.cloudSave(draft, cloudReadOnly, key, crypto::sha512<Bytes>(before), {}, {}, nullptr); },
         SaveErrorCode::databaseIsReadOnly},
        {"cloud, no cloud state",
         [&] { return defaults.cloudSave(draft, reference, key, crypto::sha512<Bytes>(before), {}, {}, nullptr); },
         SaveErrorCode::saveContextUnavailable},
    };
    for (const auto& [name, call, expected] : cases) {
        SCOPED_TRACE(name);
        try {
            call();
            // Reached when the call returns normally, which would mean that the refusal is
            // missing.
            ADD_FAILURE() << "saved";
        } catch (const SaveError& error) {
            EXPECT_EQ(error.code(), expected);
        }
        EXPECT_EQ(storage::readWholeFile(file), before);
        // No backups folder either, so the refusal comes before the save prepares anything on
        // disk.
        EXPECT_FALSE(std::filesystem::exists(DatabaseListStore::backupsFolder(reference.id)));
    }
}

// ---- A key change that reached the server only

class RekeyCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
        CloudProviderRegistry::resetForTesting();
        provider = std::make_shared<Provider>(harness.root / "server");
        // The factory holds its own share of the provider and returns the same one each time, so
        // the session and the test look at the same server folder.
        CloudProviderRegistry::install(CloudProviderKind::webDAV, [p = provider] { return p; });
        provider->putRemote("/Vault.kdbx", storage::readWholeFile(std::filesystem::path(CALVENTO_FIXTURES_DIR) /
                                                                  "keepassxc-made/KeepassxcImported.kdbx"));
        DatabaseListStore::addCloud("webdav", Provider::defaultAccountId,
                                    CloudFile{"/Vault.kdbx", "Vault.kdbx", "/Vault.kdbx", false, {}, {}});
    }
    void TearDown() override { CloudProviderRegistry::resetForTesting(); }

    // keepassxc-cli on the server's file.
    std::optional<std::string> serverCli(const std::string& input, const std::string& options,
                                         const std::string& after = {}) {
        // Arguments that belong after the file go into the last parameter: "add -q" with "Theirs"
        // puts the entry name behind the path.
        return keepassxcCli(input, options + " " + shellQuoted(provider->localPath("/Vault.kdbx").string()) + " " +
                                       (after.empty() ? std::string() : shellQuoted(after)));
    }
    // Opens with the new password, so a true answer also shows that the server's file is under the
    // new key.
    bool serverLists(const std::string& name) {
        auto text = serverCli("new password\n", "ls -R -f -q");
        return text && text->find(name) != std::string::npos;
    }

    // Tells how far the local records got: with cachedCopy neither the copy nor the list is
    // updated, with listEntry the copy is written and just the list is not.
    enum class Failing { cachedCopy, listEntry };

    // An unlocked session whose key change reached the server but not this machine's records.
    std::shared_ptr<DatabaseViewModel> rekeyedOnServerOnly(Failing failing) {
        // Shared, because the operation is copied and outlives this function. The single fault is
        // used up by the key change, so the saves and the merge that follow run normally.
        auto faults = std::make_shared<int>(1);
        auto operations = harness.operations();
        operations.cloudSave = [faults, failing](const DatabaseDraft& draft, const DatabaseReference& reference,
                                                 const SymmetricKey& key, const Bytes& expected,
                                                 const std::optional<Bytes>& accepted,
                                                 const std::optional<std::string>& revision,
                                                 const SymmetricKey* newKey) {
            // The real saver does the work and one of its steps is replaced, so the upload to the
            // server folder really takes place.
            auto env = CloudDatabaseSaver::Environment::live();
            if (*faults > 0) {
                --*faults;
                env.applyUploadedBytes = [failing](const DatabaseReference& reference, ByteView bytes,
                                                   const CloudFileMetadata&) -> DatabaseReference {
                    // Writing the copy before throwing gives the case where the cached file is
                    // already under the new key but the list does not know.
                    if (failing == Failing::listEntry)
                        storage::writeFileAtomically(DatabaseListStore::copyLocation(reference), bytes);
                    throw DatabaseListStore::ListSaveError();
                };
            }
            return CloudDatabaseSaver::save(
                {draft, reference, key, expected, accepted, newKey, KDFExecutionPolicy::application()}, revision, env);
        };
        auto session = harness.unlocked(DatabaseListStore::load().at(0), "fixture", operations);
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        const auto openDigest = session->openTimeSHA512();
        const auto cycle = session->lockCycleID();

        Finished finished;
        session->rekey(SecureString("new password"), std::nullopt, std::nullopt, std::nullopt, recordInto(finished));
        harness.runAll();
        auto error = errorOf<SaveError>(finished.error);
        // A separate code tells this apart from a change that did not happen: the server has the
        // new file although the call ends with an error.
        EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt,
                  std::optional(SaveErrorCode::rekeyAppliedRemotely));
        // The same lock cycle shows that the session stayed open throughout and did not lock and
        // unlock to recover.
        EXPECT_EQ(session->lockCycleID(), cycle);
        // The new key is adopted in spite of the error, since the old one no longer opens the
        // server's file.
        EXPECT_TRUE(sameKey(session->compositeKey(), keyOf("new password")));
        // The digest remains that of the old file, so the next save meets the uploaded copy as a
        // differing one and leads to the conflict the tests go on to merge.
        EXPECT_EQ(session->openTimeSHA512(), openDigest);
        EXPECT_FALSE(session->isSaving());
        EXPECT_TRUE(session->databaseReference().lastMasterKeyChangeAt.has_value());
        EXPECT_TRUE(serverLists("Codes/"));
        return session;
    }

    // A new edit meets the other copy; Merge saves both under the new key.
    void saveConflictsThenMerges(DatabaseViewModel& session) {
        session.createGroup("Mine", *session.topLevelGroupID());
        // The server's bytes do not match the session's digest, so this save must end in a
        // conflict, with the edit kept in the draft.
        session.save();
        harness.runAll();
        ASSERT_TRUE(session.saveConflict().has_value());
        ASSERT_NE(session.draft(), nullptr);

        Finished merged;
        // The other copy is encrypted under the new key, so the merge works only because the
        // session has taken that key over.
        session.mergeConflict(recordInto(merged));
        harness.runAll();
        EXPECT_EQ(merged.error, nullptr);
        EXPECT_EQ(session.mergeFailure(), std::nullopt);
        EXPECT_EQ(session.saveConflict(), std::nullopt);
        EXPECT_TRUE(session.mergeSummaryMessage().has_value());
        EXPECT_TRUE(serverLists("Mine/"));
        // A merge saved under the old key would open here, and the new password would be lost
        // again.
        EXPECT_FALSE(serverCli("fixture\n", "ls -q"));
        // The session and the server agree once more, so a later save does not run into the same
        // conflict.
        EXPECT_EQ(session.openTimeSHA512(), crypto::sha512<Bytes>(*provider->remoteBytes("/Vault.kdbx")));
    }

    SessionHarness harness;
    KeychainSetUp keychain;
    std::shared_ptr<Provider> provider;
};

// The upload goes through, then bringing the cached copy or the list up to date fails: the
// server's file needs the new key, and the session must still be able to save and merge.
TEST_F(RekeyCloudTest, TheCachedCopyNotUpdated_AnotherDevicesChangeAndMineAreMerged) {
    auto session = rekeyedOnServerOnly(Failing::cachedCopy);
    // Another device adds an entry under the new key; the session meets it as the other copy.
    ASSERT_TRUE(serverCli("new password\n", "add -q", "Theirs"));
    saveConflictsThenMerges(*session);
    // The other device's entry is found next to the group checked in the helper, so neither side
    // has replaced the other.
    EXPECT_TRUE(serverLists("Theirs"));
}

// No other device takes part here. The copy that the new edit conflicts with is the one the
// session's own key change wrote, and merging it must still bring the session back in step.
TEST_F(RekeyCloudTest, TheListEntryNotUpdated_TheCachedCopyIsMergedAndSaved) {
    auto session = rekeyedOnServerOnly(Failing::listEntry);
    saveConflictsThenMerges(*session);
}

}  // namespace
}  // namespace tessaly::testing
