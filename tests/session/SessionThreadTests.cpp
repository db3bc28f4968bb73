// The session on real workers, with the test's thread as the main thread: the user keeps
// searching and editing while reads, key derivations, indexing, saves and reloads run beside
// it, as they do in the application.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/TestThreadMainQueue.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;

// Both open with the password "fixture": Edited (KDBX 3.1, read only) holds Mail > Inbox
// (alice) and Mail/Work > Desk (bob); Imported (KDBX 4) holds Codes > With code.
constexpr const char* editedFixture = "keepassxc-made/KeepassxcEdited.kdbx";
constexpr const char* importedFixture = "keepassxc-made/KeepassxcImported.kdbx";

class SessionThreads : public ::testing::Test {
protected:
    SessionHarness harness;
    TestThreadMainQueue mainQueue;
    // Declared after the queue: joined first, so nothing is posted to a queue that is gone.
    std::unique_ptr<ThreadWorkerPool> workers = std::make_unique<ThreadWorkerPool>(3);

    // A copy of the fixture under its own name, listed.
    DatabaseReference listedCopy(const std::string& fixture, const std::string& name) {
        auto file = harness.root / "user" / name;
        std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / fixture, file);
        return DatabaseListStore::add(file);
    }

    std::shared_ptr<DatabaseViewModel> make(const DatabaseReference& reference) {
        auto operations = harness.operations();
        // The application's own: each file read on a thread of its own.
        operations.startFileRead = DatabaseViewModel::Operations::defaults().startFileRead;
        return DatabaseViewModel::make(reference, {mainQueue, *workers, harness.scheduler, harness.clock},
                                       std::move(operations));
    }

    bool unlockNow(DatabaseViewModel& session, const std::function<bool()>& meanwhile = {}) {
        session.unlock(SecureString("fixture"), std::nullopt);
        mainQueue.runUntil([&] { return session.state().kind != Kind::unlocking; }, meanwhile);
        return session.state().kind == Kind::unlocked;
    }

    std::shared_ptr<DatabaseViewModel> opened(const DatabaseReference& reference) {
        auto session = make(reference);
        EXPECT_TRUE(unlockNow(*session));
        return session;
    }

    // Saves and runs the main queue until the save's completion ran; `meanwhile` as runUntil's.
    std::exception_ptr saveNow(DatabaseViewModel& session, const std::function<bool()>& meanwhile = {},
                               const std::function<void()>& afterStart = {}) {
        bool finished = false;
        std::exception_ptr result;
        session.save([&](std::exception_ptr error) {
            result = error;
            finished = true;
        });
        if (afterStart) afterStart();
        EXPECT_TRUE(mainQueue.runUntil([&] { return finished; }, meanwhile));
        return result;
    }

    static std::filesystem::path fileOf(const DatabaseReference& reference) {
        return DatabaseListStore::localFileLocation(reference)->url;
    }

    // The group names and entry titles the file on disk holds, read on this thread.
    static std::set<std::string> namesOnDisk(const std::filesystem::path& file) {
        auto bytes = storage::readWholeFile(file);
        auto key = KDBXCrypto::compositeKey(std::string_view("fixture"), std::nullopt);
        auto parsed =
            KDBXParser::parseKDBX4(bytes, key.bytes(), SymmetricKey::random(), KDFExecutionPolicy::application());
        std::set<std::string> names;
        std::function<void(const KPGroup&)> walk = [&](const KPGroup& group) {
            names.insert(group.name);
            for (const auto& entry : group.entries) names.insert(entry.title);
            for (const auto& child : group.groups) walk(*child);
        };
        walk(*parsed.root);
        return names;
    }

    static std::vector<std::string> resultTitles(const DatabaseViewModel& session) {
        std::vector<std::string> titles;
        for (const auto* entry : session.searchResults()) titles.push_back(entry->title);
        return titles;
    }
};

// One window searches its open database while a second one unlocks: the second one's file
// is read, its key derived and its tables built on the workers meanwhile.
TEST_F(SessionThreads, OneWindowSearchesWhileAnotherUnlocksAndIndexes) {
    auto first = opened(listedCopy(editedFixture, "First.kdbx"));
    ASSERT_EQ(first->state().kind, Kind::unlocked);
    auto second = make(listedCopy(editedFixture, "Second.kdbx"));
    const std::vector<std::string> texts = {"alice", "b\u00F6b", "Inbox", "mail desk", ""};
    std::size_t searches = 0;
    EXPECT_TRUE(unlockNow(*second, [&] {
        first->setSearchText(texts[searches++ % texts.size()]);
        return true;
    }));
    EXPECT_GT(searches, 0u);
    first->setSearchText("alice");
    EXPECT_EQ(resultTitles(*first), std::vector<std::string>{"Inbox"});
    second->setSearchText("bob");
    EXPECT_EQ(resultTitles(*second), std::vector<std::string>{"Desk"});
}

// Edits typed while the file is written go out in a follow-up pass of the same save; the
// file then holds every one of them and the session knows its digest.
TEST_F(SessionThreads, EditsMadeWhileASaveWritesGoOutInTheSameSave) {
    auto reference = listedCopy(importedFixture, "Vault.kdbx");
    auto session = opened(reference);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    const Uuid top = *session->topLevelGroupID();
    session->createGroup("Before", top);
    std::vector<std::string> typed;
    auto error = saveNow(*session, [&] {
        // The edits stop, so that the passes do.
        if (!session->isSaving() || typed.size() == 4) return false;
        typed.push_back("During " + std::to_string(typed.size()));
        EntryDraftPayload payload;
        payload.title = typed.back();
        payload.password = SecureString("typed while saving");
        session->saveEntryDraft(std::move(payload), top);
        session->setSearchText("during");
        return true;
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(typed.size(), 4u);
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->saveError(), std::nullopt);
    const auto file = fileOf(reference);
    EXPECT_EQ(session->openTimeSHA512(), crypto::sha512<Bytes>(storage::readWholeFile(file)));
    auto names = namesOnDisk(file);
    EXPECT_TRUE(names.contains("Before"));
    for (const auto& title : typed) EXPECT_TRUE(names.contains(title)) << title;
}

// A lock while the worker writes: the write ends whole on disk, its outcome is dropped by
// the locked session, and the next unlock reads what it wrote.
TEST_F(SessionThreads, ALockDuringASaveLeavesAWholeFileTheNextUnlockReads) {
    auto reference = listedCopy(importedFixture, "Vault.kdbx");
    auto session = opened(reference);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EntryDraftPayload payload;
    payload.title = "Written while locking";
    payload.password = SecureString("sealed");
    session->saveEntryDraft(std::move(payload), *session->topLevelGroupID());
    auto error = saveNow(*session, {}, [&] { session->lock(true); });
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_FALSE(session->isSaving());

    EXPECT_TRUE(namesOnDisk(fileOf(reference)).contains("Written while locking"));
    ASSERT_TRUE(unlockNow(*session));
    session->setSearchText("written");
    EXPECT_EQ(resultTitles(*session), std::vector<std::string>{"Written while locking"});
    EXPECT_EQ(session->openTimeSHA512(), crypto::sha512<Bytes>(storage::readWholeFile(fileOf(reference))));
}

// Another program replaced the file; the reload parses it on a worker while the user keeps
// typing searches, then the new tree takes the place of the old one and its edits.
TEST_F(SessionThreads, AReloadParsesOnAWorkerWhileTheUserSearches) {
    auto reference = listedCopy(editedFixture, "Vault.kdbx");
    auto session = opened(reference);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    session->createGroup("Dropped by the reload", *session->topLevelGroupID());
    const auto file = fileOf(reference);
    const auto replacement = file.parent_path() / "replacement.tmp";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / importedFixture, replacement);
    std::filesystem::rename(replacement, file);

    bool finished = false;
    std::exception_ptr result;
    session->reloadDiscardingDraft([&](std::exception_ptr error) {
        result = error;
        finished = true;
    });
    std::size_t searches = 0;
    EXPECT_TRUE(mainQueue.runUntil([&] { return finished; },
                                   [&] {
                                       session->setSearchText(searches++ % 2 ? "code" : "inbox");
                                       return true;
                                   }));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_TRUE(treeHasEntry(*session->currentRootGroup(), "With code"));
    EXPECT_FALSE(treeHasEntry(*session->currentRootGroup(), "Inbox"));
    EXPECT_EQ(session->openTimeSHA512(), crypto::sha512<Bytes>(storage::readWholeFile(file)));
}

// "Remove from List" for a database whose file is gone, with the keyring daemon stopped:
// its deletes hang until their timeout. The row goes at once, the window's thread never asks
// the keyring, and the list stays free for other programs while a worker waits on it.
TEST_F(SessionThreads, RemovingAMissingDatabaseLeavesAStalledKeyringToAWorker) {
    const auto documents = harness.root / "data" / "Calvento" / "Documents";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / importedFixture, documents / "Gone.kdbx");
    const auto gone = DatabaseListStore::add(documents / "Gone.kdbx");
    ASSERT_TRUE(gone.isDocumentsResident);
    const auto other = listedCopy(editedFixture, "Other.kdbx");
    std::filesystem::remove(documents / "Gone.kdbx");

    const auto windowThread = std::this_thread::get_id();
    std::atomic<bool> askedOnTheWindowThread{false};
    std::promise<void> firstAsk, daemonAnswers;
    std::shared_future<void> answered = daemonAnswers.get_future().share();
    std::mutex askedMutex;
    std::vector<std::string> asked;
    DatabaseListStore::environment().deleteKeychainItem = [&](const std::string& account) {
        if (std::this_thread::get_id() == windowThread) {
            askedOnTheWindowThread = true;
            return;  // a real one would freeze the window here
        }
        bool first = false;
        {
            std::lock_guard lock(askedMutex);
            asked.push_back(account);
            first = asked.size() == 1;
        }
        if (first) firstAsk.set_value();
        answered.wait();
    };

    auto session = make(gone);
    session->removeMissingDatabase();
    EXPECT_FALSE(askedOnTheWindowThread);
    const auto listed = DatabaseListStore::load();
    ASSERT_EQ(listed.size(), 1u) << "the row went at once";
    EXPECT_EQ(listed.front().id, other.id);

    // A worker now waits on the keyring.
    if (firstAsk.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        daemonAnswers.set_value();
        FAIL() << "the keyring was never asked on a worker";
    }
    EXPECT_TRUE(listLockIsFree()) << "another program can take the list meanwhile";
    {
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        DatabaseListStore::setReadOnly(other.id, true);  // and this program changes it without waiting
    }
    EXPECT_TRUE(DatabaseListStore::load().front().isReadOnly);

    daemonAnswers.set_value();
    session.reset();
    workers.reset();
    EXPECT_EQ(asked, std::vector<std::string>{KeychainService::compositeKeyAccount(gone.id)});
    EXPECT_FALSE(askedOnTheWindowThread);
}

}  // namespace
}  // namespace tessaly::testing
