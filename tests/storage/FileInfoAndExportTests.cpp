/*
 * Checks what can be read from a database file without its key, and how current copies, backups
 * and queued changes are exported. The tests lay out files under the folders the StorageTest base
 * provides, register most of them with the database list, then ask for file info or export data by
 * reference. Failures are compared by error code through one shared helper. Times and zones are
 * fixed values, so the expected file names do not depend on the machine's clock or zone. The last
 * test adds a queue marker, because a conflicted change is looked up by the digest stored there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "StorageTestSupport.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseExportService.hpp"
#include "Tessaly/storage/DatabaseFileInfo.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

using namespace tessaly;
using Store = DatabaseListStore;
using Export = DatabaseExportService;

namespace {

const fs::path fixtures = fs::path(CALVENTO_FIXTURES_DIR) / "storage";

// Runs the call and hands back the code of the export error it throws. If nothing is thrown, a
// failure is recorded first, so the readFailed returned at the end cannot let a test expecting
// that code pass. Exceptions of other types travel on to the test framework.
DatabaseExportErrorCode exportFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const DatabaseExportError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no export error";
    return DatabaseExportErrorCode::readFailed;
}

}  // namespace

class FileInfoAndExportTest : public StorageTest {};

TEST_F(FileInfoAndExportTest, FileInfoReadsSizeDateAndHeaderWithoutAKey) {
    const auto file = userFiles / "AesKdf.kdbx";
    fs::copy_file(fixtures / "AesKdf.kdbx", file);
    // UTIME_OMIT leaves the access time as it is. The modification time gets an extra half second,
    // so a reader that dropped the nanoseconds would fail the comparison with 1700000000.5 below.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    const auto r = Store::add(file);

    const auto info = DatabaseFileInfo::load(r);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileSizeBytes, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ(info->modifiedAt, Date::fromUnixSeconds(1700000000.5));
    ASSERT_TRUE(info->summary);
    EXPECT_EQ(info->summary->formatVersion, KDBXParser::FileVersion::kdbx3_1());
    EXPECT_EQ(info->summary->cipher, KDBXOuterCipher::aes256CBC);
    EXPECT_EQ(info->summary->keyDerivation.kind, KDBXFileSummary::KeyDerivation::Kind::aesKDF);
    EXPECT_GT(info->summary->keyDerivation.rounds, 0u);

    // Not a database, or empty: size and date, no summary.
    for (const char* content : {"just text", ""}) {
        // Both rounds write the same path, so the second replaces 9 bytes with none and the
        // expected sizes are 9 and 0.
        writeFile(userFiles / "plain", content);
        const auto plain = DatabaseFileInfo::read(userFiles / "plain");
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->fileSizeBytes, static_cast<std::int64_t>(std::string_view(content).size()));
        EXPECT_TRUE(plain->modifiedAt);
        EXPECT_FALSE(plain->summary);
    }
    // No file means no info at all, unlike unrecognised content, where only the summary is absent.
    EXPECT_EQ(DatabaseFileInfo::read(userFiles / "missing"), std::nullopt);
}

TEST_F(FileInfoAndExportTest, FileInfoNeedsALocatedFileOrACachedCopy) {
    const auto file = userFiles / "A.kdbx";
    fs::copy_file(fixtures / "AesKdf.kdbx", file);
    auto r = Store::add(file);
    fs::remove(file);
    // The reference still carries its bookmark, but with the file gone there is nothing to take a
    // size or date from.
    EXPECT_EQ(DatabaseFileInfo::load(r), std::nullopt);

    const auto cloud = makeCloudReference("C.kdbx", "webdav", "a", "/c.kdbx");
    EXPECT_EQ(DatabaseFileInfo::load(cloud), std::nullopt);
    // Caching bytes under the cloud reference is what makes the second load succeed; the reference
    // itself is unchanged between the two calls.
    Store::cacheDatabaseCopy(storage::readWholeFile(fixtures / "AesKdf.kdbx"), cloud);
    const auto info = DatabaseFileInfo::load(cloud);
    ASSERT_TRUE(info && info->summary);
    EXPECT_EQ(info->summary->formatVersion, KDBXParser::FileVersion::kdbx3_1());
}

TEST_F(FileInfoAndExportTest, ExportNamesUseTheFileNameAndTheLocalTime) {
    const auto zone = TimeZone::fixed(3600);
    // The fraction .9 must be cut off, not rounded: with the one-hour zone the names say 070708,
    // never 070709.
    const auto time = Date::fromUnixSeconds(1709618828.9);  // 2024-03-05 06:07:08 UTC
    struct Case {
        std::string filename;
        std::string expected;
    };
    // Only a .kdbx ending is taken off, in either case, before the suffix is added. Another
    // extension counts as part of the name, so Vault.dat stays whole in front of the bracket. The
    // nickname set in the loop must not show up in the result.
    for (const auto& c : {Case{"Personal.kdbx", "Personal (Calvento copy 2024-03-05 070708).kdbx"},
                          Case{"Personal.KDBX", "Personal (Calvento copy 2024-03-05 070708).kdbx"},
                          Case{"Vault", "Vault (Calvento copy 2024-03-05 070708).kdbx"},
                          Case{"Vault.dat", "Vault.dat (Calvento copy 2024-03-05 070708).kdbx"}}) {
        auto r = makeReference(c.filename);
        r.nickname = "Ignored";
        EXPECT_EQ(Export::copyFilename(r, time, zone), c.expected);
    }

    const auto r = makeReference("Personal.kdbx");
    // The creation date is parsed from the backup's own name in UTC, so 060708 becomes 070708 in
    // the fixed zone, and the microseconds are dropped.
    const auto named = Export::Backup{"/b/20240305-060708-123456.kdbx", Export::backupCreationDate("20240305-060708-123456.kdbx")};
    EXPECT_EQ(Export::backupFilename(r, named, zone), "Personal (backup 2024-03-05 070708).kdbx");
    // February 31st is no date, so createdAt is empty and the name falls back to the backup's file
    // name without its extension.
    const auto odd = Export::Backup{"/b/20240231-000000-000000.kdbx", std::nullopt};
    EXPECT_EQ(Export::backupFilename(r, odd, zone), "Personal (backup 20240231-000000-000000).kdbx");
}

TEST_F(FileInfoAndExportTest, BackupTimesAreReadBackFromTheirNames) {
    const auto time = Date::fromUnixSeconds(1709618828.123456);
    const auto parsed = Export::backupCreationDate(backupFilename(time));
    ASSERT_TRUE(parsed);
    // The name holds six decimals. A double near 1.7e9 resolves only about 0.0000002 seconds, so
    // the round trip is compared with a tolerance, and the next line compares the names exactly.
    EXPECT_NEAR(parsed->unixSeconds(), time.unixSeconds(), 1e-6);
    EXPECT_EQ(backupFilename(*parsed), backupFilename(time));
    EXPECT_TRUE(Export::backupCreationDate("20240305-060708-123456.KDBX"));

    // In order: an impossible day, a time group two digits short, a letter among the digits, no
    // date at all, hour 24, a foreign extension, a fourth group and an empty group.
    for (const char* bad : {"20240231-000000-000000.kdbx", "20240305-0607-123456.kdbx", "2024030a-060708-123456.kdbx",
                            "backup.kdbx", "20240305-240000-000000.kdbx", "20240305-060708-123456.txt",
                            "20240305-060708-123456-1.kdbx", "20240305--060708-123456.kdbx"})
        EXPECT_EQ(Export::backupCreationDate(bad), std::nullopt) << bad;
}

TEST_F(FileInfoAndExportTest, BackupsAreListedWithTheirTimesAndExportedByteForByte) {
    const auto r = makeReference("A.kdbx");
    const auto folder = Store::backupsFolder(r.id);
    writeFile(folder / "20240101-000000-000000.kdbx", "january");
    writeFile(folder / "20240301-000000-000000.kdbx", "march");
    writeFile(folder / "backup.kdbx", "hand made");
    // The expected order is descending by file name, which puts the newest dated backup before
    // older ones and the undated backup.kdbx ahead of both, as a letter sorts after digits.
    const auto backups = Export::backups(r);
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_EQ(backups[0].url.filename(), "backup.kdbx");
    EXPECT_FALSE(backups[0].createdAt);
    EXPECT_EQ(backups[1].url.filename(), "20240301-000000-000000.kdbx");
    EXPECT_TRUE(backups[1].createdAt);
    EXPECT_EQ(Export::backupData(backups[1]), toBytes("march"));

    // The listed entry outlives its file, so the absence has to be noticed when the data is read.
    fs::remove(backups[1].url);
    EXPECT_EQ(exportFailure([&] { Export::backupData(backups[1]); }), DatabaseExportErrorCode::backupMissing);
    EXPECT_STREQ(DatabaseExportError(DatabaseExportErrorCode::backupMissing).what(), "This backup is no longer available.");
}

TEST_F(FileInfoAndExportTest, CurrentCopiesComeFromTheUsersFileOrTheCache) {
    const auto file = userFiles / "A.kdbx";
    writeFile(file, "encrypted bytes");
    const auto r = Store::add(file);
    EXPECT_EQ(Export::currentCopyData(r), toBytes("encrypted bytes"));

    const auto cloud = makeCloudReference("C.kdbx", "ftp", "a", "/c");
    EXPECT_EQ(exportFailure([&] { Export::currentCopyData(cloud); }), DatabaseExportErrorCode::cloudCacheMissing);
    EXPECT_STREQ(DatabaseExportError(DatabaseExportErrorCode::cloudCacheMissing).what(),
                 "Calvento has no local copy of this database yet. Open it once while online, then try exporting again.");
    Store::cacheDatabaseCopy(toBytes("cached"), cloud);
    EXPECT_EQ(Export::currentCopyData(cloud), toBytes("cached"));

    fs::remove(file);
    EXPECT_EQ(exportFailure([&] { Export::currentCopyData(r); }), DatabaseExportErrorCode::localFileUnavailable);

    // Resolvable but unreadable: a folder took the listed file's place.
    writeFile(userFiles / "Folder.kdbx", "listed");
    // The bookmark was made for a regular file. The folder that replaces it has the same path, so
    // locating succeeds and the failure must come from reading, with a different code than for a
    // file that is gone.
    auto folderRef = Store::add(userFiles / "Folder.kdbx");
    fs::remove(userFiles / "Folder.kdbx");
    fs::create_directory(userFiles / "Folder.kdbx");
    EXPECT_EQ(exportFailure([&] { Export::currentCopyData(folderRef); }), DatabaseExportErrorCode::readFailed);
}

TEST_F(FileInfoAndExportTest, AConflictedAutoFillChangeIsFoundByItsDigest) {
    const auto file = userFiles / "A.kdbx";
    writeFile(file, "current");
    const auto r = Store::add(file);
    const auto zone = TimeZone::fixed(0);
    ManualMainQueue main;
    ManualClock clock;
    ManualScheduler scheduler(clock);
    // Runs the asynchronous export to its end and returns the payload. The last argument executes
    // the read task at once on this thread, and runUntilIdle then works off what was posted to the
    // main queue, so result is filled before it is examined.
    const auto payloadNow = [&] {
        std::optional<Outcome<Export::ExportPayload>> result;
        Export::conflictedPendingUploadPayload(
            r, Date{0}, zone, main, scheduler, [&](Outcome<Export::ExportPayload> o) { result = std::move(o); },
            [](Task read) { read(); });
        main.runUntilIdle();
        EXPECT_TRUE(result);
        return storage::valueOf(std::move(*result));
    };

    // No markers: the current copy under the copy name.
    auto payload = payloadNow();
    EXPECT_EQ(payload.data, toBytes("current"));
    EXPECT_EQ(payload.suggestedFilename, "A (Calvento copy 2001-01-01 000000).kdbx");

    PendingUploadQueue::Marker m;
    m.databaseId = r.id;
    // This cache path climbs out of the container. The bytes written there match the marker's
    // digest, so only the location can be the reason for refusing them.
    m.encryptedBytesCacheURL = "../outside.kdbx";
    m.openTimeSHA512 = crypto::sha512<Bytes>(view("queued change"));
    m.isConflicted = true;
    const auto markerFile = PendingUploadQueue::folder(r.id) / (Uuid::random().string() + ".json");
    writeFile(markerFile, toJSON(m).dump());
    writeFile(container / ".." / "outside.kdbx", "queued change");  // outside the container: never read
    EXPECT_EQ(exportFailure([&] { Export::conflictedPendingUploadData(r); }), DatabaseExportErrorCode::readFailed);

    // A backup with matching bytes is enough: the search goes by the SHA-512 of the content, not
    // by the file's name. The current file's bytes have another digest and are not offered.
    writeFile(Store::backupsFolder(r.id) / "20240101-000000-000000.kdbx", "queued change");
    EXPECT_EQ(Export::conflictedPendingUploadData(r), toBytes("queued change"));
    writeFile(fs::path(markerFile).replace_extension("payload"), "queued change");
    payload = payloadNow();
    EXPECT_EQ(payload.data, toBytes("queued change"));
}
