/*
 * Runs a DatabaseViewModel on queues, a scheduler and a clock that move when the test moves them,
 * so a test can stop between any two steps. SessionHarness points the settings, data folders and
 * database list at a temporary directory, and hands the session operations that count calls or
 * answer from plain fields. A session gets its content in one of two ways: by unlocking a copied
 * fixture, with runAll draining the queues, or by installByHand, which sets tree, keys and state
 * directly. NotificationLog counts what a session announces through its registrar. The harness
 * must outlive the sessions it makes, because their operations capture it.
 */
#pragma once

// A session over the manual queues and clock, with a small tree installed by hand where a
// test needs an unlocked session without a file.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "session/ScriptedMasterPasswordPrompt.hpp"

namespace tessaly::testing {

// Only the last byte carries n, so ids differ for n from 0 to 255; 256 is cut to 0 and gives the
// same id as sessionUuid(0). The fixed first byte keeps every one of these ids from being all
// zero.
inline Uuid sessionUuid(int n) {
    Uuid id;
    id.bytes[0] = 0x20;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    return id;
}

inline KPEntry sessionEntry(int id, std::string title) {
    KPEntry entry;
    entry.id = sessionUuid(id);
    entry.title = std::move(title);
    return entry;
}

// Root(1) holding entry 10 and groups Mail(2: entries 20, 21) and Recycle Bin(3: entry 30).
inline KPGroupPtr sessionTree() {
    auto root = KPGroup::make(sessionUuid(1), "Root");
    root->entries.push_back(sessionEntry(10, "Bank"));
    auto mail = KPGroup::make(sessionUuid(2), "Mail");
    mail->entries.push_back(sessionEntry(20, "Work"));
    mail->entries.push_back(sessionEntry(21, "Home"));
    auto bin = KPGroup::make(sessionUuid(3), "Recycle Bin");
    bin->entries.push_back(sessionEntry(30, "Old"));
    // Tests reach into this order by index: groups[0] is Mail and groups[1] is the Recycle Bin.
    root->groups = {mail, bin};
    // installByHand writes the same id, sessionUuid(3), into the meta, so the two have to be
    // changed together.
    root->recycleBinUUID = bin->id;
    return root;
}

inline bool treeHasEntry(const KPGroup& root, const std::string& title) {
    for (const auto& entry : root.allEntries())
        if (entry.title == title) return true;
    return false;
}

// Nothing here creates Vault.kdbx, so this reference suits sessions that stay locked or get their
// content by hand.
inline DatabaseReference localReference() {
    DatabaseReference reference;
    reference.id = sessionUuid(99);
    reference.filename = "Vault.kdbx";
    return reference;
}

// The constructor replaces process-wide state: the standard settings, environment variables and
// the list store's environment. Two harnesses alive at once would overwrite each other's.
class SessionHarness {
public:
    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    // Constructed from clock, which therefore has to be declared above it.
    ManualScheduler scheduler{clock};
    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    // The operations read this field, reopenLastEntry and the two ownerCheck answers at the moment
    // of each call, so a test may change them after the session was made.
    SettingsService::AutoLockTimeout autoLock = SettingsService::AutoLockTimeout::thirtySeconds;
    bool reopenLastEntry = false;
    int pasteboardClears = 0;
    bool ownerCheckAvailable = true;
    bool ownerCheckPasses = false;
    int ownerChecks = 0;
    std::vector<ScriptedMasterPasswordPrompt> passwordPrompts;

    // A container, data home and user folder of this test alone.
    std::filesystem::path root;

    SessionHarness() {
        UserDefaults::setStandardForTesting(defaults);
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-session-XXXXXX").string();
        // mkdtemp replaces the X's inside the string it is given, hence the mutable pattern. The
        // canonical path then resolves symbolic links in the temporary directory.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(root / "data" / "Calvento" / "Documents");
        std::filesystem::create_directories(root / "user");
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", (root / "container").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        DatabaseListStore::environment() = {};
        // Replaced by a no-op so that list operations on test databases leave the real keychain
        // alone.
        DatabaseListStore::environment().deleteKeychainItem = [](const std::string&) {};
    }
    ~SessionHarness() {
        UserDefaults::setStandardForTesting(nullptr);
        DatabaseListStore::environment() = {};
        ::unsetenv("CALVENTO_APP_GROUP_CONTAINER");
        // With an error_code a failed removal is reported there instead of thrown; an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Copies a fixture into the user folder and lists it, as the user adding it does.
    DatabaseReference addFixture(const std::string& relative) {
        auto source = std::filesystem::path(CALVENTO_FIXTURES_DIR) / relative;
        // The folder part is dropped, so two fixtures of the same file name share one target and
        // the later copy overwrites the earlier.
        auto target = root / "user" / source.filename();
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        return DatabaseListStore::add(target);
    }

    static SecureBytes fixtureBytes(const std::string& relative) {
        auto bytes = storage::readWholeFile(std::filesystem::path(CALVENTO_FIXTURES_DIR) / relative);
        return SecureBytes(bytes.begin(), bytes.end());
    }

    // Sessions made from one harness share these queues, so runAll drives them together.
    SessionRuntime runtime() { return {mainQueue, workers, scheduler, clock}; }

    // Begins with the defaults and swaps single functions. Whatever is not replaced here, such as
    // localSave, keeps its default behaviour.
    DatabaseViewModel::Operations operations() {
        auto operations = DatabaseViewModel::Operations::defaults();
        // File reads run when the test drains the workers.
        operations.startFileRead = [this](Task task) { workers.submit(std::move(task)); };
        operations.autoLockTimeout = [this] { return autoLock; };
        operations.reopenLastEntrySetting = [this] { return reopenLastEntry; };
        operations.clearPasteboard = [this] { ++pasteboardClears; };
        operations.deviceOwnerAuthAvailabilityCheck = [this] { return ownerCheckAvailable; };
        operations.deviceOwnerAuthentication = [this](const std::string&) {
            ++ownerChecks;
            return ownerCheckPasses;
        };
        operations.masterPasswordPrompt = [this](MasterPasswordRequest request) {
            // Stores the request and returns at once. A further prompt can make the vector
            // reallocate, so references to earlier prompts do not stay valid.
            passwordPrompts.emplace_back(std::move(request));
        };
        return operations;
    }

    std::shared_ptr<DatabaseViewModel> make(DatabaseReference reference = localReference()) {
        return DatabaseViewModel::make(std::move(reference), runtime(), operations());
    }

    // A session over the listed database, unlocked with the password.
    std::shared_ptr<DatabaseViewModel> unlocked(const DatabaseReference& reference, const char* password,
                                                std::optional<DatabaseViewModel::Operations> withOperations = {}) {
        // Given operations replace the harness's own completely. Build them from operations() to
        // keep the queued file reads and the counters.
        auto session =
            DatabaseViewModel::make(reference, runtime(), withOperations ? std::move(*withOperations) : operations());
        session->unlock(SecureString(password), std::nullopt);
        // A failed unlock is not reported here: the session comes back in whatever state it
        // reached, so callers check state() themselves.
        runAll();
        return session;
    }

    // Puts a tree and keys in place as an unlock would, without a file.
    static void installByHand(DatabaseViewModel& session, KPGroupPtr tree = sessionTree(),
                              std::string password = "correct horse") {
        session.setRootGroup(std::move(tree));
        session.setCompositeKey(std::make_shared<const SymmetricKey>(
            KDBXCrypto::compositeKey(std::string_view(password), std::nullopt)));
        session.setSessionKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
        KPMeta meta;
        meta.recycleBinUUID = sessionUuid(3);
        session.setUnlockedMeta(meta);
        session.setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
        // Set last, so tree, keys, meta and format version are in place when the state change is
        // announced.
        session.setState(DatabaseViewModel::State::unlocked());
    }

    // The open key becomes a key file's alone, with no password part.
    static void useKeyFileAlone(DatabaseViewModel& session) {
        // The composite key and the kept key file data come from this one buffer, because they
        // have to describe the same key file.
        const SecureBytes keyFile{'k', 'e', 'y', '\n'};
        session.setCompositeKey(
            std::make_shared<const SymmetricKey>(KDBXCrypto::compositeKey(std::nullopt, ByteView(keyFile))));
        session.setSessionKeyFileData(keyFile);
    }

    // A task on one queue may post to the other, so both are drained in turn until both are empty
    // at once. Time does not move here: a timer still waits for scheduler.advance.
    void runAll() {
        while (mainQueue.pendingCount() + workers.pendingCount() > 0) {
            workers.runUntilIdle();
            mainQueue.runUntilIdle();
        }
    }
};

// Counts the notifications of each property.
class NotificationLog {
public:
    // The callback captures this, so the log has to stay at its address while it is subscribed.
    explicit NotificationLog(ObservationRegistrar& registrar)
        : subscription_(registrar.observe([this](std::string_view property) { ++counts_[std::string(property)]; })) {}
    int count(const std::string& property) const {
        // A lookup with find keeps the method const and gives 0 for a property that was not
        // announced since construction or the last clear.
        auto found = counts_.find(property);
        return found == counts_.end() ? 0 : found->second;
    }
    void clear() { counts_.clear(); }

private:
    // Declared before subscription_, so the map exists when the callback is registered and is
    // destroyed after the subscription.
    std::map<std::string, int> counts_;
    ObservationRegistrar::Subscription subscription_;
};

}  // namespace tessaly::testing
