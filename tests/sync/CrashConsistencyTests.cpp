#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "Tessaly/platform/BytesOrder.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "sync/KilledChild.hpp"
#include "sync/SaverTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Saver = LocalDatabaseSaver;

class CrashConsistencyTest : public StorageTest {
protected:
    // Saves `title` over the version with `expected` digest in a child process, which the
    // kernel kills with SIGKILL after `delay` (none: it runs to its end).
    int saveInChild(const std::string& title, const Bytes& expected, std::optional<std::chrono::nanoseconds> delay) {
        return runInChild(
            [&] {
                const auto draft = draftTitled(title);
                const auto result = Saver::save(
                    {draft, reference, key, expected, std::nullopt, nullptr, KDFExecutionPolicy::application()});
                return result.ifSaved() ? 0 : 1;
            },
            delay);
    }

    SymmetricKey key = keyOf("crash");
    DatabaseReference reference = makeReference("Vault.kdbx");
};

// However a save is cut short, the file is the old or the new version whole, and every
// backup is a whole earlier version.
TEST_F(CrashConsistencyTest, KilledSavesLeaveWholeVersions) {
    const auto file = userFiles / "Vault.kdbx";
    Bytes current = databaseTitled("v0", key);
    writeFile(file, std::string(current.begin(), current.end()));
    reference.bookmarkData = storage::Bookmark::create(file);
    std::set<Bytes, BytesOrder> versions = {sha512Of(current)};

    // One whole save shows how long the window to cut into is.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(saveInChild("v1", sha512Of(current), std::nullopt), 0);
    const auto span = std::chrono::steady_clock::now() - start;
    current = storage::readWholeFile(file);
    ASSERT_EQ(titleIn(current, key), "v1");
    versions.insert(sha512Of(current));

    const int iterations = crashIterations();
    std::mt19937_64 random(crashSeed());
    std::uniform_int_distribution<long long> moment(0, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
    int cut = 0;
    for (int i = 2; i < iterations + 2; ++i) {
        const std::string title = "v" + std::to_string(i);
        const int status = saveInChild(title, sha512Of(current), std::chrono::nanoseconds(moment(random)));
        cut += WIFSIGNALED(status);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

        const Bytes after = storage::readWholeFile(file);
        if (sha512Of(after) != sha512Of(current)) {
            ASSERT_EQ(titleIn(after, key), title) << "iteration " << i;
            versions.insert(sha512Of(after));
            current = after;
        }
        for (const auto& backup : DatabaseListStore::backupFiles(reference))
            ASSERT_TRUE(versions.count(sha512Of(storage::readWholeFile(backup)))) << backup;
    }
    EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace tessaly
