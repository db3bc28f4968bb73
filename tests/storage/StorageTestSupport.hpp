#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace fs = std::filesystem;

// Every test gets its own container, data home and documents folder, through the
// environment, so parallel test processes never share files.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "calvento-storage-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern);
        container = root / "container";
        dataHome = root / "data";
        documents = dataHome / "Calvento" / "Documents";
        userFiles = root / "user";
        fs::create_directories(documents);
        fs::create_directories(userFiles);
        // Private, as the program makes it: a container open to others is refused.
        fs::create_directories(container);
        fs::permissions(container, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", container.c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        tessaly::DatabaseListStore::environment() = {};
        tessaly::DatabaseListStore::environment().now = [this] { return now; };
        tessaly::DatabaseListStore::environment().deleteKeychainItem = [](const std::string&) {};
    }

    void TearDown() override {
        tessaly::DatabaseListStore::environment() = {};
        ::unsetenv("CALVENTO_APP_GROUP_CONTAINER");
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }

    static void writeFile(const fs::path& path, std::string_view content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    static std::string readText(const fs::path& path) {
        auto bytes = tessaly::storage::readWholeFile(path);
        return std::string(bytes.begin(), bytes.end());
    }

    // A file that starts with the KDBX signature.
    static std::string kdbxLike(std::string_view tail = "payload") {
        return std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8) + std::string(tail);
    }

    // What a writer killed while it replaced `file` left beside it, under `name`: its scratch
    // file, with the writer's mode and marks, holding `content`.
    static fs::path leftByKilledWriter(const fs::path& file, const std::string& name, std::string_view content) {
        const fs::path left = file.parent_path() / name;
        std::vector<fs::path> before;
        for (const auto& item : fs::directory_iterator(file.parent_path())) before.push_back(item.path());
        tessaly::AtomicFileWriter writer = tessaly::AtomicFileWriter::replacing(file);
        writer.append(tessaly::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        for (const auto& item : fs::directory_iterator(file.parent_path()))
            if (std::find(before.begin(), before.end(), item.path()) == before.end())
                fs::create_hard_link(item.path(), left);
        return left;
    }

    fs::path root, container, dataHome, documents, userFiles;
    tessaly::Date now{800000000.25};
};

inline tessaly::DatabaseReference makeReference(std::string filename, double addedAt = 1) {
    tessaly::DatabaseReference r;
    r.id = tessaly::Uuid::random();
    r.filename = std::move(filename);
    r.addedAt = tessaly::Date{addedAt};
    return r;
}

inline tessaly::DatabaseReference makeCloudReference(std::string filename, std::string provider, std::string account,
                                                     std::string fileId) {
    auto r = makeReference(std::move(filename));
    r.source = tessaly::DatabaseSource::cloudSource({std::move(provider), std::move(account), fileId, fileId, {}, {}, {}, {}, {}});
    return r;
}

// Writes larger than a few bytes fail while it lives, so a save can be made to fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit saved_{};
};

inline FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

inline FileSizeLimit::~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

// The lock file through which other programs exclude each other from the database list.
inline fs::path listLockPath() {
    return tessaly::storage::FileLock::lockFilePath(tessaly::DatabaseListStore::listURL(), "store");
}

// Whether another program could take the list's lock right now.
inline bool listLockIsFree() {
    try {
        tessaly::LockFile probe(listLockPath(), tessaly::LockFile::Mode::exclusive, std::chrono::milliseconds(0));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Takes of the list's lock wait at most this long while it lives.
struct StoreWaitLimit {
    explicit StoreWaitLimit(std::chrono::milliseconds limit) { tessaly::storage::StoreLock::setWaitLimitForTesting(limit); }
    ~StoreWaitLimit() { tessaly::storage::StoreLock::setWaitLimitForTesting(std::nullopt); }
    StoreWaitLimit(const StoreWaitLimit&) = delete;
    StoreWaitLimit& operator=(const StoreWaitLimit&) = delete;
};
