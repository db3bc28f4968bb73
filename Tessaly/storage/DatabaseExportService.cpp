/*
 * Collects the bytes to export for a database, whether its current copy, a conflicted queued
 * upload or a backup, and builds the file name to suggest for them. Conflicted bytes are searched
 * by digest among several files. conflictedPendingUploadPayload runs that search under a time
 * limit and falls back to the current copy when no upload is conflicted. Backup dates are read
 * from file names as UTC and written into suggested names in the caller's zone.
 */
#include "Tessaly/storage/DatabaseExportService.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

using namespace storage;
namespace fs = std::filesystem;

namespace {

std::string exportErrorText(DatabaseExportErrorCode code) {
    switch (code) {
        case DatabaseExportErrorCode::cloudCacheMissing:
            return "Calvento has no local copy of this database yet. Open it once while online, then try exporting again.";
        case DatabaseExportErrorCode::localFileUnavailable:
            return "The database file could not be found. Make sure it is still available in your file manager.";
        case DatabaseExportErrorCode::backupMissing: return "This backup is no longer available.";
        case DatabaseExportErrorCode::readFailed: return "The database file could not be read.";
    }
    return {};
}

// Regular files only: a FIFO or device among them would block the read for good.
bool isRegularFile(const fs::path& path) {
    // Follows links, so a link to a regular file counts. A path that cannot be examined gives
    // false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Strips one ".kdbx" in any letter case, as the callers add their own: "Home.KDBX" gives "Home",
// while "notes.txt" stays whole.
std::string baseName(const DatabaseReference& reference) {
    const std::string& name = reference.filename;
    if (name.size() >= 5 && lowercasedASCII(std::string_view(name).substr(name.size() - 5)) == ".kdbx")
        return name.substr(0, name.size() - 5);
    return name;
}

// True for an empty text as well, so callers check the length first.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Throws on text without leading digits, so call it only after allDigits; the pieces passed here
// have at most six digits and fit an int.
int number(std::string_view s) { return std::stoi(std::string(s)); }

}  // namespace

TimeZone TimeZone::current() {
    return {[](Date d) {
        // The offset is looked up for the given date, not for now, so a summer date gets its
        // summer offset even in winter. Rounding down keeps times before 1970 in their own second:
        // -0.5 becomes -1.
        const std::time_t t = static_cast<std::time_t>(std::floor(d.unixSeconds()));
        std::tm local{};
        ::localtime_r(&t, &local);
        return static_cast<int>(local.tm_gmtoff);
    }};
}

TimeZone TimeZone::fixed(int seconds) {
    return {[seconds](Date) { return seconds; }};
}

DatabaseExportError::DatabaseExportError(DatabaseExportErrorCode code) : TypedError(code, exportErrorText(code)) {}

// Keeps the order of backupFiles, names descending. A backup whose name holds no valid date is
// still listed, without createdAt.
std::vector<DatabaseExportService::Backup> DatabaseExportService::backups(const DatabaseReference& reference) {
    std::vector<Backup> out;
    for (const auto& url : DatabaseListStore::backupFiles(reference))
        out.push_back({url, backupCreationDate(url.filename().string())});
    return out;
}

// A missing file and an unreadable one give different errors, because the user is told to do
// different things about them.
Bytes DatabaseExportService::currentCopyData(const DatabaseReference& reference) {
    fs::path url;
    if (reference.isLocal()) {
        const auto location = DatabaseListStore::localFileLocation(reference);
        if (!location || location->kind != DatabaseListStore::LocalDatabaseFileLocation::Kind::available)
            throw DatabaseExportError(DatabaseExportErrorCode::localFileUnavailable);
        url = location->url;
    } else {
        const auto cached = DatabaseListStore::cachedDatabaseURL(reference);
        if (!cached) throw DatabaseExportError(DatabaseExportErrorCode::cloudCacheMissing);
        url = *cached;
    }
    try {
        return CoordinatedFileReader::read(url);
    } catch (const Error&) {
        throw DatabaseExportError(DatabaseExportErrorCode::readFailed);
    }
}

// Empty means that no marker is conflicted, and the caller may export the current copy instead. If
// one is but no candidate holds its bytes, this throws, so the current copy is not passed off as
// the conflicted one.
std::optional<Bytes> DatabaseExportService::conflictedPendingUploadData(const DatabaseReference& reference) {
    const auto markers = PendingUploadQueue::markers(reference.id);
    // Searches from the back, so the last conflicted marker in the queue's order is used.
    auto conflicted = std::find_if(markers.rbegin(), markers.rend(),
                                   [](const PendingUploadQueue::StoredMarker& m) { return m.marker.isConflicted; });
    if (conflicted == markers.rend()) return std::nullopt;

    // The payload is tried first, then the cache file, then the backups by descending name. The
    // order only decides which is read first, as bytes are accepted solely on a matching digest.
    std::vector<fs::path> candidates{conflicted->payloadURL()};
    if (auto cache = PendingUploadQueue::cacheFile(conflicted->marker)) candidates.push_back(*cache);
    std::vector<fs::path> backupEntries;
    std::error_code ec;
    // Takes every entry not starting with a dot, whatever its extension; folders and other
    // non-regular entries are dropped in the loop below.
    for (fs::directory_iterator it(DatabaseListStore::backupsFolder(reference.id), ec), end; !ec && it != end; it.increment(ec))
        if (!it->path().filename().string().starts_with(".")) backupEntries.push_back(it->path());
    std::sort(backupEntries.begin(), backupEntries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
    candidates.insert(candidates.end(), backupEntries.begin(), backupEntries.end());

    for (const auto& candidate : candidates) {
        if (!isRegularFile(candidate)) continue;
        try {
            // A candidate that cannot be read or has another digest just passes the turn to the
            // next one.
            Bytes bytes = readWholeFile(candidate);
            if (crypto::sha512<Bytes>(bytes) == conflicted->marker.openTimeSHA512) return bytes;
        } catch (const FileError&) {
        }
    }
    throw DatabaseExportError(DatabaseExportErrorCode::readFailed);
}

// Tries the conflicted bytes first and starts the second read only when the first succeeds with an
// empty result. An error of the first read, its timeout included, ends the export. With ten
// seconds for each read, an answer can take about twenty.
void DatabaseExportService::conflictedPendingUploadPayload(const DatabaseReference& reference, Date time,
                                                           const TimeZone& zone, MainQueue& mainQueue,
                                                           Scheduler& scheduler,
                                                           std::function<void(Outcome<ExportPayload>)> completion,
                                                           const CoordinatedFileReader::Start& start) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(CoordinatedFileReader::userWaitLimit);
    // The name is fixed here, before any reading, so it carries the time passed in however long
    // the reads take.
    auto deliver = [completion, name = copyFilename(reference, time, zone)](Outcome<Bytes> bytes) {
        if (auto* error = std::get_if<std::exception_ptr>(&bytes)) return completion(*error);
        completion(ExportPayload{std::move(std::get<Bytes>(bytes)), name});
    };
    // The operation owns a copy of reference, since it may still be running after a timeout has
    // been reported. The callback's [=] likewise copies start, which is needed again for the
    // second read.
    CoordinatedFileReader::withTimeout<std::optional<Bytes>>(
        limit, [reference] { return conflictedPendingUploadData(reference); }, mainQueue, scheduler,
        [=, &mainQueue, &scheduler](Outcome<std::optional<Bytes>> conflicted) {
            if (auto* error = std::get_if<std::exception_ptr>(&conflicted)) return completion(*error);
            if (auto& bytes = std::get<std::optional<Bytes>>(conflicted)) return deliver(std::move(*bytes));
            // Each of the two reads has its own limit.
            CoordinatedFileReader::withTimeout<Bytes>(
                limit, [reference] { return currentCopyData(reference); }, mainQueue, scheduler, deliver, start);
        },
        start);
}

Bytes DatabaseExportService::backupData(const Backup& backup) {
    // Checked first so that a deleted backup gets its own message; one that disappears between
    // this check and the read is reported as readFailed.
    if (!existsNoFollow(backup.url)) throw DatabaseExportError(DatabaseExportErrorCode::backupMissing);
    try {
        return CoordinatedFileReader::read(backup.url);
    } catch (const Error&) {
        throw DatabaseExportError(DatabaseExportErrorCode::readFailed);
    }
}

// Adds the zone's offset and then formats as UTC, so the machine's own zone is not applied on top.
// Time 0 with an offset of 3600 gives "1970-01-01 010000".
std::string DatabaseExportService::timestamp(Date time, const TimeZone& zone) {
    const std::time_t local = static_cast<std::time_t>(std::floor(time.unixSeconds())) + zone.secondsFromGMT(time);
    std::tm parts{};
    ::gmtime_r(&local, &parts);
    // Room for six ints of any value, so the text is never cut.
    char text[72];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// "Home.kdbx" becomes, for example, "Home (Calvento copy 2024-01-31 235959).kdbx".
std::string DatabaseExportService::copyFilename(const DatabaseReference& reference, Date time, const TimeZone& zone) {
    return baseName(reference) + " (Calvento copy " + timestamp(time, zone) + ").kdbx";
}

std::string DatabaseExportService::backupFilename(const DatabaseReference& reference, const Backup& backup,
                                                  const TimeZone& zone) {
    // Without a date the backup's own name serves as the stamp: "manual.kdbx" of "Home.kdbx" gives
    // "Home (backup manual).kdbx".
    const std::string stamp =
        backup.createdAt ? timestamp(*backup.createdAt, zone) : deletingPathExtension(backup.url.filename().string());
    return baseName(reference) + " (backup " + stamp + ").kdbx";
}

// Reads the name as a UTC time: "20240131-235959-250000.kdbx" is 23:59:59.25 on 31 January 2024.
// Any other form, or a date that does not exist, gives no value.
std::optional<Date> DatabaseExportService::backupCreationDate(std::string_view filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (lowercasedASCII(filename.substr(dot + 1)) != "kdbx") return std::nullopt;
    const std::string_view stem = filename.substr(0, dot);
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so "a--b" yields three, and the length check below turns it down.
    for (std::size_t start = 0;;) {
        const auto dash = stem.find('-', start);
        pieces.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.size() != 3 || pieces[0].size() != 8 || pieces[1].size() != 6 || pieces[2].size() != 6) return std::nullopt;
    if (!allDigits(pieces[0]) || !allDigits(pieces[1]) || !allDigits(pieces[2])) return std::nullopt;
    std::tm parts{};
    parts.tm_year = number(pieces[0].substr(0, 4)) - 1900;
    parts.tm_mon = number(pieces[0].substr(4, 2)) - 1;
    parts.tm_mday = number(pieces[0].substr(6, 2));
    parts.tm_hour = number(pieces[1].substr(0, 2));
    parts.tm_min = number(pieces[1].substr(2, 2));
    parts.tm_sec = number(pieces[1].substr(4, 2));
    // timegm rewrites parts into a normal date, so the fields as read are kept here to compare
    // with. For 31 April it gives 1 May, and the month no longer agrees.
    const std::tm parsed = parts;
    const std::time_t seconds = ::timegm(&parts);
    std::tm check{};
    ::gmtime_r(&seconds, &check);
    // A date that does not exist (31 April, hour 24) comes back as another one.
    if (check.tm_year != parsed.tm_year || check.tm_mon != parsed.tm_mon || check.tm_mday != parsed.tm_mday ||
        check.tm_hour != parsed.tm_hour || check.tm_min != parsed.tm_min || check.tm_sec != parsed.tm_sec)
        return std::nullopt;
    // The last piece counts microseconds: 250000 adds 0.25 s.
    const int micros = number(pieces[2]);
    return Date::fromUnixSeconds(static_cast<double>(seconds) + micros / 1e6);
}

}  // namespace tessaly
