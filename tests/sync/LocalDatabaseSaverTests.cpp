#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>

#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "sync/SaverTestSupport.hpp"

namespace {
// Set by a test to make every fsync of a folder fail, as a full or failing disk may.
std::atomic<bool> failFolderSync{false};
std::atomic<int> failedFolderSyncs{0};
}  // namespace

// Stands in for the C library's fsync in this test program.
extern "C" int fsync(int fd) {
    struct stat st {};
    if (failFolderSync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++failedFolderSyncs;
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Saver = LocalDatabaseSaver;
using storage::readWholeFile;

class LocalDatabaseSaverTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        file = userFiles / "Vault.kdbx";
        original = databaseTitled("old", key);
        writeFile(file, std::string(original.begin(), original.end()));
        reference = makeReference("Vault.kdbx");
        reference.bookmarkData = storage::Bookmark::create(file);
        env = Saver::Environment::live();
        env.now = [this] { return now; };
    }

    SaveResult save(const std::string& title, Bytes expected, std::optional<Bytes> alternate = std::nullopt,
                    const SymmetricKey* newKey = nullptr) {
        const auto draft = draftTitled(title);
        return Saver::save({draft, reference, key, std::move(expected), std::move(alternate), newKey,
                            KDFExecutionPolicy::application()},
                           env);
    }
    SaveResult save(const std::string& title) { return save(title, sha512Of(original)); }

    std::vector<std::string> backupNames() {
        std::vector<std::string> out;
        for (const auto& p : DatabaseListStore::backupFiles(reference)) out.push_back(p.filename().string());
        return out;
    }
    Bytes fileBytes() { return readWholeFile(file); }
    // Scratch files of a save left beside the database.
    std::vector<std::string> scratchBeside() {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(userFiles))
            if (item.path().filename().string().starts_with(".Vault.kdbx.")) out.push_back(item.path().filename());
        return out;
    }

    // A conflict with the other version, which stays in the file, and no backup.
    void expectConflictWith(const SaveResult& result, const Bytes& other) {
        ASSERT_TRUE(result.ifConflict());
        EXPECT_EQ(result.ifConflict()->remoteData, other);
        EXPECT_EQ(result.ifConflict()->remoteSHA512, sha512Of(other));
        EXPECT_EQ(fileBytes(), other);
        EXPECT_TRUE(backupNames().empty());
    }

    SymmetricKey key = keyOf("pass");
    fs::path file;
    Bytes original;
    DatabaseReference reference;
    Saver::Environment env;
};

TEST_F(LocalDatabaseSaverTest, SavesBacksUpCopiesAndChainsDigests) {
    const auto first = save("new");
    ASSERT_TRUE(first.ifSaved());
    const Bytes written = fileBytes();
    EXPECT_EQ(first.ifSaved()->newSHA512, sha512Of(written));
    EXPECT_EQ(titleIn(written, key), "new");
    // The new file keeps the old one's settings but not its seeds.
    const auto before = KDBXParser::readKDBX4Header(original, key.bytes(), KDFExecutionPolicy::application());
    const auto after = KDBXParser::readKDBX4Header(written, key.bytes(), KDFExecutionPolicy::application());
    EXPECT_EQ(after.cipherID, before.cipherID);
    EXPECT_EQ(std::get<std::uint64_t>(after.kdfParameters.at("M")), 8192u);
    EXPECT_NE(after.masterSeed, before.masterSeed);

    const auto names = backupNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], CloudDatabaseSaver::backupFilename(now));
    EXPECT_EQ(readWholeFile(DatabaseListStore::backupsFolder(reference.id) / names[0]), original);
    // A database with a file of its own also keeps its container copy in step.
    EXPECT_EQ(readWholeFile(DatabaseListStore::managedCopyURL(reference.id)), written);

    now = now.advanced(1);
    const auto second = save("newer", first.ifSaved()->newSHA512);
    ASSERT_TRUE(second.ifSaved());
    EXPECT_EQ(titleIn(fileBytes(), key), "newer");
}

TEST_F(LocalDatabaseSaverTest, ChangedFileIsAConflictAndNothingIsWritten) {
    const Bytes other = databaseTitled("theirs", key);
    writeFile(file, std::string(other.begin(), other.end()));
    expectConflictWith(save("mine"), other);
    EXPECT_FALSE(fs::exists(DatabaseListStore::managedCopyURL(reference.id)));

    // The same file under the alternate digest is saved.
    EXPECT_TRUE(save("mine", Bytes(64, 0), sha512Of(other)).ifSaved());
}

// Another writer between the first check and the replacement is not overwritten.
TEST_F(LocalDatabaseSaverTest, WriterInTheWindowBeforeTheReplacementIsAConflict) {
    const Bytes other = databaseTitled("theirs", key);
    const auto write = env.writeDraft;
    env.writeDraft = [&](const DatabaseDraft& d, ByteView k, const KDBXParser::Header& h, const Saver::OldHeader& old,
                         const KDFExecutionPolicy& p, const Saver::Sink& out) {
        CoordinatedFileReader::write(other, file);
        write(d, k, h, old, p, out);
    };
    expectConflictWith(save("mine"), other);
    EXPECT_EQ(scratchBeside(), std::vector<std::string>{});

    // A replacement that finds another version before it writes anything: the backup, put in
    // place beside it, is waited for and removed.
    writeFile(file, std::string(original.begin(), original.end()));
    env.writeDraft = write;
    env.replaceFileWriting = [&](const Saver::WriteNewFile&, const fs::path&, const std::vector<Bytes>&) {
        return Saver::ReplaceOutcome{other};
    };
    const auto result = save("mine");
    ASSERT_TRUE(result.ifConflict());
    EXPECT_EQ(result.ifConflict()->remoteData, other);
    EXPECT_TRUE(backupNames().empty());
    EXPECT_EQ(fileBytes(), original);
}

TEST_F(LocalDatabaseSaverTest, RefusalsLeaveEverythingAsItWas) {
    reference.isReadOnly = true;
    int begun = 0;
    env.beginBackgroundTask = [&](const std::string&) { ++begun; return Saver::BackgroundTaskHandle::noTask(); };
    try {
        save("new");
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::databaseIsReadOnly);
        EXPECT_STREQ(e.what(), "This database is read-only.");
    }
    EXPECT_EQ(begun, 0);

    // A KDBX 3.1 file with the expected digest is refused after the check.
    reference.isReadOnly = false;
    const Bytes legacy = readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "kdbx" / "CliPassword.kdbx");
    writeFile(file, std::string(legacy.begin(), legacy.end()));
    key = keyOf("correct horse");
    try {
        save("new", sha512Of(legacy));
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::databaseIsReadOnly);
    }
    // Its plain header alone decides: the answer is the same under a key that does not open it.
    key = keyOf("not its password");
    try {
        save("new", sha512Of(legacy));
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::databaseIsReadOnly);
    }
    EXPECT_EQ(begun, 2);
    EXPECT_EQ(fileBytes(), legacy);
    EXPECT_TRUE(backupNames().empty());

    // A bookmark whose file is gone.
    fs::remove(file);
    try {
        save("new", sha512Of(legacy));
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::databaseLocationUnavailable);
    }
}

TEST_F(LocalDatabaseSaverTest, MasterKeyChange) {
    const auto newKey = keyOf("new pass");
    const auto result = save("rekeyed", sha512Of(original), std::nullopt, &newKey);
    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(titleIn(fileBytes(), newKey), "rekeyed");

    // A result that does not open with the new key is never written.
    const Bytes before = fileBytes();
    const auto oldKey = key;
    key = newKey;
    env.writeDraft = [&](const DatabaseDraft& d, ByteView, const KDBXParser::Header& h, const Saver::OldHeader& old,
                         const KDFExecutionPolicy& p, const Saver::Sink& out) {
        Saver::Environment::live().writeDraft(d, oldKey.bytes(), h, old, p, out);
    };
    try {
        save("rekeyed again", result.ifSaved()->newSHA512, std::nullopt, &newKey);
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::rekeyVerificationFailed);
        EXPECT_STREQ(e.what(), "The new database could not be verified after encryption.");
    }
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(backupNames().size(), 1u);
}

TEST_F(LocalDatabaseSaverTest, FailedWritesLeaveTheOldFile) {
    // A file where the backup folder must be: no backup, no replacement.
    const auto backups = DatabaseListStore::backupsFolder(reference.id);
    writeFile(backups, "not a folder");
    EXPECT_THROW(save("new"), storage::FileError);
    EXPECT_EQ(fileBytes(), original);
    fs::remove(backups);

    // A file refused once the new one is whole: the backup stays, the file is as it was.
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    EXPECT_THROW(save("new"), storage::FileError);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(fileBytes(), original);
    EXPECT_EQ(backupNames().size(), 1u);
    EXPECT_EQ(scratchBeside(), std::vector<std::string>{});

    // A backup that cannot be put in place, found while the new file is written: nothing is
    // replaced, and the backup's scratch file goes too.
    const auto begin = env.beginBackup;
    env.beginBackup = [&](ByteView bytes, const fs::path& url) {
        (void)begin(bytes, url);
        return std::function<void()>([url] { throw storage::FileError::fromErrno("replace", url, EIO); });
    };
    now = now.advanced(60);
    EXPECT_THROW(save("new"), storage::FileError);
    EXPECT_EQ(fileBytes(), original);
    EXPECT_EQ(backupNames().size(), 1u);
    EXPECT_EQ(scratchBeside(), std::vector<std::string>{});
    std::size_t inBackupFolder = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(backups)) ++inBackupFolder;
    EXPECT_EQ(inBackupFolder, 1u);
}

// The new file goes to the disk as it is made, beside the database. A failure while it is
// written (the document, the key derivation beside it, the disk) leaves the database as it
// was, no scratch file beside it and no backup.
TEST_F(LocalDatabaseSaverTest, FailuresWhileTheNewFileIsWrittenLeaveNothingBehind) {
    auto tree = treeTitled("broken");
    KPEntry sealedElsewhere;
    sealedElsewhere.id = Uuid::random();
    sealedElsewhere.password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey::random());
    tree->groups.at(0)->entries.push_back(sealedElsewhere);
    const DatabaseDraft broken(*tree, KPMeta{}, SymmetricKey::random());
    const auto live = Saver::Environment::live();
    std::size_t piecesGiven = 0;
    const auto counted = [&](const Saver::Sink& out) {
        return [&piecesGiven, &out](ByteView piece) {
            ++piecesGiven;
            out(piece);
        };
    };
    const struct {
        const char* failure;
        Saver::WriteDraft writeDraft;
        std::function<void()> check;
    } cases[] = {
        {"a value that does not open, in the document",
         [&](const DatabaseDraft&, ByteView k, const KDBXParser::Header& h, const Saver::OldHeader& old,
             const KDFExecutionPolicy& p, const Saver::Sink& out) { live.writeDraft(broken, k, h, old, p, counted(out)); },
         [] {}},
        {"the key derivation, refused while the document is written",
         [&](const DatabaseDraft& d, ByteView k, const KDBXParser::Header& h, const Saver::OldHeader& old,
             const KDFExecutionPolicy& p, const Saver::Sink& out) {
             auto refused = h;
             refused.kdfParameters = quickArgon2();
             refused.kdfParameters["M"] = std::uint64_t{1} << 40;  // more than the policy allows
             live.writeDraft(d, k, refused, old, p, counted(out));
         },
         [&] { EXPECT_EQ(piecesGiven, 0u); }},
        {"a disk that fills",
         [&](const DatabaseDraft& d, ByteView k, const KDBXParser::Header& h, const Saver::OldHeader& old,
             const KDFExecutionPolicy& p, const Saver::Sink& out) {
             FileSizeLimit limit(original.size() / 2);
             live.writeDraft(d, k, h, old, p, counted(out));
         },
         [&] { EXPECT_GT(piecesGiven, 0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        piecesGiven = 0;
        env.writeDraft = c.writeDraft;
        EXPECT_ANY_THROW(save("new"));
        c.check();
        EXPECT_EQ(fileBytes(), original);
        EXPECT_EQ(scratchBeside(), std::vector<std::string>{});
        EXPECT_TRUE(backupNames().empty());
    }
}

// The old file's inner header is read beside the backup and the write, from the file's first
// blocks, or from the whole file again when it reaches past them; a file replaced in that
// window is a conflict.
TEST_F(LocalDatabaseSaverTest, OldInnerHeaderCarriesOver) {
    // Incompressible, so that it reaches past the payload's first mebibyte.
    Bytes large(3 << 20);
    std::mt19937 noise(7);
    for (auto& byte : large) byte = static_cast<std::uint8_t>(noise());
    for (const std::size_t size : {std::size_t{100}, large.size()}) {
        SCOPED_TRACE(size);
        const std::vector<SecureBytes> pool = {SecureBytes(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(size))};
        KDBXWriter::NewDatabase settings{Bytes(KDBXIdentifiers::aes256.begin(), KDBXIdentifiers::aes256.end()),
                                         quickArgon2(), 3, pool};
        original = KDBXWriter::write(*treeTitled("old"), KPMeta{}, key.bytes(), SymmetricKey::random(), settings,
                                     KDFExecutionPolicy::application());
        writeFile(file, std::string(original.begin(), original.end()));
        ASSERT_TRUE(save("new").ifSaved());
        const auto saved = KDBXParser::readKDBX4Header(fileBytes(), key.bytes(), KDFExecutionPolicy::application());
        EXPECT_EQ(saved.innerHeaderBinaryFields, pool);
        EXPECT_EQ(titleIn(fileBytes(), key), "new");
        fs::remove_all(DatabaseListStore::backupsFolder(reference.id));
    }

    // Read again, the file is another version: nothing is written and no backup is left.
    writeFile(file, std::string(original.begin(), original.end()));
    const Bytes other = databaseTitled("theirs", key);
    int reads = 0;
    env.readData = [&](const fs::path& url) {
        if (++reads == 2) writeFile(file, std::string(other.begin(), other.end()));
        return CoordinatedFileReader::read(url);
    };
    expectConflictWith(save("mine"), other);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(scratchBeside(), std::vector<std::string>{});

    // An outer header that fails its hash is refused before any backup.
    env.readData = [](const fs::path& url) { return CoordinatedFileReader::read(url); };
    Bytes damaged = databaseTitled("old", key);
    damaged[40] ^= 1;
    writeFile(file, std::string(damaged.begin(), damaged.end()));
    EXPECT_THROW(save("new", sha512Of(damaged)), KDBXParser::ParseError);
    EXPECT_EQ(fileBytes(), damaged);
    EXPECT_TRUE(backupNames().empty());
}

// On one processor the writer starts no thread of its own and the saver's steps beside it
// still run: the save goes through and the file opens with the draft's content.
TEST_F(LocalDatabaseSaverTest, SavesOnOneProcessor) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::string> titles;
    for (int i = 0; i < 3000; ++i) titles.push_back("entry " + std::to_string(i));
    const DatabaseDraft draft(*treeWith(titles), KPMeta{}, SymmetricKey::random());
    const auto result = Saver::save(
        {draft, reference, key, sha512Of(original), std::nullopt, nullptr, KDFExecutionPolicy::application()}, env);
    ::sched_setaffinity(0, sizeof all, &all);
    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(fileBytes()));
    const auto parsed =
        KDBXParser::parseKDBX4(fileBytes(), key.bytes(), SymmetricKey::random(), KDFExecutionPolicy::application());
    ASSERT_EQ(parsed.root->groups.at(0)->entries.size(), titles.size());
    EXPECT_EQ(parsed.root->groups.at(0)->entries.back().title, titles.back());
    EXPECT_EQ(scratchBeside(), std::vector<std::string>{});
}

// Once the rename is done the file is in place: a folder that cannot be synced is no failure.
TEST_F(LocalDatabaseSaverTest, FailedFolderSyncAfterTheRenameIsSuccess) {
    failFolderSync = true;
    const auto result = save("new");
    failFolderSync = false;
    EXPECT_GT(failedFolderSyncs, 0);
    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(titleIn(fileBytes(), key), "new");
}

TEST_F(LocalDatabaseSaverTest, KeepsTheFiveNewestAndAlwaysTheOneJustWritten) {
    const auto folder = DatabaseListStore::backupsFolder(reference.id);
    const std::vector<std::string> older = {"20200101-000000-000001.kdbx", "20200101-000000-000002.kdbx",
                                            "20200101-000000-000003.kdbx", "20200101-000000-000004.kdbx",
                                            "20200101-000000-000005.kdbx", "20200101-000000-000006.kdbx"};
    for (const auto& name : older) writeFile(folder / name, "old backup");
    now = Date::fromUnixSeconds(1893456000.5);  // 2030
    ASSERT_TRUE(save("new").ifSaved());
    const auto newest = CloudDatabaseSaver::backupFilename(now);
    EXPECT_EQ(backupNames(), (std::vector<std::string>{newest, older[5], older[4], older[3], older[2]}));

    // After the clock stepped back, the backup of this save sorts first but is kept.
    now = Date::fromUnixSeconds(1262304000);  // 2010
    const Bytes before = fileBytes();
    ASSERT_TRUE(save("newer", sha512Of(before)).ifSaved());
    const auto stepped = CloudDatabaseSaver::backupFilename(now);
    const auto names = backupNames();
    EXPECT_EQ(names.size(), 5u);
    EXPECT_NE(std::find(names.begin(), names.end(), stepped), names.end());
    EXPECT_EQ(readWholeFile(folder / stepped), before);

    // The next save keeps that one too: pruning follows the order the backups were written,
    // not their names, so the oldest written goes.
    now = now.advanced(60);
    const Bytes beforeNext = fileBytes();
    ASSERT_TRUE(save("newest", sha512Of(beforeNext)).ifSaved());
    const auto next = CloudDatabaseSaver::backupFilename(now);
    const auto kept = backupNames();
    EXPECT_EQ(kept.size(), 5u);
    for (const auto& name : {stepped, next, newest, older[5]})
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    EXPECT_EQ(std::find(kept.begin(), kept.end(), older[3]), kept.end());
}

// A file the user made read-only is not replaced behind their back (a rename needs only the
// folder's permission); as root too, where permission checks always pass.
TEST_F(LocalDatabaseSaverTest, ReadOnlyFileIsRefusedWithPermissionDenied) {
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    const Bytes queued = databaseTitled("queued", key);
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { save("new"); },
             [&] { Saver::applyLocalPendingChange(queued, sha512Of(original), reference, env); }}) {
        try {
            write();
            FAIL();
        } catch (const storage::FileError& e) {
            EXPECT_EQ(e.errorNumber(), EACCES);
            EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fileBytes(), original);
    }
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(save("new").ifSaved());
}

// A killed save leaves a hidden scratch copy of the database beside it; the next save removes
// those of this file that nobody wrote for an hour and that the program made, and nothing
// else: the user's own files under such names stay, whatever they hold.
TEST_F(LocalDatabaseSaverTest, StaleScratchCopiesBesideTheFileGoAtTheNextSaveAndTheUsersFilesStay) {
    const auto beside = [&](const std::string& name) { return userFiles / name; };
    const auto put = [&](const fs::path& path, const std::string& content, mode_t mode, time_t age) {
        writeFile(path, content);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        struct timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const std::string database(original.begin(), original.end());
    const std::vector<fs::path> ours = {beside(".Vault.kdbx.calvento-scratch-Ab12Cd"), beside(".Vault.kdbx.Cd34Ef"),
                                        beside(".Vault.kdbx.Ef56Gh")};
    put(ours[0], database.substr(0, 100), 0644, 3601);
    leftByKilledWriter(file, ours[1].filename(), database.substr(0, 100));  // as older versions named them
    put(ours[1], database.substr(0, 100), 0600, 3601);
    put(ours[2], "", 0600, 3601);
    // The user's: a copy, an older copy and notes, under names the program once used too.
    const std::vector<fs::path> theUsers = {beside(".Vault.kdbx.backup"), beside(".Vault.kdbx.old123"),
                                            beside(".Vault.kdbx.Xy12Ab"), beside(".Other.kdbx.calvento-scratch-Ab12Cd")};
    put(theUsers[0], database, 0600, 7200);
    put(theUsers[1], database, 0600, 7200);
    put(theUsers[2], "my recovery codes", 0600, 7200);
    put(theUsers[3], "", 0600, 7200);
    const auto fresh = beside(".Vault.kdbx.calvento-scratch-Zz99Yy");
    put(fresh, "", 0600, 1800);

    ASSERT_TRUE(save("new").ifSaved());
    for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : theUsers) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(readWholeFile(theUsers[0]), original);
    EXPECT_EQ(readText(theUsers[2]), "my recovery codes");
}

// A link planted where the backup goes must not make the save write outside the container.
TEST_F(LocalDatabaseSaverTest, BackupIsNeverWrittenThroughALink) {
    const auto outside = root / "outside.kdbx";
    writeFile(outside, "someone else's file");
    const auto folder = DatabaseListStore::backupsFolder(reference.id);
    fs::create_directories(folder);
    fs::create_symlink(outside, folder / CloudDatabaseSaver::backupFilename(now));
    try {
        save("new");
        FAIL();
    } catch (const storage::FileError& e) {
        EXPECT_EQ(e.errorNumber(), ELOOP);
    }
    EXPECT_EQ(readWholeFile(outside), toBytes("someone else's file"));
    EXPECT_EQ(fileBytes(), original);
}

TEST_F(LocalDatabaseSaverTest, ManagedDatabaseIsWrittenOnce) {
    reference.bookmarkData.reset();
    const auto managed = DatabaseListStore::managedCopyURL(reference.id);
    writeFile(managed, std::string(original.begin(), original.end()));
    int copies = 0;
    env.cacheSavedFile = [&](const fs::path&, ByteView, const DatabaseReference&) { ++copies; };
    ASSERT_TRUE(save("new").ifSaved());
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(titleIn(readWholeFile(managed), key), "new");
    EXPECT_EQ(fileBytes(), original);  // the user's file was not this database's location
}

TEST_F(LocalDatabaseSaverTest, QueuedChangeHasThreeOutcomes) {
    const Bytes queued = databaseTitled("queued", key);
    using R = Saver::PendingChangeResult;
    EXPECT_EQ(Saver::applyLocalPendingChange(queued, Bytes(64, 1), reference, env), R::conflict);
    EXPECT_EQ(fileBytes(), original);
    EXPECT_TRUE(backupNames().empty());

    EXPECT_EQ(Saver::applyLocalPendingChange(queued, sha512Of(original), reference, env), R::applied);
    EXPECT_EQ(fileBytes(), queued);
    ASSERT_EQ(backupNames().size(), 1u);

    EXPECT_EQ(Saver::applyLocalPendingChange(queued, sha512Of(original), reference, env), R::alreadyApplied);
    EXPECT_EQ(backupNames().size(), 1u);
}

TEST(BackupFilename, UtcWithMicroseconds) {
    const struct {
        double unix;
        const char* name;
    } cases[] = {
        {0.0, "19700101-000000-000000.kdbx"},
        {1709618828.0000004, "20240305-060708-000000.kdbx"},
        {1709618828.9999995, "20240305-060708-999999.kdbx"},
        {1709618828.123456, "20240305-060708-123456.kdbx"},
    };
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    for (const auto& c : cases)
        EXPECT_EQ(CloudDatabaseSaver::backupFilename(Date::fromUnixSeconds(c.unix)), c.name) << c.unix;
    ::unsetenv("TZ");
    ::tzset();
}

// The peer program opens what the saver writes over a file it made itself.
TEST_F(LocalDatabaseSaverTest, KeepassxcOpensTheSavedFile) {
    if (!haveKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli not installed";
    const Bytes made = readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made" / "KeepassxcImported.kdbx");
    writeFile(file, std::string(made.begin(), made.end()));
    key = keyOf("fixture");
    const auto sessionKey = SymmetricKey::random();
    const auto parsed = KDBXParser::parseKDBX4(made, key.bytes(), sessionKey, KDFExecutionPolicy::application());
    const DatabaseDraft draft(*parsed.root, parsed.meta, sessionKey);
    const auto result = Saver::save({draft, reference, key, sha512Of(made), std::nullopt, nullptr,
                                     KDFExecutionPolicy::application()},
                                    env);
    ASSERT_TRUE(result.ifSaved());
    EXPECT_TRUE(keepassxcOpens(file, "fixture"));
}

}  // namespace
}  // namespace tessaly
