/*
 * Drives the cloud save from draft to server against a provider that keeps its files in a local
 * folder, and checks what ends up on the server, in the cached copy, in the database list, in the
 * backups and in the upload queue. The fixture starts with server, cache and listed revision in
 * agreement; a test then breaks one of them, or replaces a hook in the environment, and runs a
 * save or a push. Hooks matter because they let a test act at an exact point, such as after the
 * first revision check but before the upload. Provider registry, database list and log sink
 * outlive a single test object, so setup and teardown reset or refill them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "support/LocalFolderCloudProvider.hpp"
#include "sync/SaverTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using CloudSaver = CloudDatabaseSaver;
using storage::readWholeFile;
using testsupport::LocalFolderCloudProvider;
using Op = LocalFolderCloudProvider::Operation;
using Fault = LocalFolderCloudProvider::Fault;

const fs::path fixture = fs::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made" / "KeepassxcImported.kdbx";
const std::string password = "fixture";
const std::string fileId = "/Team/Vault.kdbx";

// Walks the tree depth first into one set, so equal titles merge: callers can test that a title is
// present, not how often it occurs.
void collectTitles(const KPGroup& group, std::set<std::string>& out) {
    for (const auto& entry : group.entries) out.insert(entry.title);
    for (const auto& child : group.groups) collectTitles(*child, out);
}

// Every entry title of the file, opening it in full.
std::set<std::string> titlesIn(ByteView file, const SymmetricKey& key) {
    // Only the titles are read from the result, so a throwaway session key will do here; a draft,
    // by contrast, has to carry the key its tree was parsed under.
    const auto parsed = KDBXParser::parseKDBX4(file, key.bytes(), SymmetricKey::random(), KDFExecutionPolicy::application());
    std::set<std::string> out;
    collectTitles(*parsed.root, out);
    return out;
}

// One listed cloud database whose server file, cached copy and stored revision all describe the
// same bytes. Tests state a deviation from that agreement and then call save(), so a changed
// default here changes the meaning of the tests below.
class CloudDatabaseSaverTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        original = readWholeFile(fixture);
        provider = std::make_shared<LocalFolderCloudProvider>(root / "server");
        CloudProviderRegistry::resetForTesting();
        // The factory captures a copy of the pointer and hands out that same object, so the faults
        // a test injects and the calls it counts belong to the provider the saver really uses.
        CloudProviderRegistry::install(CloudProviderKind::webDAV, [p = provider] { return p; });
        provider->putRemote(fileId, original);

        reference = makeCloudReference("Vault.kdbx", "webdav", LocalFolderCloudProvider::defaultAccountId, fileId);
        // The revision is computed from the file's bytes and must be set before update() stores
        // the reference, or the list would start without it. The cache path is derived from the
        // same cloud source, hence it comes after that too.
        reference.source.cloud->remoteRev = LocalFolderCloudProvider::revisionOf(original);
        DatabaseListStore::update(reference);
        cacheFile = DatabaseListStore::cloudCacheURL(*reference.source.cloud);
        writeBytes(cacheFile, original);

        env = CloudSaver::Environment::live();
        // Reads the fixture's time at each call, so a test can work out the name of the backup
        // file from the same value.
        env.now = [this] { return now; };
    }

    // Starts over with a fresh container and server, for the next case of a table.
    void fresh() {
        // SetUp assigns a new provider, reference and environment, so call counts restart and
        // hooks set by an earlier case are gone. A case must therefore install its hooks and
        // faults after this call. The key is a member initializer and is not reset.
        TearDown();
        SetUp();
    }

    void TearDown() override {
        // A test's sink can refer to locals of the test body, which no longer exist by the time
        // gtest calls TearDown, so it is removed before anything else here can log.
        setLogSinkForTesting({});
        CloudProviderRegistry::resetForTesting();
        StorageTest::TearDown();
    }

    static void writeBytes(const fs::path& file, ByteView bytes) {
        // The explicit length matters: the file is binary, and a view built from the pointer alone
        // would end at the first zero byte.
        writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // The session's draft: what was opened, with one entry added. The file is opened once
    // for the whole program: its key derivation is slow on purpose.
    DatabaseDraft draftAdding(const std::string& title) {
        // Keeps the tree together with the session key it was parsed under, as each draft needs
        // the matching pair.
        struct Opened {
            SymmetricKey sessionKey = SymmetricKey::random();
            KDBXParser::ParsedDatabase parsed;
        };
        // A function-local static is initialized on the first call only, so later calls, also from
        // other tests, skip the key derivation.
        static const Opened opened = [] {
            Opened o;
            o.parsed = KDBXParser::parseKDBX4(readWholeFile(fixture), keyOf(password).bytes(), o.sessionKey,
                                              KDFExecutionPolicy::application());
            return o;
        }();
        // The new entry goes into a copy of the root; pushed into the shared tree, it would turn
        // up in the drafts of later saves.
        KPGroup root = *opened.parsed.root;
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = title;
        root.entries.push_back(entry);
        return DatabaseDraft(root, opened.parsed.meta, opened.sessionKey);
    }

    // The revision is what the session believes the server holds, the digest is that of the file
    // it opened, and the alternate is a second digest accepted for the cached copy. A null newKey
    // means the master key stays. The added entry is titled "mine", which is what the tests look
    // for in the uploaded file.
    SaveResult save(const std::optional<std::string>& expectedRev, Bytes expected,
                    std::optional<Bytes> alternate = std::nullopt, const SymmetricKey* newKey = nullptr) {
        const auto draft = draftAdding("mine");
        return CloudSaver::save({draft, reference, key, std::move(expected), std::move(alternate), newKey,
                            KDFExecutionPolicy::application()},
                           expectedRev, env);
    }
    // The ordinary case: nothing moved since the file was opened. The revision is read from the
    // reference at the time of the call, so a test that edits the reference first also changes
    // what is expected here.
    SaveResult save() { return save(reference.source.cloud->remoteRev, sha512Of(original)); }

    // The original with an entry another device added through keepassxc-cli; made once per
    // title for the whole program.
    Bytes changedElsewhere(const std::string& title = "Theirs") {
        // Encrypting the same content twice gives different bytes, so the result is kept: repeated
        // calls for one title return identical bytes, which can be compared with what the server
        // or a conflict holds.
        static std::map<std::string, Bytes> made;
        if (auto it = made.find(title); it != made.end()) return it->second;
        const fs::path copy = userFiles / (title + ".kdbx");
        writeBytes(copy, original);
        // The password reaches the tool on standard input. The single quotes keep a title with a
        // space, such as "From AutoFill", in one argument, so a title must not contain a single
        // quote itself.
        const std::string command = "printf '%s\\n' '" + password + "' | keepassxc-cli add -q -u carol '" +
                                    copy.string() + "' '" + title + "' >/dev/null 2>&1";
        // The status of a pipeline is that of its last command, here the tool that adds the entry.
        // EXPECT is used because gtest's ASSERT macros need a function returning void.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return made[title] = readWholeFile(copy);
    }

    Bytes remote() const { return *provider->remoteBytes(fileId); }
    Bytes cached() const { return readWholeFile(cacheFile); }
    // SetUp lists a single database, so the first is the one under test; at() throws if the list
    // is empty.
    DatabaseReference listed() const { return DatabaseListStore::load().at(0); }
    std::vector<Bytes> backups() const {
        std::vector<Bytes> out;
        for (const auto& file : DatabaseListStore::backupFiles(reference)) out.push_back(readWholeFile(file));
        return out;
    }

    // Queues a change the way a session would leave it behind. The marker is enqueued first
    // because the payload's path comes from the stored marker. The digest names the version the
    // change was based on, by which a later save decides whether it covers the change.
    PendingUploadQueue::StoredMarker queue(Bytes openTimeSHA512, ByteView payload) {
        PendingUploadQueue::Marker marker;
        marker.databaseId = reference.id;
        marker.encryptedBytesCacheURL = "cloud-cache";
        marker.openTimeSHA512 = std::move(openTimeSHA512);
        marker.createdAt = now;
        const auto stored = PendingUploadQueue::enqueue(marker, false);
        PendingUploadQueue::writePayloadCopy(payload, stored.payloadURL());
        return stored;
    }

    // A conflict carrying the other version; the server still holds what it held.
    void expectConflictWith(const SaveResult& result, const Bytes& other, const Bytes& onServer) {
        ASSERT_TRUE(result.ifConflict());
        EXPECT_EQ(result.ifConflict()->remoteData, other);
        EXPECT_EQ(result.ifConflict()->remoteSHA512, sha512Of(other));
        EXPECT_EQ(remote(), onServer);
    }

    // Set when gtest constructs the fixture for a test, so a test may replace it to open another
    // file without affecting the next test.
    SymmetricKey key = keyOf(password);
    Bytes original;
    std::shared_ptr<LocalFolderCloudProvider> provider;
    DatabaseReference reference;
    fs::path cacheFile;
    CloudSaver::Environment env;
};

TEST_F(CloudDatabaseSaverTest, SavesToTheServerAndBringsCacheListAndQueueUpToDate) {
    const auto superseded = queue(sha512Of(original), original);
    // This digest fits no version in the test, so the marker stands for a change based on some
    // other file and has to survive the save.
    const auto other = queue(Bytes(64, 7), Bytes{1, 2, 3});
    std::vector<std::string> tasks;
    env.beginBackgroundTask = [&](const std::string& name) {
        tasks.push_back("begin " + name);
        // A recognizable handle: the expected "end 7" shows that the task being ended is the one
        // that was begun.
        return CloudSaver::BackgroundTaskHandle{7};
    };
    env.endBackgroundTask = [&](CloudSaver::BackgroundTaskHandle h) { tasks.push_back("end " + std::to_string(h.identifier)); };

    const auto result = save();
    ASSERT_TRUE(result.ifSaved());
    const Bytes uploaded = remote();
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(uploaded));
    EXPECT_TRUE(titlesIn(uploaded, key).count("mine"));
    // An entry the original already had; finding it beside "mine" shows that the upload holds the
    // old content as well as the new.
    EXPECT_TRUE(titlesIn(uploaded, key).count("With code"));
    EXPECT_TRUE(keepassxcOpens(provider->localPath(fileId), password));
    EXPECT_EQ(cached(), uploaded);
    EXPECT_EQ(listed().source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(uploaded));
    // The backup holds the version that was replaced, not the uploaded one.
    EXPECT_EQ(readWholeFile(DatabaseListStore::backupsFolder(reference.id) / CloudSaver::backupFilename(now)), original);
    // Comparing the whole list also pins the order and that the task is begun and ended exactly
    // once.
    EXPECT_EQ(tasks, (std::vector<std::string>{"begin CloudDatabaseSaving", "end 7"}));

    // The change queued on the opened version is in the upload; the other one waits.
    EXPECT_FALSE(fs::exists(superseded.fileURL));
    EXPECT_FALSE(fs::exists(superseded.payloadURL()));
    EXPECT_TRUE(fs::exists(other.fileURL));
    EXPECT_TRUE(fs::exists(other.payloadURL()));
}

TEST_F(CloudDatabaseSaverTest, ChangedCachedCopyIsAConflictWithoutAskingTheServer) {
    const Bytes theirs = changedElsewhere();
    writeBytes(cacheFile, theirs);
    expectConflictWith(save(), theirs, original);
    // The cached copy is compared with the expected digest before the server is contacted, so the
    // conflict is found without a metadata request.
    EXPECT_EQ(provider->calls(Op::metadata), 0);
    EXPECT_TRUE(backups().empty());

    // The same bytes under the alternate digest are saved.
    EXPECT_TRUE(save(reference.source.cloud->remoteRev, Bytes(64, 0), sha512Of(theirs)).ifSaved());
}

TEST_F(CloudDatabaseSaverTest, RemoteChangedElsewhereIsAConflictWithItsBytes) {
    const Bytes theirs = changedElsewhere();
    // Revisions are derived from content, so putting other bytes on the server also moves its
    // revision away from the one the save expects.
    provider->putRemote(fileId, theirs);
    expectConflictWith(save(), theirs, theirs);
    EXPECT_EQ(provider->calls(Op::upload), 0);
    EXPECT_EQ(cached(), original);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(titlesIn(theirs, key).count("Theirs"));
}

// A revision the session no longer knows, over content that is what it opened.
TEST_F(CloudDatabaseSaverTest, MovedRevisionWithTheOpenedContentIsSavedAgainstTheCurrentRevision) {
    // The revision does not match, so the save downloads the file once and compares its content
    // with the opened version. Equal content means nobody's change is at risk, and the upload then
    // goes against the server's present revision.
    const auto result = save("an older revision", sha512Of(original));
    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(provider->calls(Op::download), 1);
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(remote()));
}

// The cached copy is not the remote version: it must never be offered as one.
TEST_F(CloudDatabaseSaverTest, FailedDownloadFailsTheSaveAndUploadsNothing) {
    // Both cases need the server's bytes for the conflict and cannot get them. They differ in when
    // the server moves, and so in whether an upload is tried before the download.
    struct Case {
        const char* name;
        bool beforeTheSave;  // else between the first check and the upload
    };
    for (const Case c : {Case{"moved before", true}, Case{"moved during", false}}) {
        SCOPED_TRACE(c.name);
        fresh();
        const Bytes theirs = changedElsewhere();
        if (c.beforeTheSave) {
            provider->putRemote(fileId, theirs);
        } else {
            // The hook being replaced is copied first and captured by value; calling
            // env.encryptDraft from inside the new one would call itself.
            const auto encrypt = env.encryptDraft;
            env.encryptDraft = [&, encrypt](const DatabaseDraft& d, ByteView k, const KDBXParser::Header& h,
                                            const KDFExecutionPolicy& p, std::size_t size) {
                // Encryption runs after the first revision check and before the upload, so the
                // check still passes and the server has moved once the upload arrives.
                provider->putRemote(fileId, theirs);
                return encrypt(d, k, h, p, size);
            };
        }
        provider->inject(Op::download, Fault::error(CloudProviderError(CloudProviderErrorCode::networkUnavailable)));
        try {
            save();
            ADD_FAILURE() << "saved";
        } catch (const CloudProviderError& e) {
            EXPECT_EQ(e.code(), CloudProviderErrorCode::networkUnavailable);
        }
        // Moved before: the check notices it, so there are 0 uploads. Moved during: 1 upload is
        // attempted and refused, since it names the old revision. In neither case do the other
        // device's bytes change.
        EXPECT_EQ(provider->calls(Op::upload), c.beforeTheSave ? 0 : 1);
        EXPECT_EQ(remote(), theirs);
        EXPECT_EQ(cached(), original);
    }
}

TEST_F(CloudDatabaseSaverTest, RefusedUploadIsRetriedOnceWhenTheRemoteIsStillTheOpenedVersion) {
    const auto refused = Fault::error(CloudProviderError::conflict("elsewhere"));
    // With one refusal the second upload succeeds, giving 2 uploads. With two refusals the save
    // stops after 2 and reports a conflict. When the revision cannot be read again after the
    // refusal, there is no second attempt, giving 1.
    struct Case {
        const char* name;
        int refusals;
        bool secondMetadataFails;
        bool saved;
        int uploads;
    };
    for (const Case c : {Case{"one refusal", 1, false, true, 2}, Case{"two refusals", 2, false, false, 2},
                         Case{"no fresh revision", 1, true, false, 1}}) {
        SCOPED_TRACE(c.name);
        fresh();
        provider->inject(Op::upload, refused, c.refusals);
        if (c.secondMetadataFails) {
            const auto write = env.writeBackup;
            // By the time the backup is written the first metadata request is done, so the fault
            // hits the one that follows the refusal. Injected before the save, it would fail the
            // initial check instead.
            env.writeBackup = [&, write](ByteView bytes, const fs::path& file) {
                provider->inject(Op::metadata, Fault::network(URLErrorCode::timedOut));
                write(bytes, file);
            };
        }
        const auto result = save();
        EXPECT_EQ(provider->calls(Op::upload), c.uploads);
        if (c.saved) {
            ASSERT_TRUE(result.ifSaved());
            EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(remote()));
        } else {
            // The server never moved, so the version the conflict carries is the original itself.
            expectConflictWith(result, original, original);
        }
        // One backup per case: it is written before the first upload, is not repeated for the
        // retry, and stays when the save ends in a conflict.
        EXPECT_EQ(backups(), std::vector<Bytes>{original});
    }
}

// Shows which evidence decides. An expected revision settles it alone, even against an equal hash.
// Without one the hash decides, and a remote revision without a hash counts as moved. The date is
// used when the remote reports neither.
TEST(CloudDatabaseSaverRemoteChanged, Rules) {
    const Date date = Date::fromUnixSeconds(1700000000);
    CloudSyncMetadata stored;
    stored.remoteContentHash = "h1";
    stored.remoteModifiedAt = date;
    struct Case {
        const char* name;
        std::optional<std::string> expectedRev, remoteRev, remoteHash;
        Date remoteDate;
        bool moved;
    };
    const Case cases[] = {
        {"expected revision is current", "r1", "r1", std::nullopt, date, false},
        {"expected revision moved", "r1", "r2", "h1", date, true},
        {"expected revision, remote reports none", "r1", std::nullopt, "h1", date, true},
        {"no expectation, same hash", std::nullopt, "r2", "h1", date.advanced(5), false},
        {"no expectation, other hash", std::nullopt, std::nullopt, "h2", date, true},
        {"no expectation, a revision but no hash", std::nullopt, "r1", std::nullopt, date, true},
        {"neither hash nor revision, same date", std::nullopt, std::nullopt, std::nullopt, date, false},
        {"neither hash nor revision, other date", std::nullopt, std::nullopt, std::nullopt, date.advanced(1), true},
    };
    for (const auto& c : cases) {
        // The fields are modification date, hash, size and revision, in that order; the size is
        // the same in each row and plays no part in the expected results.
        const CloudFileMetadata remote{c.remoteDate, c.remoteHash, 10, c.remoteRev};
        EXPECT_EQ(CloudSaver::remoteChanged(stored, remote, c.expectedRev), c.moved) << c.name;
    }
    // Nothing stored to vouch for the file.
    EXPECT_TRUE(CloudSaver::remoteChanged(CloudSyncMetadata{}, CloudFileMetadata{date, "h1", 10, std::nullopt}, std::nullopt));
    // A hash missing on both sides is not a match: with nothing stored, the file counts as
    // changed.
    EXPECT_TRUE(CloudSaver::remoteChanged(CloudSyncMetadata{}, CloudFileMetadata{date, {}, 10, std::nullopt}, std::nullopt));
}

// A server that reports neither hash nor revision cannot refuse an upload: only the date
// tells another device's write apart.
TEST_F(CloudDatabaseSaverTest, ServerWithoutRevisionsIsNotWrittenOverAnotherDevicesChange) {
    provider->setReportsRevisions(false);
    const Date seen = Date::fromUnixSeconds(1700000000);
    provider->setRemoteModifiedDate(fileId, seen);
    // With no expected revision and none reported by the server, the stored date is what the
    // comparison has left to go on.
    reference.source.cloud->remoteRev.reset();
    reference.source.cloud->remoteModifiedAt = seen;

    const Bytes theirs = changedElsewhere();
    provider->putRemote(fileId, theirs);
    // 60 seconds later than the date that was seen, which is enough to mark the file as moved.
    provider->setRemoteModifiedDate(fileId, seen.advanced(60));
    expectConflictWith(save(std::nullopt, sha512Of(original)), theirs, theirs);
    const auto pushed = CloudSaver::pushPendingUpload(reference, changedElsewhere("Queued"), std::nullopt, env);
    // The conflict carries no revision because this server has none to report.
    EXPECT_EQ(pushed, CloudSaver::PendingUploadPushResult::conflict(std::nullopt));
    EXPECT_EQ(provider->calls(Op::upload), 0);
    EXPECT_EQ(remote(), theirs);

    // Unchanged since it was seen: saved.
    provider->putRemote(fileId, original);
    provider->setRemoteModifiedDate(fileId, seen);
    ASSERT_TRUE(save(std::nullopt, sha512Of(original)).ifSaved());
    EXPECT_TRUE(titlesIn(remote(), key).count("mine"));
}

// The server holds the new bytes: the save happened, whatever the local bookkeeping did.
TEST_F(CloudDatabaseSaverTest, UploadThatWentThroughIsSavedWhenTheLocalUpdateFails) {
    // Based on the opened version, so a save that completes would remove this marker; here it
    // shows that removal depends on the local update.
    const auto queued = queue(sha512Of(original), original);
    std::vector<std::string> logged;
    setLogSinkForTesting([&](LogLevel, std::string_view, std::string_view message) { logged.emplace_back(message); });
    const auto apply = env.applyUploadedBytes;
    env.applyUploadedBytes = [&, apply](const DatabaseReference& r, ByteView bytes, const CloudFileMetadata& m) {
        // The limit lasts for this scope only, so it makes the cache write fail while the upload,
        // already done, is unaffected.
        const FileSizeLimit full(1024);  // the disk is full
        return apply(r, bytes, m);
    };
    const auto result = save();
    ASSERT_TRUE(result.ifSaved());
    const Bytes uploaded = remote();
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(uploaded));
    ASSERT_EQ(logged.size(), 1u);
    // The failure is not returned to the caller, so the log line has to name the database it
    // concerns.
    EXPECT_NE(logged[0].find(reference.id.string()), std::string::npos);
    EXPECT_EQ(cached(), original);
    // The queued change stays (its payload holds it) until the cached copy has the upload.
    EXPECT_TRUE(fs::exists(queued.fileURL));
    EXPECT_EQ(readWholeFile(queued.payloadURL()), original);

    // The listed revision is still the old one, so the next resolve fetches the upload.
    const auto stored = listed();
    EXPECT_EQ(stored.source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(original));
    // The clock does not move by itself and tasks run inline, so the probe's time limit cannot
    // expire and the outcome does not depend on the machine's speed.
    ManualClock clock;
    ManualScheduler scheduler{clock};
    CloudSyncCoordinator::Environment resolving{[&] { return clock.now(); }, &scheduler, [](Task task) { task(); }};
    const auto resolution = CloudSyncCoordinator::resolve(stored, CloudSyncCoordinator::standardProviderLookup, {},
                                                          CloudSyncCoordinator::standardProbeTimeLimit, resolving);
    EXPECT_EQ(resolution.status, CloudSyncResolution::Status::of(CloudSyncResolution::Status::Kind::downloaded));
    // The resolve repairs what the failed local update left behind: it sees the revision differ,
    // downloads the upload and writes it to the cache.
    EXPECT_EQ(resolution.data, uploaded);
    EXPECT_EQ(cached(), uploaded);

    // Under a new master key the cached copy no longer opens with the key the user has.
    fresh();
    // Fails the local update outright. An ordinary save still counts as saved in that situation,
    // but a key change must be reported, as the server's file now needs the new key while the
    // cached one needs the old.
    env.applyUploadedBytes = [](const DatabaseReference&, ByteView, const CloudFileMetadata&) -> DatabaseReference {
        throw storage::FileError::fromErrno("write", "/cache", EIO);
    };
    const auto newKey = keyOf("new pass");
    try {
        save(reference.source.cloud->remoteRev, sha512Of(original), std::nullopt, &newKey);
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::rekeyAppliedRemotely);
    }
    EXPECT_TRUE(titlesIn(remote(), newKey).count("mine"));
}

TEST_F(CloudDatabaseSaverTest, ListChangesMadeDuringTheSaveSurviveIt) {
    // Makes the list changes in the middle of a save, after the saver received its own copy of the
    // reference. Writing that copy back whole would undo them, so the saver may bring in its new
    // revision only on top of the entry as it is listed now.
    const auto upload = env.upload;
    env.upload = [&, upload](const DatabaseReference& r, ByteView bytes, const std::optional<std::string>& rev,
                             const CloudSaver::ProgressHandler& progress) {
        auto renamed = listed();
        renamed.nickname = "Team vault";
        DatabaseListStore::update(renamed);
        // The two flags are set after update(), which stores the entry as it was loaded before
        // they changed.
        DatabaseListStore::setReadOnly(r.id, true);
        DatabaseListStore::setAutoFillEnabled(r.id, false);
        return upload(r, bytes, rev, progress);
    };
    ASSERT_TRUE(save().ifSaved());
    const auto stored = listed();
    EXPECT_EQ(stored.nickname, "Team vault");
    EXPECT_TRUE(stored.isReadOnly);
    EXPECT_FALSE(stored.autoFillEnabled);
    EXPECT_EQ(stored.source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(remote()));
}

TEST_F(CloudDatabaseSaverTest, RefusalsAndEarlyFailuresUploadNothing) {
    // Captures by reference, so each call sees the reference as the test has just edited it.
    const auto expectSaveError = [&](SaveErrorCode code) {
        try {
            save();
            ADD_FAILURE() << "saved";
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), code);
        }
    };
    reference.isReadOnly = true;
    expectSaveError(SaveErrorCode::databaseIsReadOnly);
    reference.isReadOnly = false;

    auto local = makeReference("Local.kdbx");
    std::swap(local, reference);
    expectSaveError(SaveErrorCode::saveContextUnavailable);
    EXPECT_THROW(CloudSaver::pushPendingUpload(reference, original, std::nullopt, env), SaveError);
    std::swap(local, reference);

    // A provider this build does not have.
    reference.source.cloud->provider = "dropbox";
    // The cache path is derived from the edited cloud source, so the matching copy is written
    // where the saver will now look; what remains to fail is the provider lookup.
    writeBytes(DatabaseListStore::cloudCacheURL(*reference.source.cloud), original);
    try {
        save();
        ADD_FAILURE() << "saved";
    } catch (const CloudProviderError& e) {
        EXPECT_EQ(e.code(), CloudProviderErrorCode::notAuthenticated);
    }
    reference.source.cloud->provider = "webdav";

    // A file where the backup folder must be: the backup fails before the upload.
    const auto backups = DatabaseListStore::backupsFolder(reference.id);
    writeFile(backups, "not a folder");
    EXPECT_THROW(save(), storage::FileError);
    fs::remove(backups);
    // One metadata request over all the attempts so far: the read-only, local and missing-provider
    // cases stop before asking the server, and the failed backup comes after it.
    EXPECT_EQ(provider->calls(Op::metadata), 1);

    // A KDBX 3.1 copy is never written over, also when it is current.
    const Bytes legacy = readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "kdbx" / "CliPassword.kdbx");
    // Cache, server, expected revision and expected digest all agree on the old-format file, which
    // leaves its format as the reason for the refusal.
    writeBytes(cacheFile, legacy);
    provider->putRemote(fileId, legacy);
    key = keyOf("correct horse");
    try {
        save(LocalFolderCloudProvider::revisionOf(legacy), sha512Of(legacy));
        ADD_FAILURE() << "saved";
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::databaseIsReadOnly);
    }
    EXPECT_EQ(provider->calls(Op::upload), 0);
    EXPECT_EQ(remote(), legacy);
}

TEST_F(CloudDatabaseSaverTest, MasterKeyChange) {
    // The save gets both keys: the old one opens the present file and the new one encrypts the
    // result.
    const auto newKey = keyOf("new pass");
    ASSERT_TRUE(save(reference.source.cloud->remoteRev, sha512Of(original), std::nullopt, &newKey).ifSaved());
    EXPECT_TRUE(keepassxcOpens(provider->localPath(fileId), "new pass"));

    // A result that does not open with the new key never leaves the machine.
    fresh();
    // Ignores the key it is handed and encrypts with the old one, giving a well-formed file that
    // the new key cannot open. The live environment is asked for the real function because
    // env.encryptDraft is now this hook.
    env.encryptDraft = [this](const DatabaseDraft& d, ByteView, const KDBXParser::Header& h,
                              const KDFExecutionPolicy& p, std::size_t size) {
        return CloudSaver::Environment::live().encryptDraft(d, key.bytes(), h, p, size);
    };
    try {
        save(reference.source.cloud->remoteRev, sha512Of(original), std::nullopt, &newKey);
        FAIL();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), SaveErrorCode::rekeyVerificationFailed);
    }
    EXPECT_EQ(provider->calls(Op::upload), 0);
    EXPECT_EQ(remote(), original);
}

// A key change whose upload reached the server but whose answer was lost once kept the old key:
// the server's file then opened with neither the session's key nor the merge's.
TEST_F(CloudDatabaseSaverTest, AKeyChangeWhoseReplyWasLostIsFoundOnTheServer) {
    const auto newKey = keyOf("new pass");
    const auto upload = env.upload;
    // Performs the real upload and then throws, so the server has the new bytes while the saver
    // sees a network error.
    env.upload = [upload](const DatabaseReference& r, ByteView bytes, const std::optional<std::string>& rev,
                          const CloudSaver::ProgressHandler& progress) -> CloudFileMetadata {
        upload(r, bytes, rev, progress);
        throw CloudProviderError(CloudProviderErrorCode::networkUnavailable);
    };
    const auto result = save(reference.source.cloud->remoteRev, sha512Of(original), std::nullopt, &newKey);
    ASSERT_TRUE(result.ifSaved());
    // After the error the saver looks at the server and finds its own bytes there, so the cache
    // and the list are brought up to date as after a normal reply.
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(remote()));
    EXPECT_TRUE(titlesIn(remote(), newKey).count("mine"));
    EXPECT_EQ(cached(), remote());
    EXPECT_EQ(listed().source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(remote()));

    // An upload that never arrived stays a failure, and so does one whose bytes the server
    // does not hold (another device wrote in between).
    for (bool otherDeviceWrote : {false, true}) {
        fresh();
        env.upload = [&, otherDeviceWrote](const DatabaseReference&, ByteView, const std::optional<std::string>&,
                                           const CloudSaver::ProgressHandler&) -> CloudFileMetadata {
            if (otherDeviceWrote) provider->putRemote(fileId, changedElsewhere());
            throw CloudProviderError(CloudProviderErrorCode::networkUnavailable);
        };
        EXPECT_THROW(save(reference.source.cloud->remoteRev, sha512Of(original), std::nullopt, &newKey),
                     CloudProviderError);
        EXPECT_EQ(cached(), original);
        EXPECT_EQ(listed().source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(original));
    }
}

TEST_F(CloudDatabaseSaverTest, PushUploadsTheQueuedFileOnlyOverTheExpectedRevision) {
    // Taken before the first push and kept: it becomes the outdated revision for the second push,
    // once the server has moved on.
    const auto rev = reference.source.cloud->remoteRev;
    std::vector<std::string> tasks;
    env.beginBackgroundTask = [&](const std::string& name) {
        tasks.push_back(name);
        // No task is granted, and the push has to go on without one.
        return CloudSaver::BackgroundTaskHandle::noTask();
    };
    const Bytes queued = changedElsewhere("From AutoFill");
    const auto pushed = CloudSaver::pushPendingUpload(reference, queued, rev, env);
    ASSERT_TRUE(pushed.ifSaved());
    EXPECT_EQ(remote(), queued);
    // The new revision comes back in the result's reference; the fixture's own reference still has
    // the old one.
    EXPECT_EQ(pushed.ifSaved()->updatedReference.source.cloud->remoteRev, LocalFolderCloudProvider::revisionOf(queued));
    EXPECT_EQ(tasks, std::vector<std::string>{"PendingUploadDraining"});
    // Unlike a save, a push leaves no backup of the file it replaces.
    EXPECT_TRUE(backups().empty());

    // The queued change was based on a revision the server no longer holds.
    const Bytes theirs = changedElsewhere();
    provider->putRemote(fileId, theirs);
    EXPECT_EQ(CloudSaver::pushPendingUpload(reference, queued, rev, env),
              CloudSaver::PendingUploadPushResult::conflict(LocalFolderCloudProvider::revisionOf(theirs)));
    // Still the single upload of the first push: the outdated revision was noticed before anything
    // was sent.
    EXPECT_EQ(provider->calls(Op::upload), 1);
    EXPECT_EQ(remote(), theirs);

    // The server refuses: its revision is passed on; other failures are thrown.
    const auto current = LocalFolderCloudProvider::revisionOf(theirs);
    // "r9" differs from the server's real revision, which shows that the value returned is the one
    // carried by the refusal.
    provider->inject(Op::upload, Fault::error(CloudProviderError::conflict("r9")));
    EXPECT_EQ(CloudSaver::pushPendingUpload(reference, queued, current, env), CloudSaver::PendingUploadPushResult::conflict("r9"));
    provider->inject(Op::upload, Fault::error(CloudProviderError(CloudProviderErrorCode::serviceUnavailable)));
    EXPECT_THROW(CloudSaver::pushPendingUpload(reference, queued, current, env), CloudProviderError);
    EXPECT_EQ(remote(), theirs);

    reference.source.cloud->provider = "dropbox";
    try {
        CloudSaver::pushPendingUpload(reference, queued, current, env);
        FAIL();
    } catch (const CloudProviderError& e) {
        EXPECT_EQ(e.code(), CloudProviderErrorCode::notAuthenticated);
    }
}

}  // namespace
}  // namespace tessaly
