#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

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

// The content through a writer fed in two pieces, as a save writes a database: 0 or the errno.
template <class MakeWriter>
int writeInPieces(const MakeWriter& make, std::string_view content) {
    try {
        auto writer = make();
        const auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        writer.append(bytes.first(bytes.size() / 2));
        writer.append(bytes.subspan(bytes.size() / 2));
        writer.commit();
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

int replaceInPieces(const fs::path& file, std::string_view content) {
    return writeInPieces([&] { return AtomicFileWriter::replacing(file); }, content);
}

int replaceOwn(const fs::path& file, std::string_view content) {
    return replaceFileRefusingLinks(file, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

int replaceOwnInPieces(const fs::path& file, std::string_view content) {
    return writeInPieces([&] { return AtomicFileWriter::replacingRefusingLinks(file); }, content);
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The program's own files, written whole or in pieces: a link planted at the path is
// refused and nothing is written through it or left beside it; a file there is replaced
// with its permissions, a new one is 0600.
TEST(AtomicFile, OwnFilesRefuseALinkAtThePath) {
    for (const auto& write : {replaceOwn, replaceOwnInPieces}) {
        SCOPED_TRACE(write == replaceOwn ? "whole" : "in pieces");
        TempFolder folder;
        const auto victim = folder.path() / "victim";
        const auto own = folder.path() / "own";
        put(victim, "victim");
        fs::create_symlink(victim, own);
        EXPECT_EQ(write(own, "planted"), ELOOP);
        EXPECT_EQ(text(victim), "victim");
        EXPECT_TRUE(fs::is_symlink(own));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);

        fs::remove(own);
        ASSERT_EQ(write(own, "first"), 0);
        EXPECT_EQ(modeOf(own), 0600u);
        ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
        ASSERT_EQ(write(own, "second"), 0);
        EXPECT_EQ(text(own), "second");
        EXPECT_EQ(modeOf(own), 0640u);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
    }
}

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

    for (const auto& write : {replace, replaceInPieces}) {
        const std::string content = write == replace ? "new" : "newer";
        ASSERT_EQ(write(link, content), 0);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(folder.path() / "inner.kdbx"));
        EXPECT_EQ(text(target), content);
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
    EXPECT_EQ(replaceInPieces(a, "x"), ELOOP);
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
    ASSERT_EQ(replaceInPieces(file, "3b"), 0);
    EXPECT_EQ(lastingIdentity(file), first);

    put(folder.path() / "other", "4");
    fs::rename(folder.path() / "other", file);
    EXPECT_NE(lastingIdentity(file), first);
    EXPECT_FALSE(lastingIdentity(folder.path() / "missing"));
}

// A batch large enough to be spread over threads: every file is replaced or fails alone,
// with its own step and error, a file removed before its turn stays gone, and no scratch
// file is left in any folder.
TEST(ReplaceFilesTogether, EachFileIsReplacedOrFailsAloneAndLeavesNoScratch) {
    TempFolder folder;
    const auto markers = folder.path() / "markers";
    const auto others = folder.path() / "others";
    fs::create_directories(markers);
    fs::create_directories(others);
    put(folder.path() / "not-a-folder", "a file where a folder must be");
    constexpr int count = 400;
    std::vector<FileReplacement> files;
    for (int i = 0; i < count; ++i) {
        const auto& dir = i % 4 == 0 ? others : markers;
        const auto file = dir / (std::string("m") += std::to_string(i));
        put(file, "old " + std::to_string(i));
        const std::string content = "new " + std::to_string(i);
        files.push_back({file, Bytes(content.begin(), content.end()), i % 2 == 0});
    }
    const auto gone = [](int i) { return i % 10 == 6; };                    // removed before the batch
    const auto tooLong = [](int i) { return i % 10 == 3 || i % 10 == 4; };  // beyond the child's file size limit
    for (int i = 0; i < count; ++i) {
        if (gone(i)) fs::remove(files[i].file);
        if (tooLong(i)) files[i].content.resize(5000, 'x');
    }
    files.push_back({folder.path() / "not-a-folder" / "m", Bytes{1}, true});

    // The outcome travels back from the child, whose file size limit makes those writes fail.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4000, 4000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        replaceFilesTogether(files);
        for (const auto& file : files) {
            const std::string step = file.failedStep ? file.failedStep : "";
            const std::string line = std::to_string(file.error) + " " + step + "\n";
            if (::write(pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::istringstream lines(report);
    for (int i = 0; i <= count; ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << i;
        std::string expected = "0 ";
        if (i == count)
            expected = std::to_string(ENOTDIR) + " create";
        else if (tooLong(i))
            expected = std::to_string(EFBIG) + " write";
        else if (gone(i) && files[i].onlyIfPresent)
            expected = std::to_string(ENOENT) + " replace";
        EXPECT_EQ(line, expected) << files[i].file;
        if (i == count) break;
        const bool replaced = expected == "0 ";
        if (gone(i) && !replaced)
            EXPECT_FALSE(fs::exists(files[i].file)) << files[i].file;
        else
            EXPECT_EQ(text(files[i].file), (replaced ? "new " : "old ") + std::to_string(i));
    }
    for (const auto& dir : {markers, others})
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}
