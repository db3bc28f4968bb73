#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "StorageTestSupport.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/FileLock.hpp"

using namespace tessaly;
using storage::FileError;
using storage::FileErrorCode;

namespace {

using Millis = std::chrono::milliseconds;

// A timer that fires only when the test says so.
struct ManualTimer {
    std::function<void()> fire;
    CoordinatedFileReader::Timer timer() {
        return [this](Millis, std::function<void()> f) { fire = std::move(f); };
    }
};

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
    EXPECT_TRUE(fs::exists(storage::FileLock::lockFilePath(shared, "coordination")));

    // Every write is atomic: one that fails half-way (the disk fills) leaves the old file whole.
    {
        FileSizeLimit limit(2);
        EXPECT_THROW(CoordinatedFileReader::write(toBytes("much longer"), shared), FileError);
    }
    EXPECT_EQ(readText(shared), "new");
}

TEST_F(CoordinatedFileReaderTest, AnOperationThatFinishesFirstGivesItsValueOrError) {
    ManualTimer timer;
    EXPECT_EQ(CoordinatedFileReader::withTimeout<int>(Millis(10000), [] { return 7; }, timer.timer()), 7);
    timer.fire();  // the late timeout changes nothing

    try {
        CoordinatedFileReader::withTimeout<int>(
            Millis(10000), []() -> int { throw DatabaseListStore::LocalDatabaseFileError(); }, timer.timer());
        ADD_FAILURE();
    } catch (const DatabaseListStore::LocalDatabaseFileError&) {
    }
}

TEST_F(CoordinatedFileReaderTest, ABlockedOperationTimesOutAndItsLateValueIsDropped) {
    // The limit passes at once, while the operation is still blocked.
    const CoordinatedFileReader::Timer expired = [](Millis, std::function<void()> fire) { fire(); };
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    auto done = finished->get_future();
    try {
        CoordinatedFileReader::withTimeout<int>(
            Millis(10000),
            [gate, finished] {
                gate.wait();
                finished->set_value();
                return 1;
            },
            expired);
        ADD_FAILURE() << "no timeout";
    } catch (const CoordinatedFileReader::TimeoutError& e) {
        EXPECT_EQ(e.code(), storage::TimeoutErrorCode::timedOut);
        EXPECT_STREQ(e.what(),
                     "The database file did not respond in time. Check that its server or network connection is available.");
    }
    release->set_value();
    done.wait();  // the operation ran to its end on its own
}

TEST_F(CoordinatedFileReaderTest, FirstResultKeepsTheFirstOutcome) {
    FirstResult<int> first;
    first.resolve(3);
    first.resolve(std::make_exception_ptr(CoordinatedFileReader::TimeoutError()));
    EXPECT_EQ(first.value(), 3);  // delivered before anyone waited
    EXPECT_EQ(first.value(Millis(0), [] { return FirstResult<int>::Outcome(9); }), 3);
}
