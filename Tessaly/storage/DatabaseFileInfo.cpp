/*
 * Gathers size, date and header summary of a database file, each tried on its own, so one failing
 * leaves the others usable and only a file that yields none of them gives nullopt.
 */
#include "Tessaly/storage/DatabaseFileInfo.hpp"

#include <sys/stat.h>

#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

std::optional<DatabaseFileInfo> DatabaseFileInfo::load(const DatabaseReference& reference) {
    // A local file found in the trash gives nullopt, just like one that cannot be located.
    if (reference.isLocal()) {
        const auto location = DatabaseListStore::localFileLocation(reference);
        if (!location || location->kind != DatabaseListStore::LocalDatabaseFileLocation::Kind::available)
            return std::nullopt;
        return read(location->url);
    }
    const auto cached = DatabaseListStore::cachedDatabaseURL(reference);
    if (!cached) return std::nullopt;
    return read(*cached);
}

std::optional<DatabaseFileInfo> DatabaseFileInfo::read(const std::filesystem::path& url) {
    DatabaseFileInfo info;
    struct stat st {};
    if (::stat(url.c_str(), &st) == 0) {
        info.fileSizeBytes = static_cast<std::int64_t>(st.st_size);
        // Whole and fractional seconds are joined: 100 s and 500000000 ns give 100.5.
        info.modifiedAt = Date::fromUnixSeconds(static_cast<double>(st.st_mtim.tv_sec) +
                                                static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    }
    try {
        // Reading only a prefix keeps a large database from being loaded whole for its header.
        info.summary = KDBXFileSummary::read(CoordinatedFileReader::readPrefix(url, headerPrefixBytes));
    } catch (const Error&) {
        // Not a database, or a header longer than the prefix: the size and date still count.
    }
    if (!info.fileSizeBytes && !info.modifiedAt && !info.summary) return std::nullopt;
    return info;
}

}  // namespace tessaly
