#include "Tessaly/storage/CoordinatedFileReader.hpp"

#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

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

}  // namespace tessaly::storage
