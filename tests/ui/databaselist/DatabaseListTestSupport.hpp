/*
 * Builds a separate world for each test: SetUp makes a temporary folder tree and swaps the
 * process-wide settings, keyring and list-store hooks for the test's own, and TearDown puts the
 * hooks, settings and keyring back. A test adds files, keys and queue markers through the helpers,
 * makes a model from environment(), and calls settle() to run queued work on its own thread.
 * PropertyCounter listens to a model's registrar beside this.
 */
#pragma once

// A container, data home, settings and keyring of the test's own, with the list's models
// over manual queues and clock.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"

namespace tessaly::testing {

namespace fs = std::filesystem;

class DatabaseListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
        // not a temporary.
        std::string pattern = (fs::temp_directory_path() / "calvento-dblist-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolves symlinks in the temporary path, so paths built from root compare equal to
        // resolved ones. The folder must exist by now.
        root = fs::canonical(pattern);
        documents = root / "data" / "Calvento" / "Documents";
        userFiles = root / "user";
        fs::create_directories(documents);
        fs::create_directories(userFiles);
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", (root / "container").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        UserDefaults::setStandardForTesting(defaults);
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(secrets));
        DatabaseListStore::environment() = {};
        // Removal deletes no key by default; a test that watches the keyring installs its own
        // function after SetUp.
        DatabaseListStore::environment().deleteKeychainItem = [](const std::string&) {};
    }

    void TearDown() override {
        DatabaseListStore::environment() = {};
        KeychainStore::setSharedForTesting(nullptr);
        UserDefaults::setStandardForTesting(nullptr);
        ::unsetenv("CALVENTO_APP_GROUP_CONTAINER");
        // With an error code remove_all does not throw, so a leftover folder cannot fail a test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A list model whose probes and discards run on the manual workers.
    DatabaseListViewModel::Environment environment() {
        DatabaseListViewModel::Environment environment;
        environment.mainQueue = &mainQueue;
        environment.workers = &workers;
        environment.defaults = defaults;
        // The model and its probes read the same manual clock, so both agree on the time.
        environment.now = [this] { return clock.now(); };
        environment.probes.now = [this] { return clock.now(); };
        return environment;
    }

    // Runs the workers and then what they handed to the main queue, until both are idle.
    void settle() {
        // Ends only after a round in which neither ran anything, since a main-queue item may post
        // new worker work.
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
    }

    static void writeFile(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written
        // before the caller goes on.
        std::ofstream(path, std::ios::binary) << content;
    }

    static std::string kdbxBytes() { return std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8) + "rest of a database"; }

    // A database file in the user's folder, added as the user does.
    DatabaseReference addFile(const std::string& name) {
        writeFile(userFiles / name, kdbxBytes());
        return DatabaseListStore::add(userFiles / name);
    }

    void storeKey(const std::string& account) {
        KeychainStore::shared()->replace({"qx.lume.calvento", account, std::string(KeychainStore::defaultAccessGroup)}, Bytes(32, 7));
    }

    void enqueueMarker(const Uuid& databaseId, bool conflicted) {
        PendingUploadQueue::Marker marker;
        marker.databaseId = databaseId;
        marker.encryptedBytesCacheURL = ".";
        marker.openTimeSHA512 = Bytes(64, 1);
        marker.createdAt = clock.now();
        marker.isConflicted = conflicted;
        PendingUploadQueue::enqueue(marker, false);
    }

    fs::path root, documents, userFiles;
    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    // Built from clock, which therefore has to be declared above it.
    ManualScheduler scheduler{clock};
};

// Counts the announcements of one property.
struct PropertyCounter {
    // The callback captures this, so a counter must stay where it was built: do not copy or move
    // it.
    PropertyCounter(ObservationRegistrar& registrar, std::string property)
        : subscription(registrar.observe([this, property](std::string_view changed) {
              if (changed == property) ++count;
          })) {}
    int count = 0;
    // Declared after count, so count is set before observing starts and outlives the subscription.
    ObservationRegistrar::Subscription subscription;
};

}  // namespace tessaly::testing
