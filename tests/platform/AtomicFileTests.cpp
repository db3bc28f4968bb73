#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TempFolder.hpp"
#include "Tessaly/platform/AtomicFile.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& file) {
    auto bytes = readWholeFile(file, 1 << 20);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

void put(const fs::path& file, std::string_view content) {
    std::ofstream(file, std::ios::binary) << content;
}

int replace(const fs::path& file, std::string_view content) {
    return replaceFileAtomically(file, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace

// A database kept in a synced folder and opened through a link: the link stays, the
// target gets the new bytes, with its permissions and owner.
TEST(AtomicFile, ReplacesTheTargetOfALinkAndKeepsTheLink) {
    TempFolder folder;
    const auto synced = folder.path() / "synced";
    fs::create_directories(synced);
    const auto target = synced / "vault.kdbx";
    put(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // A relative link to a relative link: each is read from its own folder.
    fs::create_symlink("synced/vault.kdbx", folder.path() / "inner.kdbx");
    const auto link = folder.path() / "home" / "vault.kdbx";
    fs::create_directories(link.parent_path());
    fs::create_symlink("../inner.kdbx", link);

    ASSERT_EQ(replace(link, "new"), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "inner.kdbx"));
    EXPECT_EQ(text(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // No temporary file is left beside the link or the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(synced), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, DanglingLinkCreatesItsTargetAndALoopFailsUntouched) {
    TempFolder folder;
    const auto dangling = folder.path() / "dangling.kdbx";
    fs::create_symlink("made.kdbx", dangling);
    ASSERT_EQ(replace(dangling, "first"), 0);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(text(folder.path() / "made.kdbx"), "first");

    const auto a = folder.path() / "a", b = folder.path() / "b";
    fs::create_symlink("b", a);
    fs::create_symlink("a", b);
    const char* step = nullptr;
    const std::string_view content = "x";
    EXPECT_EQ(replaceFileAtomically(a, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), 1), std::nullopt, &step),
              ELOOP);
    EXPECT_STREQ(step, "follow the link");
    EXPECT_TRUE(fs::is_symlink(a));
    EXPECT_TRUE(fs::is_symlink(b));
}

// Each replacement gives a new inode, but the identity that bookmarks record stays; a
// file put there by anything else has its own.
TEST(AtomicFile, ReplacementsKeepTheLastingIdentity) {
    TempFolder folder;
    const auto file = folder.path() / "vault.kdbx";
    put(file, "1");
    const auto first = lastingIdentity(file);
    ASSERT_TRUE(first);
    // Held by a second name, the first inode cannot be reused by the files made below.
    fs::create_hard_link(file, folder.path() / "held");
    struct stat before {};
    ::stat(file.c_str(), &before);
    ASSERT_EQ(replace(file, "2"), 0);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(lastingIdentity(file), first);
    ASSERT_EQ(replace(file, "3"), 0);
    EXPECT_EQ(lastingIdentity(file), first);

    put(folder.path() / "other", "4");
    fs::rename(folder.path() / "other", file);
    EXPECT_NE(lastingIdentity(file), first);
    EXPECT_FALSE(lastingIdentity(folder.path() / "missing"));
}
