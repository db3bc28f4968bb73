/*
 * Checks where the container keeps database copies, backups and queued-upload markers, and what
 * happens to the old bytes when a copy is replaced. The tests share the fixture's container, user
 * folder and settable clock `now`, and the helpers place markers straight on disk, as another
 * process would. The main path runs from a marker and a managed copy, through a cache call, to a
 * payload file and a backup that hold the replaced bytes. The order matters there: the copy and
 * its marker must exist before the cache call, because that call looks at both before it
 * overwrites anything. The remaining tests cover how backups and markers are listed, pruned and
 * named.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "StorageTestSupport.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

using namespace tessaly;
using Store = DatabaseListStore;

namespace {

// Used both for the digests inside markers and for the digest a save reports, so equal text on the
// two sides counts as the same content.
Bytes sha512(std::string_view text) { return crypto::sha512<Bytes>(view(text)); }

}  // namespace

class ContainerLocationsTest : public StorageTest {
protected:
    // Queues a marker for the database; gives its file.
    fs::path queueMarker(const Uuid& database, std::string_view queuedBytes, bool withBase, double createdAt = 1,
                         bool conflicted = false) {
        PendingUploadQueue::Marker m;
        m.databaseId = database;
        m.encryptedBytesCacheURL = "databases/" + database.string() + ".kdbx";
        // Ties the marker to the bytes it was queued for: a managed copy with this digest is
        // recognised as holding the queued change.
        m.openTimeSHA512 = sha512(queuedBytes);
        m.createdAt = Date{createdAt};
        m.isConflicted = conflicted;
        // Without this the base digest stays unset, and replacing the copy then keeps neither
        // payload nor backup.
        if (withBase) m.baseSHA512 = sha512("base");
        // A fresh UUID for each marker lets one database have several without a clash; the reader
        // also expects a UUID as the name.
        const auto file = PendingUploadQueue::folder(database) / (Uuid::random().string() + ".json");
        writeFile(file, toJSON(m).dump(2));
        return file;
    }

    // Sorted because a directory iterator gives no fixed order. Hidden files and folders are
    // listed too, so a scratch file left behind makes a comparison fail.
    static std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(folder)) out.push_back(item.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Left in the order the store gives, since that order is itself under test.
    std::vector<std::string> backupNames(const DatabaseReference& r) {
        std::vector<std::string> out;
        for (const auto& p : Store::backupFiles(r)) out.push_back(p.filename().string());
        return out;
    }
};

TEST_F(ContainerLocationsTest, CloudCopiesLieInOneEscapedFolderPerAccount) {
    // The colon and the space each become one underscore, while the hyphen stays.
    EXPECT_EQ(Store::escapedPathComponent("ftp-A1:B2 c"), "ftp-A1_B2_c");
    // Letters and digits outside ASCII survive, as does the dot; only the slash and the at sign
    // are replaced here.
    EXPECT_EQ(Store::escapedPathComponent("webdav-ë٣/x@y.z"), "webdav-ë٣_x_y.z");

    const CloudSyncMetadata a{"ftp", "A1:B2 c", "/one.kdbx", "/one.kdbx", {}, {}, {}, {}, {}};
    auto b = a;
    // Same provider and account, another file: the folder must stay the same.
    b.fileId = "/two.kdbx";
    EXPECT_EQ(Store::cloudCacheURL(a).parent_path(), container / "cloud-cache" / "ftp-A1_B2_c");
    EXPECT_EQ(Store::cloudCacheURL(a).parent_path(), Store::cloudCacheURL(b).parent_path());
    // Hashing turns a remote path, slashes included, into one fixed-length name of 64 hex digits,
    // so it cannot add folders of its own.
    EXPECT_EQ(Store::cloudCacheURL(a).filename().string(),
              lowercaseHex(crypto::sha256<Bytes>(view("/one.kdbx"))) + ".kdbx");
    // Parsed with a lower-case "a" but stored with "A": the spelling must be fixed, or a
    // case-sensitive file system would hold two copies.
    EXPECT_EQ(Store::managedCopyURL(*Uuid::parse("00000000-0000-0000-0000-00000000000a")),
              container / "databases" / "00000000-0000-0000-0000-00000000000A.kdbx");
    EXPECT_EQ(Store::backupsFolder(Uuid{}), container / "Library" / "Application Support" / "backups" /
                                                "00000000-0000-0000-0000-000000000000");
}

TEST_F(ContainerLocationsTest, ACopyLocationCountsOnlyOnceSomethingIsThere) {
    const auto r = makeReference("A.kdbx");
    // The location can be computed at any time; this call gives it only when a file exists there.
    EXPECT_EQ(Store::cachedDatabaseURL(r), std::nullopt);
    Store::cacheDatabaseCopy(toBytes("v1"), r);
    EXPECT_EQ(Store::cachedDatabaseURL(r), Store::managedCopyURL(r.id));
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "v1");
}

// Another local user can plant a link where the program keeps its copies: the write is
// refused and the file the link names stays as it was.
TEST_F(ContainerLocationsTest, ALinkPlantedAtACopyLocationIsNeverWrittenThrough) {
    const auto r = makeReference("A.kdbx");
    // Two levels up from the copy is the container itself, so the victim lies outside the
    // databases folder and stays out of the listing at the end.
    const auto outside = fs::path(Store::managedCopyURL(r.id)).parent_path().parent_path() / "victim.txt";
    std::ofstream(outside) << "victim";
    fs::create_directories(Store::managedCopyURL(r.id).parent_path());
    fs::create_symlink(outside, Store::managedCopyURL(r.id));
    EXPECT_THROW(Store::writeManagedCopy(toBytes("copy"), r), storage::FileError);
    EXPECT_THROW(Store::cacheDatabaseCopy(toBytes("copy"), r), storage::FileError);
    const auto saved = userFiles / "Saved.kdbx";
    // The content matches the digest passed below, so the refusal can come only from the link and
    // not from a mismatch.
    writeFile(saved, "copy");
    // EXPECT_THROW cannot look into the exception, and the error number is what shows that the
    // link was the reason.
    try {
        Store::cacheDatabaseCopyFrom(saved, sha512("copy"), r);
        ADD_FAILURE() << "written through the link";
    } catch (const storage::FileError& e) {
        EXPECT_EQ(e.errorNumber(), ELOOP);
    }
    EXPECT_EQ(readText(outside), "victim");
    // The link is not replaced by a regular file either; the location is left exactly as found.
    EXPECT_TRUE(fs::is_symlink(Store::managedCopyURL(r.id)));
    EXPECT_EQ(filesIn(Store::databasesFolder()), std::vector<std::string>{Store::managedCopyURL(r.id).filename()});
}

// The copy refreshed after a save is made from the saved file in pieces, and only from the
// bytes the save wrote: a file changed since leaves the old copy, and no scratch file.
TEST_F(ContainerLocationsTest, ACopyFromASavedFileHoldsOnlyTheBytesSaved) {
    const auto r = makeReference("A.kdbx");
    const auto copy = Store::managedCopyURL(r.id);
    Store::cacheDatabaseCopy(toBytes("old copy"), r);
    // Differs from the 0600 a first copy gets, so the check below can tell kept permissions from
    // default ones.
    ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);
    // Several pieces long, none of them alike.
    std::string bytes(300'001, '\0');
    // The length is odd, so any even piece size leaves a short last piece to be copied as well.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 8);
    const auto saved = userFiles / "Saved.kdbx";
    writeFile(saved, bytes);

    Store::cacheDatabaseCopyFrom(saved, sha512(bytes), r);
    EXPECT_EQ(readText(copy), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // a replaced copy keeps its permissions

    writeFile(saved, "changed by another program since the save");
    // Still the digest of the first save, while the file now holds other text. The mismatch is no
    // error: the call returns normally and the old copy stays.
    Store::cacheDatabaseCopyFrom(saved, sha512(bytes), r);
    EXPECT_EQ(readText(copy), bytes);
    EXPECT_EQ(filesIn(copy.parent_path()), std::vector<std::string>{copy.filename()});

    // A copy that cannot be written whole (a full disk) leaves the old one too.
    writeFile(saved, "the next save");
    {
        // Four bytes are allowed and the text has 13, so the write fails part-way. The limit ends
        // with the block, which lets the later writes succeed.
        FileSizeLimit limit(4);
        EXPECT_THROW(Store::cacheDatabaseCopyFrom(saved, sha512("the next save"), r), storage::FileError);
    }
    EXPECT_EQ(readText(copy), bytes);
    EXPECT_EQ(filesIn(copy.parent_path()), std::vector<std::string>{copy.filename()});

    // A first copy: its folders are made, and it is the user's alone.
    const auto cloud = makeCloudReference("C.kdbx", "ftp", "a", "/c");
    writeFile(saved, "server");
    Store::cacheDatabaseCopyFrom(saved, sha512("server"), cloud);
    EXPECT_EQ(readText(Store::copyLocation(cloud)), "server");
    ASSERT_EQ(::stat(Store::copyLocation(cloud).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ContainerLocationsTest, QueuedAutoFillBytesAreKeptBeforeTheManagedCopyIsReplaced) {
    // The copy made from bytes, and the one made from a saved file.
    const auto fromFile = [this](std::string_view text, const DatabaseReference& r) {
        // The digest is taken from the same text, so this route goes through to the replacement
        // just as the one from bytes does.
        writeFile(userFiles / "Saved.kdbx", text);
        Store::cacheDatabaseCopyFrom(userFiles / "Saved.kdbx", sha512(text), r);
    };
    const auto fromBytes = [](std::string_view text, const DatabaseReference& r) {
        Store::cacheDatabaseCopy(toBytes(text), r);
    };
    // The first pair spells out its type because a nested brace list cannot be deduced;
    // std::function lets two different lambdas share it.
    for (const auto& [name, cache] :
         {std::pair<const char*, std::function<void(std::string_view, const DatabaseReference&)>>{"bytes", fromBytes},
          {"file", fromFile}}) {
        SCOPED_TRACE(name);
        const auto r = makeReference("A.kdbx");
        Store::writeManagedCopy(toBytes("queued"), r);
        const auto marker = queueMarker(r.id, "queued", true);
        // The payload sits beside its marker under the same UUID, with only the extension changed.
        const auto payload = fs::path(marker).replace_extension("payload");

        cache("queued", r);  // same bytes: nothing to keep
        EXPECT_FALSE(fs::exists(payload));
        EXPECT_TRUE(backupNames(r).empty());

        // The old copy's digest equals the marker's and the new bytes differ, so "queued" goes to
        // the payload and to a backup before "newer" takes its place.
        cache("newer", r);
        EXPECT_EQ(readText(payload), "queued");
        // Stops here on a mismatch, because the next line indexes the list. The exact name is
        // known since the clock is the fixture's.
        ASSERT_EQ(backupNames(r), std::vector<std::string>{backupFilename(now)});
        EXPECT_EQ(readText(Store::backupFiles(r)[0]), "queued");
        EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "newer");

        // A payload copy that already holds the bytes is kept; the backup is still written.
        Store::writeManagedCopy(toBytes("queued"), r);
        // Backups are named by time, so without this step the second would get the first one's
        // name and the count would stay at one.
        now = now.advanced(1);
        cache("newest", r);
        EXPECT_EQ(backupNames(r).size(), 2u);
        EXPECT_EQ(readText(payload), "queued");
    }
}

TEST_F(ContainerLocationsTest, MarkersWithoutABaseLeaveNothingBehind) {
    const auto r = makeReference("A.kdbx");
    Store::writeManagedCopy(toBytes("current"), r);
    // The digest does match the current copy, so the absent base is the only reason that nothing
    // is kept.
    const auto noBase = queueMarker(r.id, "current", false);
    Store::cacheDatabaseCopy(toBytes("new"), r);
    EXPECT_FALSE(fs::exists(fs::path(noBase).replace_extension("payload")));
    EXPECT_TRUE(backupNames(r).empty());
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "new");

    // A cloud copy is never protected this way.
    const auto cloud = makeCloudReference("C.kdbx", "ftp", "a", "/c");
    Store::cacheDatabaseCopy(toBytes("server"), cloud);
    // This marker has a base and a matching digest, which would protect a managed copy; only the
    // kind of reference differs.
    queueMarker(cloud.id, "server", true);
    Store::cacheDatabaseCopy(toBytes("server2"), cloud);
    EXPECT_TRUE(backupNames(cloud).empty());
}

// The AutoFill process writes the managed copy first and records the new digest in its
// marker only afterwards: a copy replaced in between holds queued bytes no marker names yet.
TEST_F(ContainerLocationsTest, QueuedChangesKeepTheOldCopyEvenBeforeTheirMarkerNamesIt) {
    const auto r = makeReference("A.kdbx");
    const auto provisional = queueMarker(r.id, "what the save started from", true);
    Store::writeManagedCopy(toBytes("autofill bytes"), r);
    Store::cacheDatabaseCopy(toBytes("application save"), r);
    // The payload needs a digest match, and the copy holds other bytes than the marker names. The
    // backup needs only a queued marker with a base, so the unnamed bytes survive there.
    EXPECT_FALSE(fs::exists(fs::path(provisional).replace_extension("payload")));
    ASSERT_EQ(backupNames(r).size(), 1u);
    EXPECT_EQ(readText(Store::backupFiles(r)[0]), "autofill bytes");
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "application save");
}

TEST_F(ContainerLocationsTest, BackupsAreListedNewestFirstAndOnlyRegularKdbxFiles) {
    const auto r = makeReference("A.kdbx");
    const auto folder = Store::backupsFolder(r.id);
    // The first three should be listed, the upper-case extension included. The others fail by a
    // leading dot or by their extension.
    for (const char* name : {"20240101-000000-000000.kdbx", "20240301-000000-000000.kdbx", "20231231-235959-999999.KDBX",
                             ".20250101-000000-000000.kdbx", "notes.txt", "20240101-000000-000000.kdbx.tmp"})
        writeFile(folder / name, "x");
    // The folder and the link carry later dates than any real backup, so they would head the list
    // if the file type were not checked.
    fs::create_directories(folder / "20250101-000000-000000.kdbx");
    fs::create_symlink(folder / "20240101-000000-000000.kdbx", folder / "20260101-000000-000000.kdbx");
    // The timestamps have a fixed width, so descending order by name is also newest first.
    EXPECT_EQ(backupNames(r), (std::vector<std::string>{"20240301-000000-000000.kdbx", "20240101-000000-000000.kdbx",
                                                        "20231231-235959-999999.KDBX"}));
    EXPECT_TRUE(Store::backupFiles(makeReference("none")).empty());
}

TEST_F(ContainerLocationsTest, PruningKeepsTheNewestAndNeverTouchesOtherFiles) {
    struct Case {
        int keep;
        std::size_t left;
    };
    // Of seven backups, 5 leaves days 3 to 7, 0 removes all of them, and a negative number turns
    // pruning off.
    for (const Case c : {Case{5, 5}, Case{0, 0}, Case{-1, 7}}) {
        const auto r = makeReference("A.kdbx");
        const auto folder = Store::backupsFolder(r.id);
        for (int day = 1; day <= 7; ++day) writeFile(folder / ("2024010" + std::to_string(day) + "-000000-000000.kdbx"), "x");
        writeFile(folder / "notes.txt", "x");
        Store::pruneBackups(r, c.keep);
        const auto names = backupNames(r);
        EXPECT_EQ(names.size(), c.left) << c.keep;
        // Only this case has a known oldest survivor; with 0 the list is empty and back() would be
        // undefined.
        if (c.keep == 5) {
            EXPECT_EQ(names.back(), "20240103-000000-000000.kdbx");
        }
        EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    }

    // A hand-named backup sorts before every timestamped one and so is always kept.
    const auto r = makeReference("B.kdbx");
    writeFile(Store::backupsFolder(r.id) / "manual.kdbx", "x");
    writeFile(Store::backupsFolder(r.id) / "20240101-000000-000000.kdbx", "x");
    // The letter "m" ranks above any digit, so the hand-named file comes first and takes the
    // single place; the timestamped one is removed.
    Store::pruneBackups(r, 1);
    EXPECT_EQ(backupNames(r), std::vector<std::string>{"manual.kdbx"});
}

TEST_F(ContainerLocationsTest, MarkersAreReadOldestFirstAndBadOnesAreSkipped) {
    const auto id = Uuid::random();
    // Written before the earlier one, so the order read back must come from createdAt and not from
    // the order of writing.
    const auto late = queueMarker(id, "b", false, 20);
    const auto early = queueMarker(id, "a", true, 10, true);
    // A proper name with a wrongly typed field, then a name that is no UUID: each is passed over
    // without an exception and without hiding the good markers.
    writeFile(PendingUploadQueue::folder(id) / (Uuid::random().string() + ".json"), "{\"databaseId\": 3}");
    writeFile(PendingUploadQueue::folder(id) / "not-a-uuid.json", "{}");
    const auto markers = PendingUploadQueue::markers(id);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].fileURL, early);
    EXPECT_TRUE(markers[0].marker.isConflicted);
    EXPECT_EQ(markers[1].fileURL, late);
    // Without an identifier the markers of all databases are gathered; here only one database has
    // any.
    EXPECT_EQ(PendingUploadQueue::markers().size(), 2u);
    EXPECT_TRUE(PendingUploadQueue::markers(Uuid::random()).empty());

    // The stored form round-trips and a cache path may not leave the container.
    auto m = markers[0].marker;
    EXPECT_EQ(pendingUploadMarkerFromJSON(toJSON(m)), m);
    // The last path starts inside: it enters "databases", climbs back to the container and then
    // leaves it, so checking only the beginning would not be enough.
    for (const char* escape : {"../outside.kdbx", "/etc/passwd", "databases/../../x"}) {
        m.encryptedBytesCacheURL = escape;
        EXPECT_EQ(PendingUploadQueue::cacheFile(m), std::nullopt) << escape;
    }
    m.encryptedBytesCacheURL = ".";
    // The container itself counts as inside. Paths compare by their text, so the result must be
    // normalised, with no trailing dot.
    EXPECT_EQ(PendingUploadQueue::cacheFile(m), container);
}

TEST(BackupFilename, NamesTheTimeInUTCWithMicroseconds) {
    // 2024-03-05 06:07:08.123456 UTC
    EXPECT_EQ(backupFilename(Date::fromUnixSeconds(1709618828.123456)), "20240305-060708-123456.kdbx");
    // Zero is the start of 2001 in UTC, 978307200 seconds after the Unix epoch, so a bare Date
    // value is not a Unix time.
    EXPECT_EQ(backupFilename(Date{0}), "20010101-000000-000000.kdbx");
}

TEST_F(ContainerLocationsTest, TheContainerIsTheProcessOwnOwnerOnlyFolder) {
    EXPECT_EQ(storage::containerFolder(), container);
    // The mask leaves only the nine permission bits to compare: the owner has all three, group and
    // others none.
    EXPECT_EQ(fs::status(container).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(Store::listURL(), container / "database-list.json");
    EXPECT_EQ(storage::documentsFolder(), documents);
}
