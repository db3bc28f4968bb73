#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly::testing {
namespace {

// The list's probes and imports on real threads, as the application runs them.
class DatabaseListThreads : public DatabaseListTest {
protected:
    template <class F>
    auto onMain(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        main.post([&task] { task(); });
        return result.get();
    }

    // Asks the main queue until the answer is true; each question waits for its turn there.
    template <class F>
    void waitOnMain(F done) {
        while (!onMain(done)) {
        }
    }

    // Probes still running when a test ends finish before the test's keyring and folders go.
    void TearDown() override {
        pool.reset();
        DatabaseListTest::TearDown();
    }

    ThreadMainQueue main;
    std::unique_ptr<ThreadWorkerPool> pool = std::make_unique<ThreadWorkerPool>(2);
    ThreadScheduler threadScheduler{main};
};

TEST_F(DatabaseListThreads, ProbesRunOnWorkersAndPublishOnTheMainQueue) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(addFile("Database" + std::to_string(i) + ".kdbx").id);
    storeKey(KeychainService::compositeKeyAccount(ids[2]));
    enqueueMarker(ids[4], true);
    auto environment = this->environment();
    environment.mainQueue = &main;
    environment.workers = pool.get();
    std::unique_ptr<DatabaseListViewModel> list;
    onMain([&] {
        list = std::make_unique<DatabaseListViewModel>(environment);
        for (int i = 0; i < 8; ++i) list->refreshRowStatuses();
        return true;
    });
    waitOnMain([&] { return !list->isRefreshingRowStatuses(); });
    onMain([&] {
        EXPECT_EQ(list->rowStatuses().size(), ids.size());
        EXPECT_TRUE(list->rowStatus(ids[2]).hasStoredKey);
        EXPECT_EQ(list->rowStatus(ids[4]).pendingUploadConflictCount, 1);
        // A refresh still probing when the list goes: its answer is dropped.
        list->refreshRowStatuses();
        list.reset();
        return true;
    });
}

TEST_F(DatabaseListThreads, ImportsReadOnTheirOwnThreadAndRefuseAFifo) {
    ASSERT_EQ(::mkfifo((userFiles / "Pipe.kdbx").c_str(), 0600), 0);
    writeFile(userFiles / "Real.kdbx", kdbxBytes());
    auto environment = this->environment();
    environment.mainQueue = &main;
    environment.workers = pool.get();
    std::unique_ptr<DatabaseListViewModel> list;
    std::unique_ptr<DatabaseListScreenModel> screen;
    std::vector<Uuid> opened;
    onMain([&] {
        list = std::make_unique<DatabaseListViewModel>(environment);
        DatabaseListScreenModel::Environment screenEnvironment;
        screenEnvironment.mainQueue = &main;
        screenEnvironment.scheduler = &threadScheduler;
        screenEnvironment.showDatabaseUsageStats = [] { return false; };
        screen = std::make_unique<DatabaseListScreenModel>(*list, screenEnvironment);
        screen->onSelectDatabase = [&](const DatabaseReference& r) { opened.push_back(r.id); };
        screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
        screen->finishPick(userFiles / "Pipe.kdbx");
        return true;
    });
    waitOnMain([&] { return !screen->isImporting(); });
    onMain([&] {
        EXPECT_TRUE(screen->selectionAlert());
        EXPECT_TRUE(list->databases().empty());
        screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
        screen->finishPick(userFiles / "Real.kdbx");
        return true;
    });
    waitOnMain([&] { return !screen->isImporting(); });
    onMain([&] {
        EXPECT_FALSE(screen->selectionAlert());
        EXPECT_EQ(list->databases().size(), 1u);
        EXPECT_EQ(opened.size(), 1u);
        screen.reset();
        list.reset();
        return true;
    });
}

// Another program holds the list's lock while the user renames a row: the lock is waited
// for on a worker while the window answers, and a name the list could not take is offered
// again, as typed, once the alert that says why has closed.
TEST_F(DatabaseListThreads, ARenameWaitsForTheListsLockOnAWorkerAndKeepsWhatWasTyped) {
    addFile("Home.kdbx");
    const auto mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::thread::id> changedOn;
    auto environment = this->environment();
    environment.modifyStored = [&](const Uuid& id, const std::function<void(DatabaseReference&)>& change) {
        {
            std::lock_guard lock(mutex);
            changedOn.push_back(std::this_thread::get_id());
        }
        DatabaseListViewModel::Environment::defaultModifyStored(id, change);
    };
    DatabaseListViewModel list(environment);
    settle();
    DatabaseListScreenModel::Environment screenEnvironment;
    screenEnvironment.showDatabaseUsageStats = [] { return false; };
    DatabaseListScreenModel screen(list, screenEnvironment);
    std::optional<LockFile> otherProgram(std::in_place, listLockPath(), LockFile::Mode::exclusive);

    {
        StoreWaitLimit shortWait(std::chrono::milliseconds(50));
        screen.perform(DatabaseListScreenModel::MenuAction::rename, list.databases().at(0));
        screen.setRenameText("  Family  ");
        screen.saveRename();
        EXPECT_FALSE(screen.renameTarget()) << "the prompt closes at once";
        std::thread worker([this] { workers.runUntilIdle(); });
        screen.setShowPasswordGenerator(true);  // the window answers meanwhile
        EXPECT_TRUE(screen.showPasswordGenerator());
        EXPECT_FALSE(list.databases().at(0).nickname);
        worker.join();  // the lock's own limit passed there
        settle();
    }
    ASSERT_TRUE(screen.selectionAlert());
    EXPECT_EQ(screen.selectionAlert()->title, DatabaseListScreenModel::couldNotSaveTitle);
    EXPECT_NE(screen.selectionAlert()->message.find("The database list is busy"), std::string::npos);
    EXPECT_FALSE(screen.renameTarget()) << "the alert first, one window at a time";
    screen.dismissSelectionAlert();
    ASSERT_TRUE(screen.renameTarget());
    EXPECT_EQ(screen.renameText(), "  Family  ");
    EXPECT_FALSE(list.databases().at(0).nickname);

    // Saved again, and the other program lets go while the worker waits: the name is stored.
    screen.saveRename();
    std::thread worker([this] { workers.runUntilIdle(); });
    EXPECT_FALSE(list.databases().at(0).nickname);
    otherProgram.reset();
    worker.join();
    settle();
    EXPECT_EQ(list.databases().at(0).nickname, "Family");
    EXPECT_EQ(DatabaseListStore::load().at(0).nickname, "Family");
    EXPECT_FALSE(screen.selectionAlert());
    EXPECT_FALSE(screen.renameTarget());
    ASSERT_EQ(changedOn.size(), 2u);
    for (const auto& thread : changedOn) EXPECT_NE(thread, mainThread) << "a lock wait on the main thread";
}

}  // namespace
}  // namespace tessaly::testing
