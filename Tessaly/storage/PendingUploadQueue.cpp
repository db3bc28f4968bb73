#include "Tessaly/storage/PendingUploadQueue.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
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

Bytes encodePendingUploadMarker(const PendingUploadQueue::Marker& marker) {
    // nlohmann keeps object keys sorted, which is the stored order.
    const std::string text = toJSON(marker).dump(2);
    return Bytes(text.begin(), text.end());
}

PendingUploadQueue::Marker decodePendingUploadMarker(ByteView bytes) {
    return pendingUploadMarkerFromJSON(nlohmann::json::parse(bytes.begin(), bytes.end()));
}

PendingUploadQueue::Environment PendingUploadQueue::Environment::live() {
    Environment env;
    env.appGroupContainerURL = [] { return storage::containerFolder(); };
    env.createDirectory = [](const fs::path& url) { storage::createDirectories(url); };
    env.listDirectory = [](const fs::path& url) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(url)) {
            const auto name = entry.path().filename().string();
            if (!name.empty() && name.front() != '.') out.push_back(entry.path());
        }
        return out;
    };
    env.readData = [](const fs::path& url) { return storage::readWholeFile(url); };
    env.removeItem = [](const fs::path& url) {
        if (storage::existsNoFollow(url)) storage::removeAll(url);
    };
    env.encodeMarker = encodePendingUploadMarker;
    env.decodeMarker = decodePendingUploadMarker;
    env.writeMarkerAtomically = PendingUploadQueue::writeAtomically;
    env.writePayloadCopyAtomically = PendingUploadQueue::writeAtomically;
    env.writeMarkersTogether = replaceFilesTogether;
    env.postDarwinNotification = [] { pendingupload::postEnqueued(storage::containerFolder()); };
    return env;
}

fs::path PendingUploadQueue::folder(const Uuid& databaseId) {
    return storage::containerFolder() / "pending-uploads" / databaseId.string();
}

PendingUploadQueue::StoredMarker PendingUploadQueue::enqueue(const Marker& marker, bool notify, const Environment& env) {
    const Uuid id = Uuid::random();
    const fs::path file =
        env.appGroupContainerURL() / "pending-uploads" / marker.databaseId.string() / (id.string() + ".json");
    env.createDirectory(file.parent_path());
    env.writeMarkerAtomically(env.encodeMarker(marker), file);
    if (notify) env.postDarwinNotification();
    return {id, file, marker};
}

std::vector<PendingUploadQueue::StoredMarker> PendingUploadQueue::markers(std::optional<Uuid> databaseId,
                                                                          const Environment& env) {
    std::vector<StoredMarker> out;
    const fs::path queue = env.appGroupContainerURL() / "pending-uploads";
    if (!storage::isDirectory(queue)) return out;
    const auto list = [&](const fs::path& dir) {
        try {
            return env.listDirectory(dir);
        } catch (const std::exception&) {
            return std::vector<fs::path>{};
        }
    };
    std::vector<fs::path> folders;
    if (databaseId) {
        folders.push_back(queue / databaseId->string());
    } else {
        for (auto& entry : list(queue))
            if (Uuid::parse(entry.filename().string())) folders.push_back(std::move(entry));
    }
    for (const auto& dir : folders) {
        for (const auto& path : list(dir)) {
            if (path.extension() != ".json") continue;
            const auto id = Uuid::parse(path.stem().string());
            if (!id) continue;
            try {
                out.push_back({*id, path, env.decodeMarker(env.readData(path))});
            } catch (const std::exception&) {
                // An unreadable marker contributes nothing; it stays on disk.
            }
        }
    }
    std::sort(out.begin(), out.end(), [](const StoredMarker& a, const StoredMarker& b) {
        if (a.marker.createdAt != b.marker.createdAt) return a.marker.createdAt < b.marker.createdAt;
        return a.fileURL.filename().string() < b.fileURL.filename().string();
    });
    return out;
}

PendingUploadQueue::StoredMarker PendingUploadQueue::update(const StoredMarker& stored, const Environment& env) {
    if (!storage::existsNoFollow(stored.fileURL)) throw UpdateError(UpdateErrorCode::markerNoLongerExists);
    env.createDirectory(stored.fileURL.parent_path());
    env.writeMarkerAtomically(env.encodeMarker(stored.marker), stored.fileURL);
    return stored;
}

std::vector<std::exception_ptr> PendingUploadQueue::updateAll(const std::vector<StoredMarker>& stored,
                                                              const Environment& env) {
    std::vector<std::exception_ptr> outcome(stored.size());
    std::vector<FileReplacement> files;
    std::vector<std::size_t> indices;
    files.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        try {
            files.push_back({stored[i].fileURL, env.encodeMarker(stored[i].marker), true});
            indices.push_back(i);
        } catch (...) {
            outcome[i] = std::current_exception();
        }
    }
    env.writeMarkersTogether(files);
    for (std::size_t k = 0; k < files.size(); ++k) {
        const auto& file = files[k];
        if (file.error == 0) continue;
        // A marker dropped meanwhile (its folder with it) is no failed write.
        if (file.error == ENOENT && !storage::existsNoFollow(file.file)) {
            outcome[indices[k]] = std::make_exception_ptr(UpdateError(UpdateErrorCode::markerNoLongerExists));
            continue;
        }
        outcome[indices[k]] = std::make_exception_ptr(storage::FileError(
            storage::FileErrorCode::system,
            "Could not " + std::string(file.failedStep ? file.failedStep : "write") + " \"" + file.file.string() +
                "\": " + std::strerror(EIO),
            EIO));
    }
    return outcome;
}

void PendingUploadQueue::drop(const StoredMarker& stored, const Environment& env) {
    env.removeItem(stored.fileURL);
    try {
        env.removeItem(stored.payloadURL());
    } catch (const std::exception&) {
        // A payload left behind is never listed; the next drop of the folder takes it.
    }
}

void PendingUploadQueue::preservePayload(ByteView bytes, const StoredMarker& stored, const Environment& env) {
    const Bytes digest = crypto::sha512<Bytes>(bytes);
    if (digest != stored.marker.openTimeSHA512) return;
    const fs::path payload = stored.payloadURL();
    if (storage::existsNoFollow(payload)) {
        try {
            if (crypto::sha512<Bytes>(env.readData(payload)) == digest) return;
        } catch (const std::exception&) {
            // Unreadable: write it again.
        }
    }
    env.writePayloadCopyAtomically(bytes, payload);
    // Dropped meanwhile: a payload without its marker would only take space.
    if (!storage::existsNoFollow(stored.fileURL)) {
        try {
            env.removeItem(payload);
        } catch (const std::exception&) {
        }
    }
}

std::string PendingUploadQueue::ensureInsideContainer(const fs::path& url, const Environment& env) {
    const auto standard = [](const fs::path& p) {
        std::string text = fs::absolute(p).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string path = standard(url);
    const std::string container = standard(env.appGroupContainerURL());
    const std::string root = container.back() == '/' ? container : container + "/";
    if (path == container) return ".";
    if (path.compare(0, root.size(), root) != 0)
        throw storage::FileError(storage::FileErrorCode::readInvalidFileName,
                                 "\"" + url.string() + "\" is not inside the shared container.");
    return path.substr(root.size());
}

void PendingUploadQueue::writeAtomically(ByteView bytes, const fs::path& url) {
    storage::createDirectories(url.parent_path());
    const char* step = "write";
    // Once the rename happened the new bytes are in place: a folder that cannot be synced
    // afterwards is not reported as a failed write.
    if (const int error = replaceFileAtomically(url, bytes, 0600, &step); error != 0)
        throw storage::FileError(storage::FileErrorCode::system,
                                 "Could not " + std::string(step) + " \"" + url.string() + "\": " + std::strerror(EIO), EIO);
}

void PendingUploadQueue::writePayloadCopy(ByteView bytes, const fs::path& url) { writeAtomically(bytes, url); }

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
