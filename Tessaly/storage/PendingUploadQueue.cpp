#include "Tessaly/storage/PendingUploadQueue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Tessaly/storage/Container.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

Bytes requiredBytes(const nlohmann::json& j, std::string_view key) {
    auto bytes = base64Decode(jsonfield::requiredString(j, key));
    if (!bytes) throw JSONDecodingError(JSONDecodingErrorCode::dataCorrupted, "\"" + std::string(key) + "\" is not Base64.");
    return *bytes;
}

}  // namespace

nlohmann::json toJSON(const PendingUploadQueue::Marker& m) {
    nlohmann::json j = {
        {"databaseId", m.databaseId.string()},
        {"encryptedBytesCacheURL", m.encryptedBytesCacheURL},
        {"openTimeSHA512", base64Encode(m.openTimeSHA512)},
        {"createdAt", m.createdAt.secondsSinceReferenceDate},
        {"isConflicted", m.isConflicted},
    };
    if (m.expectedRev) j["expectedRev"] = *m.expectedRev;
    if (m.baseRev) j["baseRev"] = *m.baseRev;
    if (m.baseSHA512) j["baseSHA512"] = base64Encode(*m.baseSHA512);
    return j;
}

PendingUploadQueue::Marker pendingUploadMarkerFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "a pending-upload marker");
    PendingUploadQueue::Marker m;
    const auto id = Uuid::parse(jsonfield::requiredString(j, "databaseId"));
    if (!id) throw JSONDecodingError(JSONDecodingErrorCode::dataCorrupted, "\"databaseId\" is not a UUID.");
    m.databaseId = *id;
    m.encryptedBytesCacheURL = jsonfield::requiredString(j, "encryptedBytesCacheURL");
    m.openTimeSHA512 = requiredBytes(j, "openTimeSHA512");
    m.expectedRev = jsonfield::optionalString(j, "expectedRev");
    m.createdAt = jsonfield::requiredDate(j, "createdAt");
    m.isConflicted = jsonfield::boolOr(j, "isConflicted", false);
    m.baseRev = jsonfield::optionalString(j, "baseRev");
    if (jsonfield::member(j, "baseSHA512")) m.baseSHA512 = requiredBytes(j, "baseSHA512");
    return m;
}

fs::path PendingUploadQueue::folder(const Uuid& databaseId) {
    return storage::containerFolder() / "pending-uploads" / databaseId.string();
}

std::vector<PendingUploadQueue::StoredMarker> PendingUploadQueue::markers(std::optional<Uuid> databaseId) {
    std::vector<StoredMarker> out;
    std::vector<fs::path> folders;
    std::error_code ec;
    if (databaseId) {
        folders.push_back(folder(*databaseId));
    } else {
        for (const auto& entry : fs::directory_iterator(storage::containerFolder() / "pending-uploads", ec))
            if (Uuid::parse(entry.path().filename().string())) folders.push_back(entry.path());
    }
    for (const auto& dir : folders) {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const auto& path = entry.path();
            if (path.extension() != ".json") continue;
            const auto id = Uuid::parse(path.stem().string());
            if (!id) continue;
            try {
                const Bytes bytes = storage::readWholeFile(path);
                const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end());
                out.push_back({*id, path, pendingUploadMarkerFromJSON(parsed)});
            } catch (const std::exception&) {
                // An unreadable marker contributes nothing.
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const StoredMarker& a, const StoredMarker& b) {
        if (a.marker.createdAt != b.marker.createdAt) return a.marker.createdAt < b.marker.createdAt;
        return a.fileURL.filename().string() < b.fileURL.filename().string();
    });
    return out;
}

void PendingUploadQueue::writePayloadCopy(ByteView bytes, const fs::path& url) {
    storage::createDirectories(url.parent_path());
    storage::writeFileAtomically(url, bytes);
}

void PendingUploadQueue::drop(const fs::path& url) {
    if (storage::existsNoFollow(url)) storage::removeAll(url);
}

std::optional<fs::path> PendingUploadQueue::cacheFile(const Marker& marker) {
    return storage::confinedPath(storage::containerFolder(), marker.encryptedBytesCacheURL);
}

std::string backupFilename(Date time) {
    const double unix = time.unixSeconds();
    double whole = std::floor(unix);
    long long nanos = std::llround((unix - whole) * 1e9);
    if (nanos >= 1000000000) {
        whole += 1;
        nanos -= 1000000000;
    }
    const long long micros = nanos / 1000;
    const std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%06lld.kdbx", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    return name;
}

}  // namespace tessaly
