/*
 * Wraps whole-file and prefix reads in a shared lock on the file's path and atomic writes in an
 * exclusive one, each held until the call returns.
 */
#include "Tessaly/storage/CoordinatedFileReader.hpp"

#include <thread>

#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

// Nothing can join the detached thread, and an exception leaving the task would end the process,
// so operations run through runThenPost, which catches theirs.
void CoordinatedFileReader::startOnOwnThread(Task task) { std::thread(std::move(task)).detach(); }

Bytes CoordinatedFileReader::read(const std::filesystem::path& url) {
    FileLock lock(url, FileLock::Mode::shared);
    return readWholeFile(url);
}

Bytes CoordinatedFileReader::readPrefix(const std::filesystem::path& url, std::size_t maxBytes) {
    FileLock lock(url, FileLock::Mode::shared);
    return readFilePrefix(url, maxBytes);
}

void CoordinatedFileReader::write(ByteView bytes, const std::filesystem::path& url) {
    FileLock lock(url, FileLock::Mode::exclusive);
    writeFileAtomically(url, bytes);
}

void CoordinatedFileReader::writeOwn(ByteView bytes, const std::filesystem::path& url) {
    FileLock lock(url, FileLock::Mode::exclusive);
    writeOwnFileAtomically(url, bytes);
}

}  // namespace tessaly::storage
