#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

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

}  // namespace
}  // namespace tessaly::testing
