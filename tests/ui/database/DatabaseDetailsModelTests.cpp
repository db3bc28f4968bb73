/*
 * Tests the models behind the database details screen and the export of a database file, using
 * real files and a real list view model. Details changes such as nickname, read-only and quick
 * launch are checked through the list, while file facts arrive from a read that is parked until
 * runFileReads() lets it answer. Export goes from a request, through a loaded payload, to a save
 * or a closed panel. Both models must drop an answer that comes too late, whether the time limit
 * passed or, for export, the request changed.
 */
#include <gtest/gtest.h>

#include "Tessaly/storage/DatabaseExportService.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/ui/database/DatabaseDetailsModel.hpp"
#include "Tessaly/ui/database/DatabaseExportModel.hpp"
#include "support/TestPaths.hpp"
#include "ui/databaselist/DatabaseListTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

class DetailsTest : public DatabaseListTest {
protected:
    // Works on a copy so the fixture itself is never changed. copy_file throws if the target
    // exists, so a name can be used once per test.
    DatabaseReference addFixture(const std::string& fixture, const std::string& name) {
        fs::copy_file(fs::path(CALVENTO_FIXTURES_DIR) / "kdbx" / fixture, userFiles / name);
        return DatabaseListStore::add(userFiles / name);
    }

    DatabaseDetailsModel::Environment detailsEnvironment() {
        DatabaseDetailsModel::Environment e;
        e.mainQueue = &mainQueue;
        e.scheduler = &scheduler;
        e.startFileRead = [this](Task task) { fileReads.push_back(std::move(task)); };
        // A fixed locale keeps formatted texts from following the machine's settings.
        e.locale = "en_US";
        return e;
    }

    DatabaseExportModel::Environment exportEnvironment() {
        DatabaseExportModel::Environment e;
        e.mainQueue = &mainQueue;
        e.scheduler = &scheduler;
        e.workers = &workers;
        e.startFileRead = [this](Task task) { fileReads.push_back(std::move(task)); };
        // Fixed time and a zone without offset keep whatever the model dates the same on each run.
        e.now = [] { return Date::fromUnixSeconds(1700000000); };
        e.timeZone = [] { return TimeZone::fixed(0); };
        return e;
    }

    void runFileReads() {
        // The list is emptied before the reads run, so one that parks another does not disturb the
        // loop; settle() then delivers the results.
        auto reads = std::move(fileReads);
        fileReads.clear();
        for (auto& read : reads) read();
        settle();
    }

    std::vector<Task> fileReads;
};

// The pointer leads into the vector passed in, so it is good just as long as that vector is. Null
// means the section is not shown, which the cloud checks rely on.
const DatabaseDetailsModel::Section* sectionNamed(const std::vector<DatabaseDetailsModel::Section>& sections,
                                                 std::string_view id) {
    for (const auto& s : sections)
        if (s.id == id) return &s;
    return nullptr;
}

// A missing row gives a marker instead of an empty string, so it cannot be mistaken for a row
// whose value is blank.
std::string valueOf(const DatabaseDetailsModel::Section& section, std::string_view title) {
    for (const auto& row : section.rows)
        if (row.title == title) return row.value;
    return "<absent>";
}

// A legacy file opened from the list is locked read-only only once its header has been read;
// a current file stays switchable. The stored flag is never touched.
TEST_F(DetailsTest, LegacyAndCurrentFilesFromTheList) {
    const struct {
        const char* fixture;
        bool legacy;
        const char* format;
        const char* kdf;
    } cases[] = {{"CliPassword.kdbx", true, "KDBX 3.1", "AES-KDF"}, {"CliEmptyPassword4.kdbx", false, "KDBX 4.0", ""}};
    for (const auto& c : cases) {
        const auto reference = addFixture(c.fixture, std::string("Copy of ") + c.fixture);
        DatabaseListViewModel list(environment());
        settle();
        auto model = DatabaseDetailsModel::make(reference, nullptr, list, false, detailsEnvironment());
        model->appear();
        EXPECT_FALSE(model->isLegacyFormat());
        EXPECT_TRUE(model->canToggleReadOnly());
        // The sections are a snapshot. This one is taken while the read is parked and shows the
        // loading text; after the read they have to be fetched again.
        auto sections = model->informationSections();
        EXPECT_EQ(sectionNamed(sections, "file")->placeholder, "Reading database file\u2026");
        EXPECT_TRUE(sectionNamed(sections, "file")->isLoading);

        runFileReads();
        EXPECT_EQ(model->isLegacyFormat(), c.legacy) << c.fixture;
        // A legacy file shows the switch as on although its stored flag is off; the format alone
        // decides that.
        EXPECT_EQ(model->readOnlyShownOn(), c.legacy);
        EXPECT_EQ(model->canToggleReadOnly(), !c.legacy);
        EXPECT_EQ(model->canChangeMasterKey(), !c.legacy);
        EXPECT_EQ(model->editingFooter(), c.legacy ? DatabaseDetailsModel::legacyFooter : DatabaseDetailsModel::readOnlyFooter);
        // Has an effect on the current file only. For the legacy one the call is ignored and the
        // list still holds false, so the flag expected below is the opposite of c.legacy.
        model->applyReadOnly(true);
        settle();
        EXPECT_EQ(list.reference(reference.id)->isReadOnly, !c.legacy);
        // False in both rounds for different reasons: the legacy file because of its format, the
        // current one because it has just been made read-only.
        EXPECT_FALSE(model->canChangeMasterKey());

        sections = model->informationSections();
        const auto* file = sectionNamed(sections, "file");
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->placeholder);
        EXPECT_FALSE(file->footer);
        // Both expected formats are eight characters long, so whatever the row adds after them is
        // not compared.
        EXPECT_EQ(valueOf(*file, "Format").substr(0, 8), c.format);
        // An empty expected text means the row is not checked for that fixture.
        if (*c.kdf) {
            EXPECT_EQ(valueOf(*file, "Key Derivation"), c.kdf);
        }
        EXPECT_NE(valueOf(*file, "Size"), "<absent>");
        EXPECT_FALSE(sectionNamed(sections, "cloud"));
        EXPECT_EQ(sectionNamed(sections, "backups")->placeholder, "No backups on this device.");
        const auto& exportRow = sectionNamed(sections, "export")->rows.at(0);
        // Compared with the list's present entry, because the reference from addFixture() predates
        // the read-only change.
        EXPECT_EQ(exportRow.exportRequest, DatabaseExportRequest::currentCopy(*list.reference(reference.id)));
    }
}

// A read that never returns leaves "File details are unavailable." after the limit.
TEST_F(DetailsTest, StalledFileInformationGivesUp) {
    const auto reference = addFile("Home.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    auto model = DatabaseDetailsModel::make(reference, nullptr, list, false, detailsEnvironment());
    model->appear();
    // appear() started the limit. At 9.9 seconds the model still waits, and at 9.9 + 0.2 = 10.1 it
    // has given up, although the read itself is still parked.
    scheduler.advance(9.9);
    settle();
    EXPECT_TRUE(model->isLoadingFileInfo());
    scheduler.advance(0.2);
    settle();
    EXPECT_FALSE(model->isLoadingFileInfo());
    EXPECT_EQ(sectionNamed(model->informationSections(), "file")->placeholder, "File details are unavailable.");
    runFileReads();  // the late answer changes nothing
    EXPECT_FALSE(model->fileInfo());
}

TEST_F(DetailsTest, NicknameQuickLaunchAndKeyFile) {
    const auto home = addFile("Home.kdbx");
    const auto work = addFile("Work.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    auto model = DatabaseDetailsModel::make(home, nullptr, list, false, detailsEnvironment());
    model->appear();
    EXPECT_EQ(model->nickname(), "");
    // Without a nickname the file name stands in, less its extension.
    EXPECT_EQ(model->displayedName(), "Home");

    model->setNickname("  Family ");
    // The displayed name is trimmed while typing, before anything is stored. Committing then
    // stores the trimmed text and puts it back in the field.
    EXPECT_EQ(model->displayedName(), "Family");
    model->commitNickname();
    settle();
    EXPECT_EQ(list.reference(home.id)->nickname, "Family");
    EXPECT_EQ(model->nickname(), "Family");
    EXPECT_EQ(model->title(), "Family");
    // A trailing space after the stored name changes nothing and the field keeps what was typed.
    model->setNickname("Family ");
    model->commitNickname();
    EXPECT_EQ(model->nickname(), "Family ");
    // Blanks alone trim to nothing, which removes the nickname instead of storing an empty one,
    // and the title returns to the file name.
    model->setNickname("   ");
    model->commitNickname();
    settle();
    EXPECT_EQ(list.reference(home.id)->nickname, std::nullopt);
    EXPECT_EQ(model->title(), "Home");

    // Work holds quick launch first, so turning it on for Home has to take it away from Work: no
    // more than one of them may have it.
    list.setQuickLaunch(*list.reference(work.id));
    model->applyQuickLaunch(true);
    EXPECT_TRUE(model->isQuickLaunch());
    EXPECT_TRUE(list.reference(home.id)->isQuickLaunch);
    EXPECT_FALSE(list.reference(work.id)->isQuickLaunch);
    model->applyQuickLaunch(false);
    EXPECT_FALSE(model->isQuickLaunch());
    EXPECT_FALSE(list.reference(home.id)->isQuickLaunch);

    EXPECT_EQ(model->keyFileName(), "None");
    // The file must exist before it is selected, since no bookmark can be made for a missing one
    // and the selection would be ignored.
    writeFile(userFiles / "home.key", "key");
    model->selectKeyFile(userFiles / "home.key");
    EXPECT_EQ(model->keyFileName(), "home.key");
    EXPECT_TRUE(model->hasKeyFile());
    model->selectKeyFile(userFiles / "missing.key");  // no bookmark: nothing changes
    EXPECT_EQ(model->keyFileName(), "home.key");
    model->clearKeyFile();
    EXPECT_EQ(model->keyFileName(), "None");
    EXPECT_FALSE(model->hasKeyFile());

    model->setAutoFillEnabled(false);
    EXPECT_FALSE(model->autoFillEnabled());
    EXPECT_FALSE(model->hasMasterKeySection());
}

TEST_F(DetailsTest, InformationTexts) {
    const struct {
        std::optional<KDBXOuterCipher> cipher;
        const char* name;
    } ciphers[] = {{KDBXOuterCipher::aes256CBC, "AES-256"},
                   {KDBXOuterCipher::chacha20, "ChaCha20"},
                   {KDBXOuterCipher::twofish256CBC, "Twofish-256-CBC"},
                   {std::nullopt, "Unknown"}};
    for (const auto& c : ciphers) EXPECT_EQ(DatabaseDetailsModel::cipherName(c.cipher), c.name);
    // Units are decimal, so 1000 bytes make 1 KB. Kilobytes are shown whole (123456 becomes 123)
    // and megabytes with one decimal, rounded: 1999999 / 1000000 = 1.999999 gives 2.0. Zero and
    // one have wordings of their own.
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{0, "Zero KB"}, {1, "1 byte"}, {999, "999 bytes"}, {1000, "1 KB"}, {123456, "123 KB"}, {1999999, "2.0 MB"}};
    for (const auto& s : sizes) EXPECT_EQ(DatabaseDetailsModel::fileSizeText(s.bytes), s.text) << s.bytes;

    // A cloud database: the cached-copy footers, and Cloud Sync with the status the list computed.
    auto reference = addFile("Cloud.kdbx");
    CloudSyncMetadata cloud;
    cloud.provider = "somewhere-unknown";
    cloud.accountId = "acct";
    cloud.displayPath = "/Vaults/Cloud.kdbx";
    // Sets the last sync 25 hours, or 90000 seconds, before the test clock's present time.
    cloud.lastSyncedAt = clock.now().advanced(-25 * 3600);
    reference.source = DatabaseSource::cloudSource(cloud);
    // The source was changed on a local copy, so it has to be stored before the list is built from
    // the store.
    DatabaseListStore::update(reference);
    DatabaseListViewModel list(environment());
    settle();
    auto model = DatabaseDetailsModel::make(reference, nullptr, list, false, detailsEnvironment());
    model->appear();
    const auto sections = model->informationSections();
    EXPECT_EQ(sectionNamed(sections, "file")->footer, "Values reflect the locally cached copy of this database.");
    EXPECT_NE(sectionNamed(sections, "export")->footer->find("locally cached copy"), std::string::npos);
    // The cloud section and the list's cloud state must come together: either both are there and
    // agree, or both are absent.
    if (const auto* sync = sectionNamed(sections, "cloud")) {
        EXPECT_EQ(valueOf(*sync, "Path"), "/Vaults/Cloud.kdbx");
        // A provider id the app does not know gets the general cloud symbol.
        EXPECT_EQ(sync->rows.at(0).providerSymbol, "icloud");
        // The expected status is taken from the list, so the two cannot drift apart; "Healthy"
        // stands for a state without a warning.
        EXPECT_EQ(valueOf(*sync, "Status"), list.rowStatus(reference.id).cloudState->warningText.value_or("Healthy"));
    } else {
        EXPECT_FALSE(list.rowStatus(reference.id).cloudState);
    }
}

// ---- Export

TEST_F(DetailsTest, ExportCopiesTheStoredBytesExactly) {
    const auto reference = addFixture("CliPassword.kdbx", "Mail.kdbx");
    auto model = DatabaseExportModel::make(exportEnvironment());
    int finished = 0;
    model->onFinished = [&] { ++finished; };
    model->setRequest(DatabaseExportRequest::currentCopy(reference));
    // The save panel waits for the bytes. Setting the request just parks a read, and the exporter
    // appears once that has produced a payload.
    EXPECT_FALSE(model->isExporterPresented());
    runFileReads();
    ASSERT_TRUE(model->isExporterPresented());
    ASSERT_TRUE(model->payload());
    EXPECT_EQ(model->payload()->suggestedFilename.substr(0, 5), "Mail ");
    fs::create_directories(userFiles / "out");
    model->saveTo(userFiles / "out" / "copy.kdbx");
    settle();
    EXPECT_EQ(storage::readWholeFile(userFiles / "out" / "copy.kdbx"), storage::readWholeFile(userFiles / "Mail.kdbx"));
    // A completed save clears both request and payload, which leaves the model ready for the next
    // export, and reports the end exactly once.
    EXPECT_FALSE(model->request());
    EXPECT_FALSE(model->payload());
    EXPECT_FALSE(model->errorMessage());
    EXPECT_EQ(finished, 1);
}

TEST_F(DetailsTest, ExportFailuresAndStaleLoads) {
    const auto reference = addFile("Home.kdbx");
    const auto other = addFile("Other.kdbx");
    auto model = DatabaseExportModel::make(exportEnvironment());

    // A request replaced while loading: only the second one's result counts.
    model->setRequest(DatabaseExportRequest::currentCopy(reference));
    // With the file gone, the first read would end in an error if it counted. Both reads run
    // together below, so the model itself has to drop the outdated one.
    fs::remove(userFiles / "Home.kdbx");
    model->setRequest(DatabaseExportRequest::currentCopy(other));
    runFileReads();
    EXPECT_FALSE(model->errorMessage());
    ASSERT_TRUE(model->payload());
    EXPECT_EQ(model->payload()->suggestedFilename.substr(0, 6), "Other ");
    model->exporterClosed();  // a cancelled save panel
    EXPECT_FALSE(model->request());
    EXPECT_FALSE(model->errorMessage());

    // Home.kdbx was removed above and gone.kdbx was never written, so both loads fail. A missing
    // backup has a text of its own.
    const struct {
        DatabaseExportRequest request;
        std::string text;
    } failures[] = {
        {DatabaseExportRequest::currentCopy(reference),
         "The database file could not be found. Make sure it is still available in your file manager."},
        {DatabaseExportRequest::ofBackup({userFiles / "gone.kdbx", std::nullopt}, other), "This backup is no longer available."},
    };
    for (const auto& f : failures) {
        model->setRequest(f.request);
        runFileReads();
        EXPECT_EQ(model->errorMessage(), f.text);
        EXPECT_FALSE(model->request());
        EXPECT_FALSE(model->isExporterPresented());
        // The request is already cleared by the failure, but the message stays until dismissed, so
        // the next row needs this to start clean.
        model->dismissError();
        EXPECT_FALSE(model->errorMessage());
    }

    // A read that never answers ends with the time-out text; a request set to none ends silently.
    model->setRequest(DatabaseExportRequest::currentCopy(other));
    // The parked read is left unanswered while the clock passes the limit.
    scheduler.advance(10.1);
    settle();
    EXPECT_EQ(model->errorMessage(), CoordinatedFileReader::TimeoutError().what());
    model->dismissError();
    model->setRequest(DatabaseExportRequest::currentCopy(other));
    model->setRequest(std::nullopt);
    // Two reads are parked by now, the timed-out one and the withdrawn one. Neither may bring back
    // a payload or an error.
    runFileReads();
    EXPECT_FALSE(model->payload());
    EXPECT_FALSE(model->errorMessage());
}

TEST(DatabaseExportRequestTest, Identities) {
    DatabaseReference reference;
    reference.id = Uuid::random();
    // A backup's id joins its kind, the database id and the last part of the path, so
    // "/b/one.kdbx" ends in "one.kdbx" and two backups of one database stay apart.
    const auto a = DatabaseExportRequest::ofBackup({"/b/one.kdbx", std::nullopt}, reference);
    const auto b = DatabaseExportRequest::ofBackup({"/b/two.kdbx", std::nullopt}, reference);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.id(), "backup-" + reference.id.string() + "-one.kdbx");
    // Same database, different kind: the kind is part of equality, and of the id text as well.
    EXPECT_NE(DatabaseExportRequest::currentCopy(reference), DatabaseExportRequest::conflictedPendingUpload(reference));
    EXPECT_EQ(DatabaseExportRequest::currentCopy(reference).id(), "current-copy-" + reference.id.string());
    EXPECT_EQ(DatabaseExportRequest::conflictedPendingUpload(reference).id(),
              "conflicted-pending-upload-" + reference.id.string());
}

}  // namespace
}  // namespace tessaly
