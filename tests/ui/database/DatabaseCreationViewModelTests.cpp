/*
 * Takes the database creation model through its two roads: preparing a database and then writing
 * it to a chosen path, or one cloud call that builds and uploads. Time, threads and the cloud
 * service belong to the fixture, so work the model posts waits until run() drains the worker pool
 * and the main queue, and key-file reads wait in a list of their own until runFileReads(). Form
 * checks answer at once. Successful creation empties the passwords from the form, while failure
 * leaves them there for another attempt.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/ui/database/DatabaseCreationViewModel.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using Model = DatabaseCreationViewModel;
using Choice = DatabaseCreationDestinationChoice;

SecureBytes secure(std::string_view text) { return SecureBytes(text.begin(), text.end()); }

class DatabaseCreationModelTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        model = Model::make(environment());
    }

    // The lambdas capture the fixture and the pointers aim at its members, so a model made from
    // this must not outlive the test. Models made in the same test share the queues, the scheduler
    // and the parked reads.
    Model::Environment environment() {
        Model::Environment e;
        // Constant time and processor count keep what is derived from them the same on whatever
        // machine runs the tests.
        e.service.now = [] { return Date{800000000.0}; };
        e.service.processorCount = [] { return 2u; };
        // Plays the cloud's part: it notes the path before it may throw, so uploadedPath is set
        // for a failed upload too, and on success it echoes that path as both id and path.
        // cloudFailure is read at upload time, not when the model is made.
        e.service.createCloudFile = [this](const std::string&, const std::string&, const std::string& path,
                                           ByteView bytes, const CloudProvider::ProgressHandler&) {
            uploadedPath = path;
            // Rethrowing a null exception_ptr is undefined behaviour, so the check has to come
            // first.
            if (cloudFailure) std::rethrow_exception(cloudFailure);
            CloudCreatedFile file;
            file.file.id = file.file.path = path;
            file.metadata.size = static_cast<std::int64_t>(bytes.size());
            file.metadata.rev = "1";
            return file;
        };
        // Returning without throwing accepts whatever account and path it is given, so this step
        // adds no failure of its own.
        e.service.validateCreatedCloud = [](const std::string&, const std::string&, const std::string&,
                                            const std::string&) {};
        e.mainQueue = &mainQueue;
        e.workers = &workers;
        e.scheduler = &scheduler;
        // Parks the read instead of starting it, which lets a test hold one back and play a file
        // that never answers.
        e.startFileRead = [this](Task task) { fileReads.push_back(std::move(task)); };
        return e;
    }

    void run() {
        // Finished tasks may post to the other queue, so passes repeat until one finds both idle.
        // The sum calls both in each pass, where || would skip the main queue whenever the workers
        // had run something.
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
    }
    void runFileReads() {
        // The list is moved out before the loop because a read may park another one, and growing
        // the vector being walked would invalidate its iterators. Such new reads wait for the next
        // call.
        auto reads = std::move(fileReads);
        fileReads.clear();
        for (auto& read : reads) read();
        run();
    }

    // Puts the same password in both fields, so the confirmation check passes unless a test
    // changes one afterwards.
    void fillForm(std::string name = "Family", std::string password = "correct horse battery staple") {
        model->setDatabaseName(std::move(name));
        model->setPassword(SecureString(std::string_view(password)));
        model->setConfirmPassword(SecureString(std::string_view(password)));
    }

    bool prepare() {
        std::optional<bool> result;
        // The callback writes to a local by reference, so it has to fire inside run(). An empty
        // result means it never did, which is reported separately from an honest false.
        model->prepareDatabase([&](bool ok) { result = ok; });
        run();
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }

    std::optional<CreatedDatabase> createAt(const fs::path& path) {
        std::optional<CreatedDatabase> result;
        // A failed creation also hands over an empty optional, so a separate flag is needed to
        // tell failure from a callback that never came.
        bool called = false;
        model->createDatabase(path, [&](std::optional<CreatedDatabase> created) {
            called = true;
            result = std::move(created);
        });
        run();
        EXPECT_TRUE(called);
        return result;
    }

    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    // Members are built in declaration order, so the clock this refers to must stay declared above
    // it.
    ManualScheduler scheduler{clock};
    std::vector<Task> fileReads;
    std::exception_ptr cloudFailure;
    std::string uploadedPath;
    // Declared last so that it is released first, while the queues and the scheduler its
    // environment points to still exist.
    std::shared_ptr<Model> model;
};

// The checks stop at the first failure: a bad name hides a mismatch, which hides a missing key.
TEST_F(DatabaseCreationModelTest, ValidationFirstFailureWins) {
    const char* badName = "Enter a valid database name.";
    const char* mismatch = "Password confirmation does not match.";
    const char* missing = "Add a master password, key file, or both.";
    // " . .\n" holds just blanks, dots and a line break and counts as no name, whereas "V/x" is
    // accepted. A key file known by name and bookmark but without its bytes does not count as a
    // key: that row fails as missing, and the row with bytes and no password passes.
    const struct {
        const char* name;
        const char* password;
        const char* confirm;
        bool keyFileBytes;
        bool keyFileNameOnly;
        const char* error;  // none: passes
    } cases[] = {
        {"", "", "x", false, false, badName},
        {" . .\n", "a", "a", true, false, badName},
        {"V", "a", "b", true, false, mismatch},
        {"V", "", "", false, true, missing},
        {"V", "", "", false, false, missing},
        {"V", "", "", true, false, nullptr},
        {"V/x", "a", "a", false, false, nullptr},
    };
    for (const auto& c : cases) {
        auto m = Model::make(environment());
        m->setDatabaseName(c.name);
        m->setPassword(c.password);
        m->setConfirmPassword(c.confirm);
        if (c.keyFileBytes) m->setKeyFile(secure("key"), Bytes{1}, "k.key");
        if (c.keyFileNameOnly) m->setKeyFile(std::nullopt, Bytes{1}, "k.key");
        // Seeding an old creation error shows that validate() clears it whether or not the form
        // passes, which leaves the banner to the validation error alone.
        m->setCreationError("old");
        EXPECT_EQ(m->validate(), c.error == nullptr) << c.name;
        EXPECT_EQ(m->validationError(), c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.name;
        EXPECT_EQ(m->creationError(), std::nullopt);
        EXPECT_EQ(m->bannerText(), m->validationError());
    }
}

TEST_F(DatabaseCreationModelTest, TextsAndChoices) {
    // An empty name, or one of blanks and dots, falls back to "New Database". A slash becomes an
    // underscore, and an extension already there is recognised in whatever case, so "Vault.KdBx"
    // does not gain a second one.
    const struct {
        const char* name;
        const char* suggested;
    } names[] = {{"", "New Database.kdbx"}, {"a/b", "a_b.kdbx"}, {"Vault.KdBx", "Vault.KdBx"}, {" ..", "New Database.kdbx"}};
    for (const auto& n : names) {
        model->setDatabaseName(n.name);
        EXPECT_EQ(model->suggestedFilename(), n.suggested) << n.name;
    }
    // An empty password gives no notice, since a form not yet filled in, or one relying on a key
    // file, should not be called weak.
    const struct {
        const char* password;
        bool weak;
    } passwords[] = {{"", false}, {"abc", true}, {"password1", true}, {"Tr0ub4dour&3-horse-staple-Quantum!", false}};
    for (const auto& p : passwords) {
        model->setPassword(p.password);
        EXPECT_EQ(model->weakPasswordNotice().has_value(), p.weak) << p.password;
    }
    EXPECT_EQ(model->weakPasswordNotice(), std::nullopt);

    EXPECT_EQ(DatabaseCreationDestinationChoices::offeredChoices(), (std::vector{Choice::files, Choice::webDAV, Choice::ftp}));
    // OneDrive is not among the choices offered above, yet its title and raw value still resolve.
    // Raw values match by exact case, so "onedrive" gives nothing.
    EXPECT_EQ(DatabaseCreationDestinationChoices::title(Choice::oneDrive), "OneDrive");
    EXPECT_EQ(DatabaseCreationDestinationChoices::fromRawValue("oneDrive"), Choice::oneDrive);
    EXPECT_EQ(DatabaseCreationDestinationChoices::fromRawValue("onedrive"), std::nullopt);

    // These first texts describe an untouched model: file destination, AES-256, 64 MB and 10
    // iterations. The setters below must change both texts.
    EXPECT_EQ(model->destinationHelpText(),
              "After you click Create, Calvento asks where to save the encrypted .kdbx database.");
    EXPECT_EQ(model->encryptionSummary(), "Calvento creates KDBX 4 databases encrypted with AES-256 and Argon2id key "
                                          "derivation (64 MB memory, 10 iterations). Stronger settings take longer to unlock.");
    model->setDestinationChoice(Choice::webDAV);
    model->setCipher(DatabaseCreationCipher::chacha20);
    model->setKdfPreset(DatabaseCreationKDFPreset::maximum);
    EXPECT_EQ(model->destinationHelpText(),
              "After you click Create, choose the WebDAV folder for the encrypted .kdbx database.");
    EXPECT_EQ(model->encryptionSummary(), "Calvento creates KDBX 4 databases encrypted with ChaCha20 and Argon2id key "
                                          "derivation (256 MB memory, 12 iterations). Stronger settings take longer to unlock.");
}

// One database per cipher through the file road; the peer program opens each and names its cipher.
TEST_F(DatabaseCreationModelTest, LocalRoadPerCipherOpensInThePeerProgram) {
    const struct {
        DatabaseCreationCipher cipher;
        const char* peerName;
    } ciphers[] = {{DatabaseCreationCipher::aes256, "Cipher: AES 256-bit"},
                   {DatabaseCreationCipher::chacha20, "Cipher: ChaCha20 256-bit"}};
    for (const auto& c : ciphers) {
        model = Model::make(environment());
        // The cipher's raw value serves as the database name, which gives each round a file of its
        // own.
        fillForm(DatabaseCreationCiphers::rawValue(c.cipher));
        model->setCipher(c.cipher);
        ASSERT_TRUE(prepare());
        EXPECT_FALSE(model->isCreating());
        // Once prepared, the database no longer needs the typed secrets, so both password fields
        // are emptied.
        EXPECT_TRUE(model->password().empty());
        EXPECT_TRUE(model->confirmPassword().empty());
        ASSERT_TRUE(model->preparedDatabase());
        // The prepared name holds even when the typed name changes afterwards.
        model->setDatabaseName("Other");
        const std::string filename = model->suggestedFilename();
        EXPECT_EQ(filename, DatabaseCreationCiphers::rawValue(c.cipher) + ".kdbx");

        const auto target = userFiles / filename;
        const auto created = createAt(target);
        ASSERT_TRUE(created) << model->creationError().value_or("");
        // A successful write uses up the prepared database; another file would need a new
        // prepareDatabase() call.
        EXPECT_FALSE(model->preparedDatabase());
        EXPECT_EQ(created->reference.filename, filename);
        // The peer program is optional. Without it the round ends here, having checked the model
        // but not the file's contents.
        if (!testing::hasKeepassxcCli()) continue;
        const auto info = testing::keepassxcCli("correct horse battery staple\n", "db-info '" + target.string() + "'");
        ASSERT_TRUE(info);
        EXPECT_NE(info->find(c.peerName), std::string::npos) << *info;
        EXPECT_NE(info->find("KDF: Argon2id"), std::string::npos) << *info;
    }
    // One entry per cipher: createDatabase() lists the new file itself, as nothing in this test
    // adds it.
    EXPECT_EQ(DatabaseListStore::load().size(), 2u);

    // Preparing again without a key fails: the secrets left the form.
    model->setDatabaseName("Again");
    // This is the model of the last round, with just its name refilled. Its two empty passwords
    // match each other, so validation gets past the mismatch check and stops at the missing key.
    EXPECT_FALSE(prepare());
    EXPECT_EQ(model->validationError(), "Add a master password, key file, or both.");
}

// A file that is already a listed database, by path or by another name for the same file,
// is refused before anything is written, and the user can choose another place.
TEST_F(DatabaseCreationModelTest, CreatingOverAListedFileLeavesItUntouched) {
    const auto listed = userFiles / "Listed.kdbx";
    writeFile(listed, kdbxLike("the user's secrets"));
    const auto alias = userFiles / "alias" / "Same.kdbx";
    fs::create_directories(alias.parent_path());
    // A hard link gives the same file a second path with another folder and name, so comparing
    // paths alone would not notice that it is listed.
    fs::create_hard_link(listed, alias);
    const auto before = readText(listed);
    const auto reference = DatabaseListStore::add(listed);

    fillForm("Listed");
    ASSERT_TRUE(prepare());
    // One preparation serves both refusals and the successful save further down, which works
    // because a refused target keeps the prepared database.
    for (const auto& target : {listed, alias}) {
        EXPECT_FALSE(createAt(target)) << target;
        EXPECT_EQ(model->creationError(), "\u201CListed\u201D is already in your database list.");
        EXPECT_EQ(readText(listed), before);
        EXPECT_TRUE(model->preparedDatabase());
    }
    ASSERT_EQ(DatabaseListStore::load().size(), 1u);
    EXPECT_EQ(DatabaseListStore::load()[0].id, reference.id);

    // Saved under another name than the suggested "Listed.kdbx": listed by the file's name.
    const auto elsewhere = userFiles / "New.kdbx";
    const auto made = createAt(elsewhere);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->reference.filename, "New.kdbx");
    EXPECT_EQ(DatabaseListStore::load().size(), 2u);
    EXPECT_EQ(DatabaseListStore::load()[1].filename, "New.kdbx");
    EXPECT_EQ(readText(listed), before);
}

TEST_F(DatabaseCreationModelTest, FailedBuildKeepsTheFormAndABusyModelRefuses) {
    fillForm();
    model->setKeyFile(SecureBytes(), Bytes{1}, "empty.key");  // an empty key file cannot be used
    // A matching password is filled in as well, so the unusable key file is not quietly dropped in
    // favour of it: the whole preparation fails.
    ASSERT_FALSE(prepare());
    EXPECT_TRUE(model->creationError());
    EXPECT_EQ(model->password().view(), "correct horse battery staple");
    EXPECT_TRUE(model->keyFileData());
    EXPECT_FALSE(model->isCreating());

    model->clearKeyFile();
    std::optional<bool> first, second;
    model->prepareDatabase([&](bool ok) { first = ok; });
    // The busy mark is set before prepareDatabase() returns, not when the worker starts, so a
    // second click in between is already refused.
    EXPECT_TRUE(model->isCreating());
    model->setCreationError("kept");
    model->prepareDatabase([&](bool ok) { second = ok; });
    std::optional<CreatedDatabase> cloud;
    bool cloudCalled = false;
    model->createCloudDatabase("webdav", "a", std::nullopt, [&](auto r) { cloudCalled = true; cloud = r; });
    // No queue has run since the refused calls, so both callbacks were answered directly. The
    // refusals also leave the creation error as it was, and the first preparation goes on to
    // succeed.
    EXPECT_EQ(second, false);
    EXPECT_TRUE(cloudCalled);
    EXPECT_EQ(model->creationError(), "kept");
    run();
    EXPECT_EQ(first, true);

    // Without a prepared database there is nothing to write.
    auto fresh = Model::make(environment());
    bool called = false;
    // The flag turns true just when the callback comes with an empty result, and it does so
    // without run().
    fresh->createDatabase(userFiles / "x.kdbx", [&](auto r) { called = !r; });
    EXPECT_TRUE(called);
    EXPECT_EQ(fresh->creationError(), "Choose a writable file destination.");
    EXPECT_FALSE(fs::exists(userFiles / "x.kdbx"));
}

TEST_F(DatabaseCreationModelTest, CloudRoadTexts) {
    // A name conflict gets a sentence of its own, while a network error's own text is passed
    // through unchanged.
    const struct {
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(CloudProviderError::conflict(std::string("7"))),
         "A database with this name already exists in this cloud folder."},
        {std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::networkUnavailable)),
         CloudProviderError(CloudProviderErrorCode::networkUnavailable).what()},
    };
    for (const auto& c : cases) {
        cloudFailure = c.failure;
        model = Model::make(environment());
        fillForm();
        std::optional<CreatedDatabase> result;
        model->createCloudDatabase("webdav", "acct", std::string("Team"), [&](auto r) { result = r; });
        run();
        EXPECT_FALSE(result);
        EXPECT_EQ(model->creationError(), c.text);
        // The password stays after a failed upload so the user can retry; the successful upload
        // below empties it.
        EXPECT_FALSE(model->password().empty());
    }
    // Without this reset the last row's error would be thrown again by the upload that should
    // succeed.
    cloudFailure = nullptr;
    model = Model::make(environment());
    fillForm("Shared");
    std::optional<CreatedDatabase> result;
    model->createCloudDatabase("webdav", "acct", std::string("Team"), [&](auto r) { result = r; });
    run();
    ASSERT_TRUE(result);
    // Folder "Team" and name "Shared" become "/Team/Shared.kdbx": a leading slash is added, and
    // the extension comes from the suggested filename rule.
    EXPECT_EQ(uploadedPath, "/Team/Shared.kdbx");
    EXPECT_TRUE(model->password().empty());
    EXPECT_FALSE(model->isCreating());
}

// Key files go through the one reader every key-file road uses: regular files only, never
// waiting on a FIFO, and given up on after the wait limit.
TEST_F(DatabaseCreationModelTest, KeyFilePicks) {
    const auto keyPath = userFiles / "family.key";
    writeFile(keyPath, "0123456789abcdef0123456789abcdef");
    const auto fifo = userFiles / "pipe.key";
    // Nothing opens the writing end, so an ordinary blocking open of this path for reading would
    // hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The outer optional tells whether the callback came, the inner one whether it brought an
    // alert. A successful pick therefore gives a set outer value with an empty inner one.
    std::optional<std::optional<DocumentPickerService::SelectionAlert>> alert;
    model->setCreationError("old");
    model->pickKeyFile(keyPath, [&](auto a) { alert = a; });
    runFileReads();
    ASSERT_TRUE(alert);
    EXPECT_FALSE(*alert);
    EXPECT_EQ(model->keyFileFilename(), "family.key");
    EXPECT_EQ(model->keyFileData(), secure("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(model->keyFileBookmarkData());
    EXPECT_EQ(model->creationError(), std::nullopt);

    // A pipe, a missing file and a directory are each refused with the same alert, and the key
    // file picked earlier stays in place.
    for (const auto& bad : {fifo, userFiles / "missing.key", userFiles}) {
        alert.reset();
        model->pickKeyFile(bad, [&](auto a) { alert = a; });
        runFileReads();
        ASSERT_TRUE(alert && *alert) << bad;
        EXPECT_EQ((*alert)->title, "Couldn\u2019t Open File");
        EXPECT_EQ(model->keyFileFilename(), "family.key");
    }

    // A read that never returns is given up on after the limit; its late result changes nothing.
    alert.reset();
    model->pickKeyFile(keyPath, [&](auto a) { alert = a; });
    // The read stays parked while the clock moves: at 9.9 seconds there is no alert yet, at 9.9 +
    // 0.2 = 10.1 there is one.
    scheduler.advance(9.9);
    mainQueue.runUntilIdle();
    EXPECT_FALSE(alert);
    scheduler.advance(0.2);
    mainQueue.runUntilIdle();
    ASSERT_TRUE(alert && *alert);
    // Clearing the earlier pick makes a late result visible: had it been applied, the name would
    // be "family.key" again.
    model->clearKeyFile();
    runFileReads();
    EXPECT_EQ(model->keyFileFilename(), std::nullopt);
}

}  // namespace
}  // namespace tessaly
