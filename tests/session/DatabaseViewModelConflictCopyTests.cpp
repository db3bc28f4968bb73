// "Save as Conflict Copy" over real files: keepassxc-cli writes the other side of each conflict
// and opens the copy.

#include <gtest/gtest.h>

#include <fstream>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/session/ConflictCopy.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"
#include "support/LocalFolderCloudProvider.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using Provider = testsupport::LocalFolderCloudProvider;

// 2024-03-05 07:08:09 UTC.
const Date copyDate = Date::fromUnixSeconds(1709622489);

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::string copyName(const std::string& filename) { return ConflictCopy::conflictCopyFilename(filename, copyDate); }

void edit(DatabaseViewModel& session, const std::string& name) {
    session.createGroup(name, *session.topLevelGroupID());
}

class DatabaseViewModelConflictCopyTest : public ::testing::Test {
public:
    SessionHarness harness;
    std::optional<DatabaseReference> reference;
    std::filesystem::path file;

    void SetUp() override {
        if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    }

    DatabaseViewModel::Operations operations() {
        auto operations = harness.operations();
        operations.conflictCopyDateProvider = [] { return copyDate; };
        return operations;
    }

    // The fixture listed once, and put back as it came on every call.
    std::shared_ptr<DatabaseViewModel> unlocked() {
        if (!reference) {
            reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
            file = harness.root / "user" / "KeepassxcImported.kdbx";
        }
        std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made/KeepassxcImported.kdbx",
                                   file, std::filesystem::copy_options::overwrite_existing);
        auto session = harness.unlocked(*reference, "fixture", operations());
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        return session;
    }

    // The draft holds "Mine"; the save met the file as `otherSide` left it.
    void conflict(DatabaseViewModel& session, const std::function<void()>& otherSide) {
        edit(session, "Mine");
        otherSide();
        session.save();
        harness.runAll();
        ASSERT_TRUE(session.saveConflict().has_value());
    }

    void cliOnFile(const std::string& input, const std::string& command, const std::string& rest = "") {
        ASSERT_TRUE(keepassxcCli(input, command + " " + shellQuoted(file.string()) + rest)) << command;
    }

    std::filesystem::path copyPath(int number = 1) const {
        auto name = copyName(file.filename().string());
        return file.parent_path() / (number == 1 ? name : ConflictCopy::numberedFilename(name, number));
    }

    static std::optional<std::string> listing(const std::filesystem::path& path, const std::string& password = "fixture") {
        return keepassxcCli(password + "\n", "ls -q -R " + shellQuoted(path.string()));
    }

    std::exception_ptr saveCopy(DatabaseViewModel& session) {
        std::exception_ptr error = std::make_exception_ptr(std::logic_error("no completion"));
        session.saveConflictCopy([&](std::exception_ptr e) { error = e; });
        harness.runAll();
        return error;
    }
};

TEST_F(DatabaseViewModelConflictCopyTest, CopyHoldsTheDraftAndEditsMadeMeanwhileStayInTheDraft) {
    auto session = unlocked();
    conflict(*session, [&] { cliOnFile("fixture\n", "add -q", " Theirs"); });
    const auto theirs = storage::readWholeFile(file);
    const auto openedTree = session->rootGroup();
    const auto openedDigest = session->openTimeSHA512();

    std::exception_ptr error = std::make_exception_ptr(std::logic_error("no completion"));
    session->saveConflictCopy([&](std::exception_ptr e) { error = e; });
    EXPECT_FALSE(session->isSaving());
    edit(*session, "During");
    harness.runAll();

    EXPECT_EQ(error, nullptr);
    auto copy = listing(copyPath());
    ASSERT_TRUE(copy.has_value()) << copyPath();
    EXPECT_NE(copy->find("Mine/"), std::string::npos) << *copy;
    EXPECT_EQ(copy->find("Theirs"), std::string::npos) << *copy;
    EXPECT_EQ(copy->find("During/"), std::string::npos) << "typed after the copy began";
    EXPECT_EQ(storage::readWholeFile(file), theirs) << "the database file is not touched";

    // Back on the file as opened, with the later edit kept on top of it.
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    EXPECT_EQ(session->rootGroup(), openedTree);
    EXPECT_EQ(session->openTimeSHA512(), openedDigest);
    ASSERT_NE(session->draft(), nullptr);
    EXPECT_EQ(session->draft()->pendingEdits().size(), 1u);
    const auto top = session->group(*session->topLevelGroupID());
    ASSERT_NE(top, nullptr);
    std::vector<std::string> names;
    for (const auto& group : top->groups) names.push_back(group->name);
    EXPECT_NE(std::find(names.begin(), names.end(), "During"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Mine"), names.end());
}

TEST_F(DatabaseViewModelConflictCopyTest, OtherKeyAndKDBX31CopiesStillGiveACopyUnderTheSessionsKey) {
    struct Case {
        const char* name;
        std::function<void(DatabaseViewModelConflictCopyTest&)> otherSide;
    };
    for (const auto& c : std::vector<Case>{
             {"re-keyed", [](auto& t) { t.cliOnFile("fixture\nother\nother\n", "db-edit -q -p"); }},
             {"KDBX 3.1",
              [](auto& t) {
                  std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) /
                                                 "keepassxc-made/KeepassxcEdited.kdbx",
                                             t.file, std::filesystem::copy_options::overwrite_existing);
              }},
         }) {
        SCOPED_TRACE(c.name);
        auto session = unlocked();
        conflict(*session, [&] { c.otherSide(*this); });
        EXPECT_EQ(saveCopy(*session), nullptr);
        auto copy = listing(copyPath());
        ASSERT_TRUE(copy.has_value());
        EXPECT_NE(copy->find("Mine/"), std::string::npos) << *copy;
        EXPECT_EQ(session->draft(), nullptr);
        session->lock(true);
        std::filesystem::remove(copyPath());
    }
}

// The other copy's attachment pool puts another file first: the draft's references point
// into the session's pool, which the copy must carry.
TEST_F(DatabaseViewModelConflictCopyTest, AttachmentsAreTheSessionsWhateverTheOtherCopyHolds) {
    auto session = unlocked();
    conflict(*session, [&] {
        const auto attachment = harness.root / "other.bin";
        writeBytes(attachment, Bytes{'o', 't', 'h', 'e', 'r'});
        cliOnFile("fixture\n", "add -q", " Theirs");
        cliOnFile("fixture\n", "attachment-import -q", " Theirs other.bin " + shellQuoted(attachment.string()));
    });
    ASSERT_EQ(saveCopy(*session), nullptr);
    auto exported = keepassxcCli("fixture\n", "attachment-export -q --stdout " + shellQuoted(copyPath().string()) +
                                                  " 'Codes/With code' data.bin");
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(*exported, "kdbx 4 attachment");
}

TEST_F(DatabaseViewModelConflictCopyTest, TakenNamesAreSkippedAndFailuresKeepDraftAndConflict) {
    auto session = unlocked();
    conflict(*session, [&] { cliOnFile("fixture\n", "add -q", " Theirs"); });
    const auto draft = session->draft();
    const auto saved = session->saveConflict();

    // A write that fails changes nothing in the session.
    auto failing = operations();
    failing.localConflictCopyOperation = [](const DatabaseReference&, const std::string&, ByteView) {
        throw storage::FileError(storage::FileErrorCode::system, "disk full", ENOSPC);
    };
    auto broken = harness.unlocked(session->databaseReference(), "fixture", failing);
    conflict(*broken, [&] { cliOnFile("fixture\n", "add -q", " Again"); });
    const auto brokenDraft = broken->draft();
    EXPECT_NE(saveCopy(*broken), nullptr);
    EXPECT_EQ(broken->draft(), brokenDraft);
    EXPECT_TRUE(broken->saveConflict().has_value());

    // The plain name and " 2" exist already: the copy becomes " 3", the others keep their bytes.
    writeBytes(copyPath(), Bytes{1});
    writeBytes(copyPath(2), Bytes{2});
    EXPECT_EQ(saveCopy(*session), nullptr);
    EXPECT_EQ(storage::readWholeFile(copyPath()), Bytes{1});
    EXPECT_EQ(storage::readWholeFile(copyPath(2)), Bytes{2});
    EXPECT_TRUE(listing(copyPath(3)).has_value());
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_NE(draft, nullptr);
    EXPECT_TRUE(saved.has_value());

    // Nothing to copy now.
    auto error = saveCopy(*session);
    EXPECT_EQ(DatabaseSaveError::from(error).id(), "saveContextUnavailable");
}

TEST_F(DatabaseViewModelConflictCopyTest, ALockWhileTheCopyIsEncryptedWritesNothing) {
    auto session = unlocked();
    conflict(*session, [&] { cliOnFile("fixture\n", "add -q", " Theirs"); });
    std::exception_ptr error = std::make_exception_ptr(std::logic_error("no completion"));
    session->saveConflictCopy([&](std::exception_ptr e) { error = e; });
    session->lock(true);
    harness.runAll();
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(std::filesystem::exists(copyPath()));
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->openedHeader(), nullptr);
}

// A cloud database: the copy is created on the server beside the remote file.
TEST_F(DatabaseViewModelConflictCopyTest, CloudCopyIsCreatedBesideTheRemoteFile) {
    CloudProviderRegistry::resetForTesting();
    auto provider = std::make_shared<Provider>(harness.root / "server");
    CloudProviderRegistry::install(CloudProviderKind::webDAV, [p = provider] { return p; });
    const auto fixture = std::filesystem::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made/KeepassxcImported.kdbx";
    provider->putRemote("/Team/Vault.kdbx", storage::readWholeFile(fixture));
    DatabaseListStore::addCloud("webdav", Provider::defaultAccountId,
                                CloudFile{"/Team/Vault.kdbx", "Vault.kdbx", "/Team/Vault.kdbx", false, {}, {}});
    auto session = harness.unlocked(DatabaseListStore::load().at(0), "fixture", operations());
    ASSERT_EQ(session->state().kind, Kind::unlocked);

    file = harness.root / "theirs.kdbx";
    std::filesystem::copy_file(fixture, file);
    cliOnFile("fixture\n", "add -q", " Theirs");
    conflict(*session, [&] { provider->putRemote("/Team/Vault.kdbx", storage::readWholeFile(file)); });
    provider->putRemote("/Team/" + copyName("Vault.kdbx"), Bytes{1});

    EXPECT_EQ(saveCopy(*session), nullptr);
    auto created = provider->remoteBytes("/Team/" + ConflictCopy::numberedFilename(copyName("Vault.kdbx"), 2));
    ASSERT_TRUE(created.has_value());
    auto local = harness.root / "copy.kdbx";
    writeBytes(local, *created);
    auto copy = listing(local);
    ASSERT_TRUE(copy.has_value());
    EXPECT_NE(copy->find("Mine/"), std::string::npos) << *copy;
    EXPECT_EQ(session->draft(), nullptr);
    CloudProviderRegistry::resetForTesting();
}

}  // namespace
}  // namespace tessaly::testing
