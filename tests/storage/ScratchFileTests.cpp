/*
 * Checks how leftover scratch files are recognised and swept. The first test classifies bare
 * names, the second feeds a name class and a set of facts to the ownership decision, and the last
 * two run the sweeps on real folders, one beside a user's database and one inside the program's
 * container. The disk tests write files, set their modes, backdate them, sweep, and then look at
 * what is left. Backdating has to follow the writing, since a write renews the modification time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "Tessaly/platform/AtomicFile.hpp"
#include "storage/StorageTestSupport.hpp"

using namespace tessaly;
using storage::ScratchName;

namespace {

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW ages a link itself; without it,
// ageing the link to the database below would age the database instead.
void makeOld(const fs::path& path, time_t seconds) {
    struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const uid_t someoneElse = 65534;

class ScratchFileTest : public StorageTest {};

TEST_F(ScratchFileTest, NamesOfAFilesScratchCopies) {
    struct Case {
        const char* name;
        ScratchName besideVault;  // of "Vault.kdbx"
        ScratchName inOwnFolder;  // of any file
    };
    // A name counts beside the vault only if the vault's own name stands between the leading dot
    // and the suffix. The names starting with two dots have nothing there, so they match in an own
    // folder but never beside the vault. Unmarked suffixes are matched by shape: "backup" has six
    // letters and passes, "backup1" has seven characters and is neither that nor the long form.
    // The long form may lack its counter after a file name, but not after two dots.
    const Case cases[] = {
        {".Vault.kdbx.calvento-scratch-Ab12Cd", ScratchName::marked, ScratchName::marked},
        {".Vault.kdbx.calvento-scratch-0123456789abcdef-4", ScratchName::marked, ScratchName::marked},
        {"..calvento-scratch-0123456789abcdef-1", ScratchName::none, ScratchName::marked},
        {".Vault.kdbx.calvento-scratch-", ScratchName::none, ScratchName::none},
        {".Vault.kdbx.Ab12Cd", ScratchName::unmarked, ScratchName::unmarked},
        {".Vault.kdbx.old123", ScratchName::unmarked, ScratchName::unmarked},
        {".Vault.kdbx.0123456789abcdef-3", ScratchName::unmarked, ScratchName::unmarked},
        {".Vault.kdbx.0123456789abcdef", ScratchName::unmarked, ScratchName::unmarked},
        {"..0123456789abcdef-1", ScratchName::none, ScratchName::unmarked},
        {"..0123456789abcdef", ScratchName::none, ScratchName::none},
        {".Vault.kdbx.backup", ScratchName::unmarked, ScratchName::unmarked},  // six letters too
        {".Vault.kdbx.backup1", ScratchName::none, ScratchName::none},
        {".Vault.kdbx.Ab12C", ScratchName::none, ScratchName::none},
        {".Vault.kdbx.Ab-12C", ScratchName::none, ScratchName::none},
        {".Other.kdbx.Ab12Cd", ScratchName::none, ScratchName::unmarked},
        {".Other.kdbx.calvento-scratch-Ab12Cd", ScratchName::none, ScratchName::marked},
        {"Vault.kdbx.Ab12Cd", ScratchName::none, ScratchName::none},
        {"Vault.kdbx", ScratchName::none, ScratchName::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storage::scratchNameOf(c.name, "Vault.kdbx"), c.besideVault) << c.name;
        EXPECT_EQ(storage::scratchNameOf(c.name), c.inOwnFolder) << c.name;
    }
    // What the writers make now carries the mark: a writer's file in progress, and a batch's.
    const fs::path vault = userFiles / "Vault.kdbx";
    writeFile(vault, "old");
    // The writer must still be alive while the folder is listed, so that its scratch file is there
    // to be found.
    AtomicFileWriter writer = AtomicFileWriter::replacing(vault);
    std::vector<ScratchName> beside;
    for (const auto& item : fs::directory_iterator(userFiles))
        if (item.path() != vault) beside.push_back(storage::scratchNameOf(item.path().filename().native(), "Vault.kdbx"));
    // Comparing whole vectors also proves that the writer put exactly one extra file beside the
    // vault.
    EXPECT_EQ(beside, std::vector{ScratchName::marked});
    EXPECT_EQ(storage::scratchNameOf(scratchFileName("", "0123456789abcdef-1")), ScratchName::marked);
}

// Facts as an FTP server gives them: no owner, no permissions, maybe no size.
TEST_F(ScratchFileTest, WhatAPlaceCannotTellIsNotAsked) {
    // Facts not set here keep their defaults, which stand for what the place cannot tell. The
    // start is a callable, and a nullopt from it plays a failed read; it captures by value because
    // it outlives this call.
    const auto facts = [](std::optional<std::uint64_t> size, std::optional<std::string> start) {
        storage::ScratchFileFacts f;
        f.size = size;
        f.start = [start]() -> std::optional<Bytes> {
            if (!start) return std::nullopt;
            return Bytes(start->begin(), start->end());
        };
        return f;
    };
    // A known size of 0 is enough, even when the start can't be read. With the size unknown, an
    // empty start serves as the same proof.
    EXPECT_TRUE(storage::isOwnScratchFile(ScratchName::unmarked, facts(0, std::nullopt)));
    EXPECT_TRUE(storage::isOwnScratchFile(ScratchName::unmarked, facts(std::nullopt, "")));
    EXPECT_TRUE(storage::isOwnScratchFile(ScratchName::unmarked, facts(900, kdbxLike("").substr(0, 8))));
    auto copy = facts(900, kdbxLike("").substr(0, 8));
    // The same facts passed one line earlier with this left unset. So an unknown identity doesn't
    // count against a KDBX file, but a known lack of it does.
    copy.carriesIdentity = false;
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::unmarked, copy));
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::unmarked, facts(900, "my notes")));
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::unmarked, facts(3, kdbxLike("").substr(0, 3))));
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::unmarked, facts(900, std::nullopt)));  // the read failed
    EXPECT_TRUE(storage::isOwnScratchFile(ScratchName::marked, facts(900, "anything")));
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::none, facts(0, "")));
    // Empty and marked would pass on both counts, so only the file type can cause the refusal.
    auto folder = facts(0, "");
    folder.regularFile = false;
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::marked, folder));
    auto others = facts(0, "");
    // One above the effective user is sure to differ from it, whoever runs the test.
    others.owner = ::geteuid() + 1;
    EXPECT_FALSE(storage::isOwnScratchFile(ScratchName::unmarked, others));
}

// Beside the user's database only what the program made goes: any file under a marked name,
// under the older names only an empty or KDBX file of this user with the writers' 0600.
TEST_F(ScratchFileTest, OnlyTheProgramsOwnStaleScratchCopiesGo) {
    const fs::path database = userFiles / "Passwords.kdbx";
    writeFile(database, kdbxLike("the database"));
    const bool root = ::geteuid() == 0;  // only root can give a file to someone else
    enum Made { byUser, byWriter };  // a writer's scratch file carries the identity of the file it replaces
    struct Case {
        const char* name;
        Made made;
        mode_t mode;
        bool othersFile;
        std::string content;
        bool removed;
    };
    // Rows are built to differ from a removed one in a single respect. Ef56Gh matches the removed
    // row above it except for mode 0644, and Gh78Ij matches Ab12Cd except for 0400. The user's
    // "backup" has the right name, mode and content, and is kept because it lacks a writer's
    // identity.
    const Case cases[] = {
        {".Passwords.kdbx.calvento-scratch-Ab12Cd", byUser, 0644, false, "half a database", true},
        {".Passwords.kdbx.calvento-scratch-0123456789abcdef-2", byUser, 0600, false, "", true},
        {".Passwords.kdbx.Ab12Cd", byUser, 0600, false, "", true},
        {".Passwords.kdbx.Cd34Ef", byWriter, 0600, false, kdbxLike("cut off"), true},
        {".Passwords.kdbx.0123456789abcdef-3", byWriter, 0600, false, kdbxLike(), true},
        {".Passwords.kdbx.Ef56Gh", byWriter, 0644, false, kdbxLike(), false},
        {".Passwords.kdbx.Gh78Ij", byUser, 0400, false, "", false},
        {".Passwords.kdbx.Ij90Kl", byWriter, 0600, true, kdbxLike(), false},
        {".Passwords.kdbx.Xy12Ab", byUser, 0600, false, "my own notes", false},
        {".Passwords.kdbx.Xy34Ab", byWriter, 0600, false, "my own notes", false},
        {".Passwords.kdbx.Kl12Mn", byWriter, 0600, false, std::string("\x03\xD9\xA2\x9A\x65\xFB\x4B\xB5", 8), false},
        {".Passwords.kdbx.Mn34Op", byWriter, 0600, false, std::string("\x03\xD9\xA2", 3), false},
        // The user's own 0600 copies of the database.
        {".Passwords.kdbx.backup", byUser, 0600, false, kdbxLike(), false},
        {".Passwords.kdbx.old123", byUser, 0600, false, kdbxLike(), false},
        {".Passwords.kdbx.old456", byUser, 0644, false, kdbxLike(), false},
        {".Other.kdbx.calvento-scratch-Ab12Cd", byUser, 0600, false, "", false},
    };
    for (const auto& c : cases) {
        const fs::path path = userFiles / c.name;
        if (c.made == byWriter)
            leftByKilledWriter(database, c.name, c.content);
        else
            writeFile(path, c.content);
        // Set explicitly, as the mode of a plainly written file depends on the umask.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // Guards the premise of the table: if a plain write carried the identity, or a writer's
        // file lacked it, the results below would prove nothing.
        EXPECT_EQ(carriesLastingIdentity(path), c.made == byWriter) << c.name;
        if (c.othersFile && root) {
            ASSERT_EQ(::chown(path.c_str(), someoneElse, static_cast<gid_t>(-1)), 0);
        }
        // One second past the limit of 3600 given to the sweep.
        makeOld(path, 3601);
    }
    // Fresh ones of either form may belong to a save in progress.
    const fs::path fresh = userFiles / ".Passwords.kdbx.calvento-scratch-Zz99Yy", freshOld = userFiles / ".Passwords.kdbx.Zz99Yy";
    writeFile(fresh, "");
    writeFile(freshOld, "");
    ::chmod(freshOld.c_str(), 0600);
    // Half the limit, while freshOld keeps its time of creation; both must survive on age alone.
    makeOld(fresh, 1800);
    // A link or a folder under the name is nobody's scratch file.
    const fs::path link = userFiles / ".Passwords.kdbx.Qr56St", folder = userFiles / ".Passwords.kdbx.calvento-scratch-folder";
    // The link points at a real KDBX file of this user, so a check that followed it could take the
    // link for a scratch copy.
    fs::create_symlink(database, link);
    fs::create_directories(folder);
    makeOld(link, 3601);
    makeOld(folder, 3601);

    storage::removeStaleScratchCopies(database, 3600);

    for (const auto& c : cases) {
        // Without root the file still belongs to this user, so the expectation for a stranger's
        // file doesn't apply.
        if (c.othersFile && !root) continue;
        EXPECT_EQ(fs::exists(userFiles / c.name), !c.removed) << c.name;
    }
    // symlink_status looks at the link itself; a plain exists would report on the database behind
    // it.
    for (const auto& kept : {fresh, freshOld, link, folder}) EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(readText(database), kdbxLike("the database"));
}

// In the program's own folders the rule is the same, for the scratch files of any file there
// and for the folders of a batch: theirs go, the folder only when that empties it.
TEST_F(ScratchFileTest, StaleScratchInTheProgramsOwnFolders) {
    const fs::path folder = container / "queue";
    const fs::path markedFile = folder / ".a.json.calvento-scratch-Ab12Cd";
    const fs::path oldEmpty = folder / ".a.json.Ab12Cd";
    const fs::path oldJSON = folder / ".b.json.0123456789abcdef-2";
    const fs::path markedBatch = folder / "..calvento-scratch-0123456789abcdef-1";
    const fs::path oldBatch = folder / "..0123456789abcdef-1";
    const fs::path oldBatchKept = oldBatch / ".c.json.0123456789abcdef-5";
    writeFile(markedFile, "{}");
    writeFile(oldEmpty, "");
    writeFile(oldJSON, "{}");
    writeFile(markedBatch / ".c.json.calvento-scratch-0123456789abcdef-4", "{}");
    writeFile(oldBatch / ".d.json.0123456789abcdef-6", "");
    writeFile(oldBatchKept, "{}");
    // With 0600 in place, the mode can't be why oldJSON and oldBatchKept stay; their content,
    // neither empty nor KDBX, is.
    for (const auto& path : {oldEmpty, oldJSON, oldBatch / ".d.json.0123456789abcdef-6", oldBatchKept})
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // The files inside the two batches are not backdated, yet two of them must go, so the age of
    // the batch folder decides for its content. The folders are aged after they are filled,
    // because adding an entry renews a folder's time.
    for (const auto& path : {markedFile, oldEmpty, oldJSON, markedBatch, oldBatch}) makeOld(path, 2 * 86400);

    storage::removeStaleScratch(folder, storage::staleContainerScratchAge);

    EXPECT_FALSE(fs::exists(markedFile));
    EXPECT_FALSE(fs::exists(oldEmpty));
    EXPECT_TRUE(fs::exists(oldJSON));
    EXPECT_FALSE(fs::exists(markedBatch));
    EXPECT_FALSE(fs::exists(oldBatch / ".d.json.0123456789abcdef-6"));
    // This also shows that oldBatch itself stayed, since it wasn't emptied.
    EXPECT_TRUE(fs::exists(oldBatchKept));
}

}  // namespace
