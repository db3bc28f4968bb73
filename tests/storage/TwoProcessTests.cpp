/*
 * Puts the shared database list, the shared settings and coordinated database files under use by
 * several processes at once. Two tests build a list of closures, and runInChildren runs each in a
 * forked child that can report no more than pass or fail, through its exit status. The parent
 * seeds the files before forking and waits for the children before it judges the result. The last
 * test stays in one process and puts folders where lock files belong, so that taking a lock fails.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "StorageTestSupport.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/FileLock.hpp"

using namespace tessaly;
using Store = DatabaseListStore;

namespace {

// Runs each body in a child process of its own; gives how many failed.
int runInChildren(const std::vector<std::function<bool()>>& bodies) {
    std::vector<pid_t> children;
    for (const auto& body : bodies) {
        // The whole set is forked before the first wait below, so the bodies overlap in time.
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = false;
            // An exception must not leave this branch, or the child would go on running the
            // parent's test code. ok stays false, so a throw counts as a failure.
            try {
                ok = body();
            } catch (...) {
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status, so it is counted as failed too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
}

}  // namespace

using TwoProcessTest = StorageTest;

TEST_F(TwoProcessTest, ConcurrentListChangesAreNeverLostOrTorn) {
    // 4 * 15 gives 60 distinct names, w0-0.kdbx to w3-14.kdbx, so a lost change shows as a list
    // shorter than 60.
    constexpr int writers = 4, changesEach = 15;
    std::vector<std::function<bool()>> bodies;
    for (int w = 0; w < writers; ++w)
        bodies.push_back([w] {
            for (int i = 0; i < changesEach; ++i) {
                Store::update(makeReference(((std::string("w") += std::to_string(w)) += '-') +
                                            std::to_string(i) + ".kdbx"));
                // Each process also keeps its own setting in the shared suite.
                Store::sharedDefaults()->set("writer" + std::to_string(w), SettingsValue(i));
            }
            return true;
        });
    for (int r = 0; r < 2; ++r)
        bodies.push_back([] {
            std::size_t seen = 0;
            for (int i = 0; i < 200; ++i) {
                // Every read is a whole list, and none is shorter than one read before.
                const auto bytes = storage::readWholeFile(Store::listURL());
                // With exceptions turned off, malformed text gives a discarded value, for which
                // is_array() is false.
                const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
                if (!bytes.empty() && !parsed.is_array()) return false;
                const std::size_t count = parsed.is_array() ? parsed.size() : 0;
                // The writers only add entries, so a count that drops means a change was
                // overwritten. An empty read counts as 0 and passes only while seen is still 0.
                if (count < seen) return false;
                seen = count;
            }
            return true;
        });
    // Emptied before the fork: the readers rely on a list that only grows, and the final count
    // must be exact.
    Store::save({});
    EXPECT_EQ(runInChildren(bodies), 0);

    const auto list = Store::load();
    EXPECT_EQ(list.size(), static_cast<std::size_t>(writers * changesEach));
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(Store::sharedDefaults()->integer("writer" + std::to_string(w)), changesEach - 1);
}

TEST_F(TwoProcessTest, ReadersOfADatabaseFileSeeOneWholeVersion) {
    const auto file = userFiles / "Shared.kdbx";
    const std::size_t size = 256 * 1024;
    CoordinatedFileReader::write(Bytes(size, 'A'), file);
    std::vector<std::function<bool()>> bodies;
    bodies.push_back([&] {
        // Starts with 'B' over the seeded 'A' and then alternates, so each write changes every
        // byte.
        for (int i = 0; i < 40; ++i) CoordinatedFileReader::write(Bytes(size, i % 2 ? 'A' : 'B'), file);
        return true;
    });
    for (int r = 0; r < 3; ++r)
        bodies.push_back([&] {
            for (int i = 0; i < 60; ++i) {
                const auto bytes = CoordinatedFileReader::read(file);
                if (bytes.size() != size) return false;
                // A version is one byte repeated, so a mix of two versions holds a byte unlike the
                // first. The size check above guarantees that bytes[0] exists.
                if (std::any_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b != bytes[0]; })) return false;
            }
            return true;
        });
    EXPECT_EQ(runInChildren(bodies), 0);
}

// Going on unlocked lost 38 of 60 forked writers' changes; now each refused change is an
// error and nothing of it is written.
TEST_F(TwoProcessTest, ALockThatCannotBeTakenFailsTheChangeAndWritesNothing) {
    const auto kept = makeReference("kept.kdbx");
    ASSERT_TRUE(Store::save({kept}));
    const auto file = userFiles / "Shared.kdbx";
    writeFile(file, "old");
    const std::string listBefore = readText(Store::listURL());
    for (const auto& lock : {storage::FileLock::lockFilePath(Store::listURL(), "store"),
                             storage::FileLock::lockFilePath(file, "coordination")}) {
        // An existing lock file has to go first, because a folder cannot be created over a regular
        // file. Opening the folder as a lock then gives EISDIR.
        fs::remove(lock);
        fs::create_directories(lock);
    }

    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"update", [] { Store::update(makeReference("lost.kdbx")); }},
        {"remove", [&] { Store::remove(kept.id); }},
        {"save", [] { Store::save({}); }},
        {"load", [] { Store::load(); }},
        {"write", [&] { CoordinatedFileReader::write(toBytes("new"), file); }},
        {"read", [&] { CoordinatedFileReader::read(file); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " went on without the lock";
        } catch (const storage::FileError& e) {
            EXPECT_EQ(e.code(), storage::FileErrorCode::lockUnavailable) << name;
            EXPECT_EQ(e.errorNumber(), EISDIR) << name;
        }
    }
    // Compared as raw text, since Store::load() would itself fail while the folder blocks the
    // lock.
    EXPECT_EQ(readText(Store::listURL()), listBefore);
    EXPECT_EQ(readText(file), "old");

    // The store's own lock is usable again once the obstacle is gone.
    fs::remove(storage::FileLock::lockFilePath(Store::listURL(), "store"));
    Store::update(makeReference("later.kdbx"));
    // The two are kept.kdbx and later.kdbx: the refused update, remove and empty save left no
    // trace.
    EXPECT_EQ(Store::load().size(), 2u);
}
