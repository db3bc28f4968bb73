/*
 * Exercises the temporary files that hold attachment previews: how they are named, where they are
 * put, which permissions they get and when they are deleted. Paths have the form
 * base/attachment-previews/<folder per file>/<name>, and the class also keeps a set of the files
 * it wrote. That set and the base are static state shared by the tests, so the fixture points the
 * base at a scratch folder first and puts the default back last. The later tests put links and
 * folders of other owners in the way, and expect writes to throw and deletions to leave the
 * contents alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tessaly/storage/AttachmentPreviewFiles.hpp"

namespace fs = std::filesystem;
using tessaly::AttachmentPreviewError;
using tessaly::AttachmentPreviewErrorCode;
using tessaly::AttachmentPreviewFiles;

namespace {

tessaly::Bytes previewBytes(std::string_view text) { return tessaly::Bytes(text.begin(), text.end()); }

// lstat reports on a link itself instead of its target. The mask keeps the permission and special
// bits and drops the file type, so results compare directly with values such as 0700.
unsigned previewMode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string previewText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AttachmentPreviewFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern
        // holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "calvento-previews-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolves links in the temporary path itself, so the only links below are those a test
        // plants, and returned paths compare equal to ones built from base.
        scratch = fs::canonical(pattern);
        base = scratch / "Calvento";
        AttachmentPreviewFiles::useBaseForTesting(base);
        // Runs after the base is switched, so it clears the scratch folder and whatever an earlier
        // test left tracked.
        AttachmentPreviewFiles::removeAll();
    }
    void TearDown() override {
        // Must come before the base is reset: afterwards the same call would delete from the
        // user's real preview folder.
        AttachmentPreviewFiles::removeAll();
        AttachmentPreviewFiles::useBaseForTesting(std::nullopt);
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    fs::path scratch;
    fs::path base;
};

}  // namespace

TEST(AttachmentPreviewFileNames, SanitizesWhatCouldLeaveTheFolder) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Slashes, backslashes, colons and NUL become underscores, and surrounding blanks are trimmed.
    // What is then empty, "." or ".." becomes "attachment". Thus "../../etc/passwd" ends as the
    // single component ".._.._etc_passwd". The limit counts bytes: 254 letters plus a two-byte
    // character make 256, so the cut falls back to 254.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b:c\\d", "a_b_c_d"},
        {"   ", "attachment"},
        {"", "attachment"},
        {"  spaced name.txt \n", "spaced name.txt"},
        {".", "attachment"},
        {"..", "attachment"},
        {" .. ", "attachment"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"/", "_"},
        {"?", "?"},
        {std::string("a\0b", 3), "a_b"},
        {std::string(300, 'x'), std::string(255, 'x')},
        // A two-byte character across the limit is dropped whole, never split.
        {std::string(254, 'x') + "\xC3\xA9", std::string(254, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(AttachmentPreviewFiles::sanitizedFilename(c.name), c.expected) << c.name;
}

TEST(AttachmentPreviewFileNames, DefaultRootFollowsTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once, because the pointer from getenv may not survive the setenv calls below.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    const fs::path tmpFallback = fs::path("/tmp") / ("calvento-" + std::to_string(::geteuid()));
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(AttachmentPreviewFiles::defaultRoot(), fs::path("/run/user/4242/Calvento"));
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    // A relative value is treated like an unset one; otherwise the folder would depend on the
    // current directory.
    EXPECT_EQ(AttachmentPreviewFiles::defaultRoot(), tmpFallback);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(AttachmentPreviewFiles::defaultRoot(), tmpFallback);
    // Nothing to do if the variable was unset before, since the unsetenv above already left it
    // that way.
    if (previous) ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
}

TEST_F(AttachmentPreviewFilesTest, WritesPrivateFilesInFoldersOfTheirOwn) {
    // The same name twice: a folder for each file lets both keep the plain name without one
    // overwriting the other.
    auto first = AttachmentPreviewFiles::write(previewBytes("one"), "notes.txt");
    auto second = AttachmentPreviewFiles::write(previewBytes("two"), "notes.txt");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename(), "notes.txt");
    EXPECT_EQ(first.parent_path().parent_path(), base / "attachment-previews");
    EXPECT_EQ(previewText(first), "one");
    EXPECT_EQ(previewText(second), "two");
    EXPECT_EQ(previewMode(base), 0700u);
    EXPECT_EQ(previewMode(base / "attachment-previews"), 0700u);
    EXPECT_EQ(previewMode(first.parent_path()), 0700u);
    EXPECT_EQ(previewMode(first), 0600u);
    EXPECT_EQ(AttachmentPreviewFiles::tracked(), (std::set<fs::path>{first, second}));

    // Removal takes the file's own folder too, or empty folders would pile up under the root.
    AttachmentPreviewFiles::remove(first);
    EXPECT_FALSE(fs::exists(first.parent_path()));
    EXPECT_TRUE(fs::exists(second));
    // Gone already: still forgotten, nothing reported.
    fs::remove_all(second.parent_path());
    AttachmentPreviewFiles::remove(second);
    EXPECT_TRUE(AttachmentPreviewFiles::tracked().empty());
}

TEST_F(AttachmentPreviewFilesTest, EmptyContentAndHostileNamesStayInsideTheirFolder) {
    auto empty = AttachmentPreviewFiles::write({}, "");
    EXPECT_EQ(empty.filename(), "attachment");
    EXPECT_EQ(fs::file_size(empty), 0u);
    auto dots = AttachmentPreviewFiles::write(previewBytes("x"), "..");
    EXPECT_EQ(dots.filename(), "attachment");
    EXPECT_EQ(dots.parent_path().parent_path(), base / "attachment-previews");
}

TEST_F(AttachmentPreviewFilesTest, AnOpenFolderLeftByAnEarlierRunIsClosedToOthers) {
    fs::create_directories(base / "attachment-previews");
    // Set explicitly after creation, because the process umask limits the mode that
    // create_directories gives.
    fs::permissions(base, fs::perms::all, fs::perm_options::replace);
    fs::permissions(base / "attachment-previews", fs::perms::all, fs::perm_options::replace);
    AttachmentPreviewFiles::write(previewBytes("x"), "a");
    EXPECT_EQ(previewMode(base), 0700u);
    EXPECT_EQ(previewMode(base / "attachment-previews"), 0700u);
}

TEST_F(AttachmentPreviewFilesTest, StaleFolderGoesOnlyWhenNothingIsTracked) {
    auto kept = AttachmentPreviewFiles::write(previewBytes("x"), "a");
    AttachmentPreviewFiles::removeStaleDirectory();
    EXPECT_TRUE(fs::exists(kept));

    AttachmentPreviewFiles::remove(kept);
    // Made directly on disk, so it is not in the tracked set, just like a folder from a process
    // that ended without cleaning up.
    fs::create_directories(base / "attachment-previews" / "LEFT-BY-A-CRASH");
    AttachmentPreviewFiles::removeStaleDirectory();
    EXPECT_FALSE(fs::exists(base / "attachment-previews"));
}

TEST_F(AttachmentPreviewFilesTest, RemoveAllTakesUntrackedFoldersToo) {
    auto tracked = AttachmentPreviewFiles::write(previewBytes("x"), "a");
    fs::create_directories(base / "attachment-previews" / "UNTRACKED");
    // Deletes by what is on disk, not by the tracked set, so the folder nobody tracked goes as
    // well.
    AttachmentPreviewFiles::removeAll();
    EXPECT_TRUE(AttachmentPreviewFiles::tracked().empty());
    EXPECT_FALSE(fs::exists(tracked));
    EXPECT_FALSE(fs::exists(base / "attachment-previews"));
}

TEST_F(AttachmentPreviewFilesTest, RemoveTouchesNothingOutsideTheRoot) {
    fs::create_directories(scratch / "elsewhere");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // remove is called.
    std::ofstream(scratch / "elsewhere" / "keep") << "keep";
    AttachmentPreviewFiles::remove(scratch / "elsewhere" / "keep");
    EXPECT_TRUE(fs::exists(scratch / "elsewhere" / "keep"));
}

TEST_F(AttachmentPreviewFilesTest, PlantedLinksAreRefusedAndNeverFollowed) {
    // Another user's folder stands where ours would be, reached through a link.
    const fs::path victim = scratch / "victim";
    fs::create_directories(victim / "attachment-previews" / "THEIRS");
    std::ofstream(victim / "attachment-previews" / "THEIRS" / "file") << "theirs";

    // The link is tried at each level, because checking only the last folder would miss a linked
    // base, and checking only the base would miss a link inside it.
    for (const bool linkAtBase : {true, false}) {
        SCOPED_TRACE(linkAtBase ? "link at the base" : "link at the previews folder");
        std::error_code ignored;
        // remove_all deletes a link and not what it points to, so clearing the first round's link
        // leaves the victim folder in place for the second.
        fs::remove_all(base, ignored);
        if (linkAtBase) {
            fs::create_directory_symlink(victim, base);
        } else {
            fs::create_directories(base);
            fs::create_directory_symlink(victim / "attachment-previews", base / "attachment-previews");
        }
        try {
            AttachmentPreviewFiles::write(previewBytes("secret"), "a");
            ADD_FAILURE() << "a linked folder was used";
        } catch (const AttachmentPreviewError& error) {
            EXPECT_EQ(error.code(), AttachmentPreviewErrorCode::unsafeFolder);
        }
        // Both deleting calls have to stop at the link too, and do so without throwing, since
        // nothing here catches an error.
        AttachmentPreviewFiles::removeAll();
        AttachmentPreviewFiles::removeStaleDirectory();
        EXPECT_EQ(previewText(victim / "attachment-previews" / "THEIRS" / "file"), "theirs");
        // One entry means THEIRS alone: the refused write did not even create its folder there.
        EXPECT_EQ(std::distance(fs::directory_iterator(victim / "attachment-previews"), fs::directory_iterator()), 1);
    }
}

TEST_F(AttachmentPreviewFilesTest, AFolderOwnedByAnotherUserIsRefused) {
    fs::path foreign;
    // Only root may give a folder to another owner, so root builds one while other users point at
    // a system folder that is not theirs.
    if (::geteuid() == 0) {
        foreign = scratch / "foreign";
        fs::create_directories(foreign / "attachment-previews");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((foreign / "attachment-previews").c_str(), 65534, 65534), 0);
    } else {
        foreign = "/usr";  // root's
    }
    AttachmentPreviewFiles::useBaseForTesting(foreign);
    try {
        AttachmentPreviewFiles::write(previewBytes("secret"), "a");
        ADD_FAILURE() << "another user's folder was used";
    } catch (const AttachmentPreviewError& error) {
        EXPECT_EQ(error.code(), AttachmentPreviewErrorCode::unsafeFolder);
    }
    AttachmentPreviewFiles::removeAll();
    if (::geteuid() == 0) {
        EXPECT_TRUE(fs::exists(foreign / "attachment-previews"));
    }
    // Back to the scratch base, so that the cleanup in TearDown works on this test's own folder
    // and not on the foreign one.
    AttachmentPreviewFiles::useBaseForTesting(base);
}
