#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "StorageTestSupport.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

using namespace tessaly;
using storage::FileError;
using storage::FileErrorCode;

namespace {

using Millis = std::chrono::milliseconds;


}  // namespace

using CoordinatedFileReaderTest = StorageTest;

TEST_F(CoordinatedFileReaderTest, PrefixReadsGiveAtMostTheMaximum) {
    writeFile(userFiles / "empty", "");
    writeFile(userFiles / "short", "abc");
    writeFile(userFiles / "long", "abcdefghij");
    struct Case {
        const char* file;
        std::size_t max;
        std::string expected;
    };
    for (const Case& c : {Case{"empty", 8, ""}, Case{"short", 8, "abc"}, Case{"long", 8, "abcdefgh"}, Case{"long", 0, ""}}) {
        const auto bytes = CoordinatedFileReader::readPrefix(userFiles / c.file, c.max);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.file << " " << c.max;
    }
    EXPECT_EQ(CoordinatedFileReader::read(userFiles / "long"), toBytes("abcdefghij"));
}

TEST_F(CoordinatedFileReaderTest, OpenFailuresPassThroughWithTheSystemReason) {
    for (auto read : {+[](const fs::path& p) { return CoordinatedFileReader::read(p); },
                      +[](const fs::path& p) { return CoordinatedFileReader::readPrefix(p, 8); }}) {
        try {
            read(userFiles / "missing");
            ADD_FAILURE() << "read a missing file";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), FileErrorCode::system);
            EXPECT_EQ(e.errorNumber(), ENOENT);
        }
    }
    EXPECT_THROW(CoordinatedFileReader::write(toBytes("x"), userFiles / "no" / "folder" / "f"), FileError);
}

TEST_F(CoordinatedFileReaderTest, AtomicWriteCreatesOwnerOnlyFilesAndKeepsPermissionsOfReplacedOnes) {
    const auto fresh = userFiles / "fresh.kdbx";
    CoordinatedFileReader::write(toBytes("one"), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto shared = userFiles / "shared.kdbx";
    writeFile(shared, "old");
    ::chmod(shared.c_str(), 0640);
    CoordinatedFileReader::write(toBytes("new"), shared);
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readText(shared), "new");

    // Nothing is left beside the user's file: no temporary file, no lock file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(userFiles)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.kdbx", "shared.kdbx"}));
    // Every write is atomic: one that fails half-way (the disk fills) leaves the old file whole.
    {
        FileSizeLimit limit(2);
        EXPECT_THROW(CoordinatedFileReader::write(toBytes("much longer"), shared), FileError);
    }
    EXPECT_EQ(readText(shared), "new");
}

// Every backup, export and candidate used to leave a lock file for good.
TEST_F(CoordinatedFileReaderTest, LockFilesLastOnlyWhileTheirLockIsHeld) {
    for (int i = 0; i < 20; ++i) {
        const auto file = userFiles / ("backup-" + std::to_string(i) + ".kdbx");
        CoordinatedFileReader::write(toBytes("x"), file);
        CoordinatedFileReader::read(file);
        CoordinatedFileReader::readPrefix(file, 1);
    }
    DatabaseListStore::update(makeReference("listed.kdbx"));
    const auto locks = storage::FileLock::lockFilePath(userFiles / "any", "coordination").parent_path();
    {
        storage::FileLock held(userFiles / "backup-0.kdbx", storage::FileLock::Mode::shared);
        EXPECT_EQ(std::distance(fs::directory_iterator(locks), {}), 1);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(locks), {}), 0);
}

// The race runs on the manual queues and clock: the test decides when the operation runs,
// when its outcome reaches the main queue and when time passes.
struct TimeoutRace {
    ManualMainQueue main;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    ManualWorkerPool operations;
    std::vector<Outcome<int>> outcomes;

    void start(std::function<int()> operation) {
        CoordinatedFileReader::withTimeout<int>(
            Millis(10000), std::move(operation), main, scheduler,
            [this](Outcome<int> outcome) { outcomes.push_back(std::move(outcome)); },
            [this](Task task) { operations.submit(std::move(task)); });
    }
};

TEST_F(CoordinatedFileReaderTest, AnOperationThatFinishesFirstCompletesOnTheMainQueue) {
    TimeoutRace race;
    race.start([] { return 7; });
    // The caller is not held up: nothing has run yet.
    EXPECT_TRUE(race.outcomes.empty());
    race.operations.runUntilIdle();
    EXPECT_TRUE(race.outcomes.empty());  // the outcome waits for the main queue
    race.main.runUntilIdle();
    ASSERT_EQ(race.outcomes.size(), 1u);
    EXPECT_EQ(storage::valueOf(race.outcomes[0]), 7);
    race.scheduler.advance(60);  // the late timeout changes nothing
    EXPECT_EQ(race.outcomes.size(), 1u);
    EXPECT_EQ(race.scheduler.activeTimerCount(), 0u);

    TimeoutRace failing;
    failing.start([]() -> int { throw DatabaseListStore::LocalDatabaseFileError(); });
    failing.operations.runUntilIdle();
    failing.main.runUntilIdle();
    ASSERT_EQ(failing.outcomes.size(), 1u);
    EXPECT_THROW(storage::valueOf(failing.outcomes[0]), DatabaseListStore::LocalDatabaseFileError);
}

TEST_F(CoordinatedFileReaderTest, ABlockedOperationTimesOutAndItsLateValueIsDropped) {
    TimeoutRace race;
    race.start([] { return 1; });
    race.scheduler.advance(9);
    EXPECT_TRUE(race.outcomes.empty());
    race.scheduler.advance(1);
    ASSERT_EQ(race.outcomes.size(), 1u);
    try {
        storage::valueOf(race.outcomes[0]);
        ADD_FAILURE() << "no timeout";
    } catch (const CoordinatedFileReader::TimeoutError& e) {
        EXPECT_EQ(e.code(), storage::TimeoutErrorCode::timedOut);
        EXPECT_STREQ(e.what(),
                     "The database file did not respond in time. Check that its server or network connection is available.");
    }
    // The operation still runs to its end; its value goes nowhere.
    EXPECT_EQ(race.operations.runUntilIdle(), 1u);
    race.main.runUntilIdle();
    EXPECT_EQ(race.outcomes.size(), 1u);
}

// With the real queue, scheduler and a thread of its own, the caller returns while the
// operation is still blocked, and the outcome arrives on the main queue's thread.
TEST_F(CoordinatedFileReaderTest, TheRealRaceNeverBlocksTheCaller) {
    ThreadMainQueue main;
    ThreadScheduler scheduler(main);
    std::promise<void> release;
    std::promise<std::pair<int, bool>> delivered;
    auto gate = release.get_future().share();
    main.post([&] {
        CoordinatedFileReader::withTimeout<int>(
            Millis(10000),
            [gate] {
                gate.wait();
                return 5;
            },
            main, scheduler,
            [&](Outcome<int> outcome) { delivered.set_value({storage::valueOf(outcome), main.isCurrentThread()}); });
        release.set_value();  // reached only because the call above returned at once
    });
    EXPECT_EQ(delivered.get_future().get(), std::make_pair(5, true));
}

TEST_F(CoordinatedFileReaderTest, FirstResultKeepsTheFirstOutcome) {
    FirstResult<int> first;
    first.resolve(3);
    first.resolve(std::make_exception_ptr(CoordinatedFileReader::TimeoutError()));
    EXPECT_EQ(first.value(), 3);  // delivered before anyone waited
}
