#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "Tessaly/platform/AtomicFile.hpp"
#include "platform/TempFolder.hpp"

using namespace tessaly;

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files longer than the limit cannot be written while it holds (EFBIG instead of a signal).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_;
};

}  // namespace

TEST(DownloadedFile, CreatesFoldersAndReplacesByRename) {
    TempFolder folder;
    auto destination = folder.path() / "a/b/db.kdbx";
    writeDownloadedFile(destination, view("first"));
    EXPECT_EQ(contentOf(destination), "first");

    // A second name for the old file keeps the old bytes: the new file took its place
    // instead of being written into it.
    auto oldName = folder.path() / "old-link";
    ASSERT_EQ(::link(destination.c_str(), oldName.c_str()), 0);
    writeDownloadedFile(destination, view("second"));
    EXPECT_EQ(contentOf(destination), "second");
    EXPECT_EQ(contentOf(oldName), "first");
}

TEST(DownloadedFile, AFailedWriteLeavesTheOldFileInPlace) {
    TempFolder folder;
    auto destination = folder.path() / "db.kdbx";
    writeDownloadedFile(destination, view("old content"));
    {
        FileSizeLimit limit(4);
        EXPECT_THROW(writeDownloadedFile(destination, view("a newer and longer content")), std::system_error);
    }
    EXPECT_EQ(contentOf(destination), "old content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no scratch file left";

    // A file where a folder must be.
    std::ofstream(folder.path() / "blocker") << "x";
    try {
        writeDownloadedFile(folder.path() / "blocker/db.kdbx", view("x"));
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_NE(error.code().value(), 0);
    }
}
