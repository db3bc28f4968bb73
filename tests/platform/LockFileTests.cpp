#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Tessaly/platform/LockFile.hpp"
#include "platform/TempFolder.hpp"

namespace tessaly {
namespace {

int readCounter(const std::filesystem::path& file) {
    int value = 0;
    std::ifstream(file) >> value;
    return value;
}

// Threads lock through open files of their own, so they exclude each other as processes do.
// Holders come and go while others wait on the file the last one out removes: a waiter
// that kept the removed file would share the lock with one that made a new file, and
// increments would be lost.
TEST(LockFile, ExcludesWritersAndLeavesNoFileBehind) {
    TempFolder folder;
    const auto lockPath = folder.path() / "counter.lock";
    const auto counter = folder.path() / "counter";
    constexpr int threads = 4, rounds = 150;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (t == 0 && i % 2) {
                    LockFile reader(lockPath, LockFile::Mode::shared);
                    (void)readCounter(counter);
                    continue;
                }
                LockFile writer(lockPath, LockFile::Mode::exclusive);
                const int value = readCounter(counter);
                std::ofstream(counter, std::ios::trunc) << value + 1;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(readCounter(counter), threads * rounds - rounds / 2);
    EXPECT_FALSE(std::filesystem::exists(lockPath));
}

// A holder killed before it could remove its file leaves it behind; the sweep removes
// such files and never one that is held or not a lock file.
TEST(LockFile, TheSweepRemovesOnlyAbandonedLockFiles) {
    TempFolder folder;
    const auto abandoned = folder.path() / "abandoned.lock";
    const auto held = folder.path() / "held.lock";
    const auto other = folder.path() / "notes.txt";
    std::ofstream(abandoned) << "";
    std::ofstream(other) << "keep";
    std::filesystem::create_symlink(other, folder.path() / "link.lock");
    {
        LockFile holder(held, LockFile::Mode::shared);
        LockFile::removeAbandoned(folder.path());
        EXPECT_FALSE(std::filesystem::exists(abandoned));
        EXPECT_TRUE(std::filesystem::exists(held)) << "a held lock file stays";
        EXPECT_TRUE(std::filesystem::exists(other));
        EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "link.lock")) << "links are not followed";
        // The sweep's removal never splits holders: a new taker still excludes the holder.
        LockFile second(held, LockFile::Mode::shared);
    }
    EXPECT_FALSE(std::filesystem::exists(held)) << "the last holder removed it as usual";
    LockFile::removeAbandoned(folder.path() / "missing");  // no folder: nothing happens
}

TEST(LockFile, SharedHoldersOverlapAndTheLastOneRemovesTheFile) {
    TempFolder folder;
    const auto lockPath = folder.path() / "a.lock";
    auto first = std::make_unique<LockFile>(lockPath, LockFile::Mode::shared);
    {
        LockFile second(lockPath, LockFile::Mode::shared);
        EXPECT_TRUE(std::filesystem::exists(lockPath));
    }
    EXPECT_TRUE(std::filesystem::exists(lockPath));  // still held by the first
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(lockPath));
}

TEST(LockFile, ALockFileThatCannotBeMadeIsAnErrorNotAnUnlockedGo) {
    TempFolder folder;
    const auto inTheWay = folder.path() / "taken.lock";
    std::filesystem::create_directory(inTheWay);
    const auto noFolder = folder.path() / "missing" / "x.lock";
    for (const auto& path : {inTheWay, noFolder}) {
        try {
            LockFile lock(path, LockFile::Mode::exclusive);
            ADD_FAILURE() << "locked " << path;
        } catch (const std::system_error& e) {
            EXPECT_NE(e.code().value(), 0) << path;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(inTheWay));  // what was in the way is left alone
}

// A holder that never lets go (a stopped process) must not hold the taker for ever: a take
// with a limit ends with ETIMEDOUT and holds nothing; one that waits while the holder leaves
// gets the lock.
TEST(LockFile, ATakeWithALimitGivesUpOnAHolderThatStays) {
    TempFolder folder;
    const auto lockPath = folder.path() / "list.lock";
    auto holder = std::make_unique<LockFile>(lockPath, LockFile::Mode::exclusive);
    for (const auto mode : {LockFile::Mode::exclusive, LockFile::Mode::shared}) {
        try {
            LockFile taker(lockPath, mode, std::chrono::milliseconds(0));
            ADD_FAILURE() << "taken beside the holder";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ETIMEDOUT);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(lockPath)) << "the holder's file stays";

    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        waiting.set_value();
        LockFile taker(lockPath, LockFile::Mode::exclusive, std::chrono::minutes(5));
        return std::filesystem::exists(lockPath);
    });
    waiting.get_future().wait();
    holder.reset();
    EXPECT_TRUE(taken.get());
    EXPECT_FALSE(std::filesystem::exists(lockPath)) << "the taker removed it when it let go";
    LockFile again(lockPath, LockFile::Mode::exclusive, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace tessaly
