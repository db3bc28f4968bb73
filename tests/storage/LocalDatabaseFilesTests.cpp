/*
 * Exercises how a listed local database is found again after its file is replaced, trashed,
 * restored or relinked. A bookmark is stored with the reference when a file is listed; resolving
 * it gives a path and says whether it has gone stale, and the list store then renews it, reports
 * the Trash or falls back to the documents folder. Fixture helpers imitate a desktop Trash and a
 * replacement by another program. Because the store saves renewed bookmarks itself, the tests
 * compare the reference they hold with what load returns afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "StorageTestSupport.hpp"
#include "Tessaly/storage/Bookmark.hpp"

using namespace tessaly;
using Store = DatabaseListStore;
using storage::Bookmark;
using storage::Trash;
using Kind = Store::LocalDatabaseFileLocation::Kind;

class LocalDatabaseFilesTest : public StorageTest {
protected:
    // Moves the file into the home Trash the way desktop file managers do.
    fs::path trash(const fs::path& file) {
        // The layout is that of the freedesktop.org home Trash: the file goes to files, and a
        // record of the same name plus .trashinfo goes to info.
        const auto trashRoot = dataHome / "Trash";
        fs::create_directories(trashRoot / "files");
        fs::create_directories(trashRoot / "info");
        const auto name = file.filename().string();
        // Only spaces are percent-encoded, which suffices for the names used here: "A b.kdbx"
        // becomes "A%20b.kdbx". A test using other special characters would need more escaping.
        std::string encoded;
        for (char c : file.string()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
        writeFile(trashRoot / "info" / (name + ".trashinfo"),
                  "[Trash Info]\nPath=" + encoded + "\nDeletionDate=2024-01-01T00:00:00\n");
        // A rename keeps the inode, so the trashed file is still the very file that the bookmark
        // was made for.
        fs::rename(file, trashRoot / "files" / name);
        return trashRoot / "files" / name;
    }

    // Replaces the file with new content under the same path (a new inode).
    void replace(const fs::path& file, std::string_view content) {
        // The new file is written while the old one still exists, so the two cannot share an
        // inode. Writing into the old path directly would keep the inode and not count as a
        // replacement.
        writeFile(file.string() + ".new", content);
        fs::rename(file.string() + ".new", file);
    }

    DatabaseReference listed(const fs::path& file) { return Store::add(file); }
};

TEST_F(LocalDatabaseFilesTest, BookmarksFollowTheFileAndReportAReplacedOneAsStale) {
    const auto file = userFiles / "A b.kdbx";
    writeFile(file, "x");
    const auto bookmark = Bookmark::create(file);
    auto resolved = Bookmark::resolve(bookmark);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->url, file);
    EXPECT_FALSE(resolved->isStale);

    // The path is the same and still resolves, but another file stands there, which is what stale
    // means here.
    replace(file, "y");
    resolved = Bookmark::resolve(bookmark);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->isStale);

    const auto trashed = trash(file);
    resolved = Bookmark::resolve(Bookmark::create(trashed));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->url, trashed);

    writeFile(userFiles / "gone", "x");
    const auto goneBookmark = Bookmark::create(userFiles / "gone");
    fs::remove(userFiles / "gone");
    EXPECT_FALSE(Bookmark::resolve(goneBookmark));
    // Bytes that are no bookmark resolve to nothing instead of throwing. Creating a bookmark is
    // stricter: for a path without a file it throws.
    EXPECT_FALSE(Bookmark::resolve(toBytes("garbage")));
    EXPECT_THROW(Bookmark::create(userFiles / "missing"), storage::BookmarkError);
}

TEST_F(LocalDatabaseFilesTest, AStaleBookmarkIsRenewedAndStoredOnce) {
    const auto file = userFiles / "A.kdbx";
    writeFile(file, "x");
    const auto r = listed(file);
    replace(file, "y");
    EXPECT_TRUE(Bookmark::resolve(*r.bookmarkData)->isStale);

    // Asking for the location also renews the stale bookmark in the stored list. The reference r
    // is const and keeps the old one, so the renewal shows only after loading again.
    const auto location = Store::localFileLocation(r);
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (Store::LocalDatabaseFileLocation{Kind::available, file}));
    const auto stored = Store::load()[0];
    EXPECT_NE(stored.bookmarkData, r.bookmarkData);
    EXPECT_FALSE(Bookmark::resolve(*stored.bookmarkData)->isStale);
}

TEST_F(LocalDatabaseFilesTest, AFileMovedToTheTrashIsReportedThereAndItsBookmarkKept) {
    const auto file = userFiles / "My Vault.kdbx";
    writeFile(file, kdbxLike());
    const auto r = listed(file);
    const auto trashed = trash(file);
    EXPECT_EQ(Store::localFileLocation(r), (Store::LocalDatabaseFileLocation{Kind::inTrash, trashed}));
    // The Trash location is reported for information only; the call that yields a usable path
    // gives none, so a trashed database is not opened as if it were in place.
    EXPECT_EQ(Store::resolvedLocalURL(r), std::nullopt);
    EXPECT_EQ(Store::load()[0].bookmarkData, r.bookmarkData);
    EXPECT_TRUE(Trash::contains(trashed));

    // Only real Trash folders count, not folders that merely carry the name.
    for (const char* lookalike : {".Trash", "Trash"}) {
        writeFile(userFiles / lookalike / "B.kdbx", "x");
        EXPECT_FALSE(Trash::contains(userFiles / lookalike / "B.kdbx")) << lookalike;
    }
}

// Our own saves replace the file (a new inode each time) yet leave its bookmark current:
// no renewal rewrites the list, and the file is still recognised in the Trash.
TEST_F(LocalDatabaseFilesTest, OurOwnSavesKeepTheBookmarkCurrent) {
    const auto file = userFiles / "Saved.kdbx";
    writeFile(file, kdbxLike("1"));
    const auto r = listed(file);
    // The list's inode serves as the sign of a rewrite: a list saved by replacing its file would
    // get a different one.
    struct stat listBefore {};
    ASSERT_EQ(::stat(Store::listURL().c_str(), &listBefore), 0);
    // Two saves in a row make sure the bookmark survives repeated replacement, not just one step
    // away from the inode it was made with.
    for (const char* content : {"2", "3"}) storage::writeFileAtomically(file, toBytes(kdbxLike(content)));

    const auto resolved = Bookmark::resolve(*r.bookmarkData);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->url, file);
    EXPECT_FALSE(resolved->isStale);
    EXPECT_EQ(Store::localFileLocation(r), (Store::LocalDatabaseFileLocation{Kind::available, file}));
    struct stat listAfter {};
    ASSERT_EQ(::stat(Store::listURL().c_str(), &listAfter), 0);
    EXPECT_EQ(listAfter.st_ino, listBefore.st_ino) << "the list was rewritten";

    const auto trashed = trash(file);
    EXPECT_EQ(Store::localFileLocation(r), (Store::LocalDatabaseFileLocation{Kind::inTrash, trashed}));
}

TEST_F(LocalDatabaseFilesTest, ADocumentsDatabaseIsFoundAgainInTheDocumentsFolder) {
    const auto file = documents / "Docs.kdbx";
    writeFile(file, kdbxLike("original"));
    const auto r = listed(file);
    ASSERT_TRUE(r.isDocumentsResident);
    // The listed file now lies in the Trash while another database has taken its name in the
    // documents folder. The second one must win over the Trash report.
    trash(file);
    writeFile(file, kdbxLike("restored copy"));

    EXPECT_EQ(Store::localFileLocation(r), (Store::LocalDatabaseFileLocation{Kind::available, file}));
    EXPECT_EQ(Bookmark::resolve(*Store::load()[0].bookmarkData)->url, file);
    // Finding the restored file also refreshes the managed copy, which would otherwise still hold
    // the earlier content.
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), kdbxLike("restored copy"));
    EXPECT_FALSE(Store::isDocumentsFileMissing(Store::load()[0]));
}

TEST_F(LocalDatabaseFilesTest, DocumentsCandidatesThatAreNoDatabaseAreNotUsed) {
    auto r = makeReference("Docs.kdbx");
    // Set by hand, since this reference is saved without going through add and so without a file
    // behind it.
    r.isDocumentsResident = true;
    Store::save({r});
    EXPECT_EQ(Store::localFileLocation(r), std::nullopt);
    EXPECT_TRUE(Store::isDocumentsFileMissing(r));

    fs::create_directories(documents / "Docs.kdbx");  // a folder
    EXPECT_EQ(Store::localFileLocation(r), std::nullopt);
    fs::remove(documents / "Docs.kdbx");
    writeFile(documents / "Docs.kdbx", "no signature here");
    EXPECT_EQ(Store::localFileLocation(r), std::nullopt);
    // Something does stand at the expected path here, so the file is not counted as missing,
    // although it lacks the signature and cannot be used as a location.
    EXPECT_FALSE(Store::isDocumentsFileMissing(r));

    // A stored name can never reach outside the documents folder.
    writeFile(dataHome / "Calvento" / "Escape.kdbx", kdbxLike());
    // The planted file has database content, so the climbing name is the only ground left for
    // turning it down.
    r.filename = "../Escape.kdbx";
    EXPECT_EQ(Store::documentsFallbackLocation(r), std::nullopt);

    auto elsewhere = makeReference("Gone.kdbx");
    EXPECT_FALSE(Store::isDocumentsFileMissing(elsewhere));  // not documents-resident
    EXPECT_EQ(Store::localFileLocation(elsewhere), std::nullopt);
}

TEST_F(LocalDatabaseFilesTest, RelinkingPointsTheReferenceAtTheChosenFile) {
    const auto original = userFiles / "A.kdbx";
    const auto other = userFiles / "B.kdbx";
    const auto chosen = documents / "Moved.kdbx";
    writeFile(original, "a");
    writeFile(other, "b");
    writeFile(chosen, "moved bytes");
    const auto r = listed(original);
    const auto b = listed(other);

    try {
        // The file already belongs to b, and two references must not share one file. The error
        // carries b's id and its name without the extension.
        Store::relink(r, other);
        ADD_FAILURE();
    } catch (const Store::AddDatabaseError& e) {
        EXPECT_EQ(e.existingReferenceID, b.id);
        EXPECT_EQ(e.filename, "B");
    }
    ASSERT_TRUE(Store::relink(r, original));  // its own file is allowed

    const auto updated = Store::relink(r, chosen);
    ASSERT_TRUE(updated);
    // A successful relink takes over the new file name, marks the link as unverified, recognises
    // that the file lies in the documents folder, stores the result and copies the bytes to the
    // managed copy.
    EXPECT_EQ(updated->filename, "Moved.kdbx");
    EXPECT_TRUE(updated->hasUnverifiedRelink);
    EXPECT_TRUE(updated->isDocumentsResident);
    EXPECT_EQ(Store::load()[0], *updated);
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "moved bytes");

    const auto trashed = trash(other);
    try {
        // This file is still listed as b, yet the message expected is the one about the Trash, and
        // the refusal must leave r's entry untouched.
        Store::relink(r, trashed);
        ADD_FAILURE();
    } catch (const Store::LocalDatabaseFileError& e) {
        EXPECT_STREQ(e.what(), "The database file is in the Trash. Restore it in your file manager, or choose the "
                               "current file with Locate Database File in Calvento.");
    }
    EXPECT_EQ(Store::load()[0], *updated);

    const auto cloud = makeCloudReference("C.kdbx", "ftp", "a", "/c");
    const auto appOnly = makeReference("App.kdbx");
    Store::update(cloud);
    Store::update(appOnly);
    // By now the chosen file belongs to r. An empty result instead of the duplicate error shows
    // that a reference which cannot be relinked is turned away before that check.
    EXPECT_FALSE(Store::relink(cloud, chosen));
    EXPECT_FALSE(Store::relink(appOnly, chosen));
}

TEST_F(LocalDatabaseFilesTest, RenewedKeyFileBookmarksKeepOrFillTheKeyFileName) {
    const auto keyFile = userFiles / "my.keyx";
    writeFile(keyFile, "key");
    const auto db = userFiles / "A.kdbx";
    writeFile(db, "x");
    auto withName = listed(db);
    withName.keyFileBookmarkData = Bookmark::create(keyFile);
    withName.keyFileFilename = "Chosen name";
    Store::update(withName);
    // Makes the key file's bookmark stale, so that the refresh below has something to renew.
    replace(keyFile, "key2");

    Store::refreshStoredBookmarks();
    auto stored = Store::load()[0];
    // A name that is already set survives the renewal, even though the file is really called
    // my.keyx.
    EXPECT_EQ(stored.keyFileFilename, "Chosen name");
    EXPECT_FALSE(Bookmark::resolve(*stored.keyFileBookmarkData)->isStale);

    stored.keyFileFilename.reset();
    Store::update(stored);
    replace(keyFile, "key3");
    std::optional<Bytes> renewed;
    // Resolving returns the path and passes the renewed bookmark to the callback without storing
    // it; the caller has to do that with setKeyFileBookmark, which fills in the name when none is
    // set.
    EXPECT_EQ(Store::resolveBookmark(stored.keyFileBookmarkData, [&](const Bytes& b) { renewed = b; }), keyFile);
    ASSERT_TRUE(renewed);
    Store::setKeyFileBookmark(*renewed, stored);
    EXPECT_EQ(Store::load()[0].keyFileFilename, "my.keyx");
    EXPECT_EQ(Store::filenameFromBookmark(*renewed), "my.keyx");
    // With no bookmark there is nothing to renew, so the callback must not run; FAIL inside it
    // would report the call.
    EXPECT_EQ(Store::resolveBookmark(std::nullopt, [](const Bytes&) { FAIL(); }), std::nullopt);
}
