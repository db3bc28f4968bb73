#include "Tessaly/storage/CoordinatedFileReader.hpp"

#include <thread>

#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

void CoordinatedFileReader::startOnOwnThread(Task task) { std::thread(std::move(task)).detach(); }

Bytes CoordinatedFileReader::read(const std::filesystem::path& url) {
    FileLock lock(url, FileLock::Mode::shared);
    return readWholeFile(url);
}

Bytes CoordinatedFileReader::readPrefix(const std::filesystem::path& url, std::size_t maxBytes) {
    FileLock lock(url, FileLock::Mode::shared);
    return readFilePrefix(url, maxBytes);
}

void CoordinatedFileReader::write(ByteView bytes, const std::filesystem::path& url, WriteOptions options) {
    FileLock lock(url, FileLock::Mode::exclusive);
    if (options == WriteOptions::atomic) {
        writeFileAtomically(url, bytes);
        return;
    }
    // In place: only for callers that accept a torn file on a crash.
    std::FILE* f = std::fopen(url.c_str(), "wb");
    if (!f) throw FileError::fromErrno("open", url, errno);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int savedErrno = errno;
    if (std::fclose(f) != 0 || !ok) throw FileError::fromErrno("write", url, ok ? errno : savedErrno);
}

}  // namespace tessaly::storage
