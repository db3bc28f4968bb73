#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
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
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", container.c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        tessaly::DatabaseListStore::environment() = {};
        tessaly::DatabaseListStore::environment().now = [this] { return now; };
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

    fs::path root, container, dataHome, documents, userFiles;
    tessaly::Date now{800000000.25};
};
