/*
 * Keeps uploads that are still to be done as small JSON marker files, one folder per database and
 * one file per marker, each with an optional payload copy. enqueue writes a marker before it
 * notifies; markers lists and decodes them oldest first; update and updateAll rewrite them under a
 * lock per folder; drop removes them. Markers can vanish at any moment, since drop takes no lock,
 * so the rewriting and payload code checks for existence. Most file access goes through an
 * Environment of replaceable functions. A marker's members are spelled out in two encoders and two
 * decoders, which have to change together.
 */
#include "Tessaly/storage/PendingUploadQueue.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/JSONText.hpp"
#include "Tessaly/platform/Parallel.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

const Logger& queueLog() {
    static const Logger log("PendingUploadQueue");
    return log;
}

// Tells a missing member, which requiredString reports, from one that is present but is not
// Base64.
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
    // Empty optionals are left out rather than written as null, and the decoders read an absent
    // member as none.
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
    // Absence gives none, but a digest that is present and malformed fails the whole marker
    // instead of being dropped.
    if (jsonfield::member(j, "baseSHA512")) m.baseSHA512 = requiredBytes(j, "baseSHA512");
    return m;
}

// The stored form filled in directly, without a document (a drain writes hundreds of
// markers at a time): the keys in sorted order, as nlohmann writes an object.
Bytes encodePendingUploadMarker(const PendingUploadQueue::Marker& marker) {
    std::string text;
    text.reserve(512);
    const auto member = [&](std::string_view key) {
        // Empty text means this is the first member, which opens the object; later ones begin with
        // a comma. Members must therefore be added in sorted order, and nothing may be put into
        // the text before the first.
        text += text.empty() ? "{\n  \"" : ",\n  \"";
        text += key;
        text += "\": ";
    };
    if (marker.baseRev) {
        member("baseRev");
        appendJSONString(text, *marker.baseRev);
    }
    if (marker.baseSHA512) {
        member("baseSHA512");
        appendJSONString(text, base64Encode(*marker.baseSHA512));
    }
    member("createdAt");
    // The number is formatted by nlohmann, so it reads as it would in a document and does not
    // depend on the locale.
    text += nlohmann::json(marker.createdAt.secondsSinceReferenceDate).dump();
    member("databaseId");
    appendJSONString(text, marker.databaseId.string());
    member("encryptedBytesCacheURL");
    appendJSONString(text, marker.encryptedBytesCacheURL);
    if (marker.expectedRev) {
        member("expectedRev");
        appendJSONString(text, *marker.expectedRev);
    }
    member("isConflicted");
    text += marker.isConflicted ? "true" : "false";
    member("openTimeSHA512");
    appendJSONString(text, base64Encode(marker.openTimeSHA512));
    // createdAt is written unconditionally, so the opening brace is there even when all optionals
    // are empty.
    text += "\n}";
    return Bytes(text.begin(), text.end());
}

namespace {

// The members a marker needs, read straight from the parser's events instead of through a
// document. Only the outermost object's keys count; the last of a repeated key wins, as in a
// document. Whatever this reader is not sure of (a wrong type, a missing key) is left to
// the document reader, whose errors are the ones callers see.
class MarkerReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // The order must match the names in key(), which are turned into a Field by position. The last
    // value, none, is both the number of fields and the mark for a key of no interest.
    enum Field {
        databaseId,
        encryptedBytesCacheURL,
        openTimeSHA512,
        expectedRev,
        createdAt,
        isConflicted,
        baseRev,
        baseSHA512,
        none
    };
    enum class Kind { absent, null, string, number, boolean, other };
    // kind says which of the other members counts. After {"baseRev": "a", "baseRev": null} the
    // text still holds "a", but kind is null and the marker gets no baseRev.
    struct Value {
        Kind kind = Kind::absent;
        std::string text;
        double number = 0;
        bool flag = false;
    };

    // None is no error: it tells decodePendingUploadMarker to try the document reader. The texts
    // are copied out, so the reader stays unchanged.
    std::optional<PendingUploadQueue::Marker> marker() const {
        if (!complete_) return std::nullopt;
        const auto text = [&](Field f) { return values_[f].kind == Kind::string ? &values_[f].text : nullptr; };
        // Absent and null mean the same; any other kind than the expected one is left to the document reader.
        const auto optional = [&](Field f, Kind expected) {
            const Kind kind = values_[f].kind;
            return kind == Kind::absent || kind == Kind::null || kind == expected;
        };
        PendingUploadQueue::Marker m;
        const std::string* id = text(databaseId);
        const std::string* cache = text(encryptedBytesCacheURL);
        const std::string* digest = text(openTimeSHA512);
        // createdAt has no pointer to test, so its kind is checked directly. Numbers of either
        // form are accepted, since integers are converted to double on arrival.
        if (!id || !cache || !digest || values_[createdAt].kind != Kind::number ||
            !optional(expectedRev, Kind::string) || !optional(isConflicted, Kind::boolean) ||
            !optional(baseRev, Kind::string) || !optional(baseSHA512, Kind::string))
            return std::nullopt;
        const auto parsedID = Uuid::parse(*id);
        auto openDigest = base64Decode(*digest);
        if (!parsedID || !openDigest) return std::nullopt;
        m.databaseId = *parsedID;
        m.encryptedBytesCacheURL = *cache;
        m.openTimeSHA512 = std::move(*openDigest);
        if (const auto* rev = text(expectedRev)) m.expectedRev = *rev;
        m.createdAt = Date{values_[createdAt].number};
        // The flag is trusted only under kind boolean; an absent or null member means not
        // conflicted.
        m.isConflicted = values_[isConflicted].kind == Kind::boolean && values_[isConflicted].flag;
        if (const auto* rev = text(baseRev)) m.baseRev = *rev;
        if (const auto* base = text(baseSHA512)) {
            auto decoded = base64Decode(*base);
            if (!decoded) return std::nullopt;
            m.baseSHA512 = std::move(*decoded);
        }
        return m;
    }

    bool null() override { return set(Kind::null); }
    bool boolean(bool value) override {
        if (depth_ == 1 && current_ != none) values_[current_].flag = value;
        return set(Kind::boolean);
    }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool string(string_t& value) override {
        // The parser hands over its own string, so the text can be moved out instead of copied.
        if (depth_ == 1 && current_ != none) values_[current_].text = std::move(value);
        return set(Kind::string);
    }
    bool binary(binary_t&) override { return set(Kind::other); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        // Keys of nested objects are passed over, and current_ stays on the outer member that
        // holds them.
        if (depth_ != 1) return true;
        static constexpr std::string_view names[] = {"databaseId", "encryptedBytesCacheURL", "openTimeSHA512",
                                                     "expectedRev", "createdAt", "isConflicted", "baseRev", "baseSHA512"};
        // Reset first, so the value of an unknown key is not credited to the field before it.
        current_ = none;
        for (int f = 0; f < none; ++f)
            if (key == names[f]) current_ = static_cast<Field>(f);
        return true;
    }
    // Stops the parse without throwing; the document parser then meets the same text and raises
    // the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool number(double value) {
        if (depth_ == 1 && current_ != none) values_[current_].number = value;
        return set(Kind::number);
    }
    // A value of a member of the outermost object; values deeper down count for nothing.
    bool set(Kind kind) {
        if (depth_ == 0) return false;  // not an object
        if (depth_ == 1 && current_ != none) values_[current_].kind = kind;
        return true;
    }
    // An object or array as a member's value makes that member "other". For {"baseRev": {"x": 1}}
    // the depth goes from 0 to 1 to 2, baseRev is marked, and neither "x" nor 1 is recorded. An
    // array at the root is let through, but it has no keys, so marker() finds the required fields
    // absent.
    bool open() {
        if (depth_ == 0 && sawRoot_) return false;
        if (depth_ == 1 && current_ != none) values_[current_].kind = Kind::other;
        if (depth_ == 0) sawRoot_ = true;
        ++depth_;
        return true;
    }
    bool close() {
        // Only the end of the outermost value completes the marker; an inner one just brings the
        // depth back.
        if (--depth_ == 0) complete_ = true;
        return true;
    }

    Value values_[none];
    Field current_ = none;
    int depth_ = 0;
    bool sawRoot_ = false;
    bool complete_ = false;
};

}  // namespace

PendingUploadQueue::Marker decodePendingUploadMarker(ByteView bytes) {
    MarkerReader reader;
    // The first flag demands that the whole input is one value, so trailing text fails here; the
    // second refuses comments.
    if (nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, true,
                                  false)) {
        if (auto marker = reader.marker()) return std::move(*marker);
    }
    // Parses the bytes a second time, which costs only the markers the quick reader turned down,
    // and throws for those that are really malformed.
    return pendingUploadMarkerFromJSON(nlohmann::json::parse(bytes.begin(), bytes.end()));
}

PendingUploadQueue::Environment PendingUploadQueue::Environment::live() {
    Environment env;
    env.appGroupContainerURL = [] { return storage::containerFolder(); };
    env.createDirectory = [](const fs::path& url) { storage::createDirectories(url); };
    env.listDirectory = [](const fs::path& url) {
        std::vector<fs::path> out;
        // The iterator throws when the folder is missing or unreadable; markers() turns that into
        // an empty listing. Names with a leading dot are skipped, which keeps scratch files out of
        // the queue.
        for (const auto& entry : fs::directory_iterator(url)) {
            const auto name = entry.path().filename().string();
            if (!name.empty() && name.front() != '.') out.push_back(entry.path());
        }
        return out;
    };
    env.readData = [](const fs::path& url) { return storage::readWholeFile(url); };
    env.readMarkerData = [](const fs::path& url) {
        // One byte more than allowed is asked for: a result of maxMarkerFileSize bytes is a file
        // that fits, one byte more proves it too large without reading the rest. markers() looks
        // for this EFBIG to log the skip.
        Bytes bytes = storage::readFilePrefix(url, maxMarkerFileSize + 1);
        if (bytes.size() > maxMarkerFileSize) throw storage::FileError::fromErrno("read", url, EFBIG);
        return bytes;
    };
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

// The same layout that enqueue and markers build from their Environment; the three have to agree.
fs::path PendingUploadQueue::folder(const Uuid& databaseId) {
    return storage::containerFolder() / "pending-uploads" / databaseId.string();
}

PendingUploadQueue::StoredMarker PendingUploadQueue::enqueue(const Marker& marker, bool notify, const Environment& env) {
    // The id lives only in the file name, not in the JSON, and a fresh one each time lets one
    // database have several markers waiting.
    const Uuid id = Uuid::random();
    const fs::path file =
        env.appGroupContainerURL() / "pending-uploads" / marker.databaseId.string() / (id.string() + ".json");
    env.createDirectory(file.parent_path());
    storage::removeStaleScratch(file.parent_path(), storage::staleContainerScratchAge);
    // The marker is in place before the notification, so a receiver that lists at once finds it.
    // If the write throws, nothing is posted.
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
            // A folder that cannot be listed, perhaps removed meanwhile, counts as empty and does
            // not end the listing of the others.
            return std::vector<fs::path>{};
        }
    };
    std::vector<fs::path> folders;
    if (databaseId) {
        folders.push_back(queue / databaseId->string());
    } else {
        // Only folders named by a UUID belong to a database; anything else in the queue folder is
        // ignored.
        for (auto& entry : list(queue))
            if (Uuid::parse(entry.filename().string())) folders.push_back(std::move(entry));
    }
    std::vector<StoredMarker> candidates;
    for (const auto& dir : folders) {
        for (auto& path : list(dir)) {
            const std::string& text = path.native();
            const auto slash = text.rfind('/');
            const std::string_view name = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
            // The suffix takes 5 characters, so a bare ".json" is refused; for a 41-character name
            // the first 36 are left to parse as the UUID.
            if (name.size() <= 5 || !name.ends_with(".json")) continue;
            const auto id = Uuid::parse(name.substr(0, name.size() - 5));
            if (!id) continue;
            // name looks into the path's own text, so it must not be used after this move.
            candidates.push_back({*id, std::move(path), {}});
        }
    }
    // Each marker is a file of its own: reading and decoding them spreads over a few threads.
    std::vector<char> decoded(candidates.size(), 0);
    const auto& read = env.readMarkerData ? env.readMarkerData : env.readData;
    runInParallel(candidates.size(), [&](std::size_t i) {
        try {
            // Each task touches only the slots of its own index, so no lock is needed.
            candidates[i].marker = env.decodeMarker(read(candidates[i].fileURL));
            decoded[i] = 1;
        } catch (const storage::FileError& error) {
            // One huge file must not make every listing slow and large; it stays on disk.
            if (error.errorNumber() == EFBIG)
                queueLog().error("Skipped " + candidates[i].fileURL.string() + ": too large for a pending-upload marker.");
        } catch (const std::exception&) {
            // An unreadable marker contributes nothing; it stays on disk.
        }
    });
    // Sorted by index, then each marker moved once: folders list them in no useful order.
    std::vector<std::size_t> order;
    order.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (decoded[i]) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const StoredMarker& a = candidates[x];
        const StoredMarker& b = candidates[y];
        // Oldest first; equal times fall back to the file name, so that repeated listings give the
        // same order.
        if (a.marker.createdAt != b.marker.createdAt) return a.marker.createdAt < b.marker.createdAt;
        return a.fileURL.filename().string() < b.fileURL.filename().string();
    });
    out.reserve(order.size());
    for (const std::size_t i : order) out.push_back(std::move(candidates[i]));
    return out;
}

namespace {

// The queue's lock of one database's folder: a rewrite that depends on what a marker held
// (a drain's flag) and the AutoFill process's own rewrite never cross.
std::unique_ptr<storage::FileLock> queueLock(const fs::path& databaseFolder) {
    return std::make_unique<storage::FileLock>(databaseFolder, storage::FileLock::Mode::exclusive, "pending-uploads");
}

}  // namespace

PendingUploadQueue::StoredMarker PendingUploadQueue::update(const StoredMarker& stored, const Environment& env) {
    const auto lock = queueLock(stored.fileURL.parent_path());
    // Checked under the lock: the atomic write would create the file anew and bring a dropped
    // marker back.
    if (!storage::existsNoFollow(stored.fileURL)) throw UpdateError(UpdateErrorCode::markerNoLongerExists);
    env.createDirectory(stored.fileURL.parent_path());
    env.writeMarkerAtomically(env.encodeMarker(stored.marker), stored.fileURL);
    return stored;
}

// The result has one slot per stored marker, in the same order; a null pointer means it was
// written. A non-empty `listed` holds, index by index, what each marker contained when it was
// read, and a marker that differs by now is left alone.
std::vector<std::exception_ptr> PendingUploadQueue::updateAll(const std::vector<StoredMarker>& stored,
                                                              const Environment& env,
                                                              const std::vector<Marker>& listed) {
    std::vector<std::exception_ptr> outcome(stored.size());
    // Every folder's lock, taken in one order, so that two batches never wait for each other.
    std::set<fs::path> folders;
    // The set sorts the folders and drops repeats: markers in B, A, B lock A and then B, once
    // each.
    for (const auto& s : stored) folders.insert(s.fileURL.parent_path());
    std::vector<std::unique_ptr<storage::FileLock>> locks;
    try {
        for (const auto& folder : folders) locks.push_back(queueLock(folder));
    } catch (...) {
        // One lock that cannot be had fails the whole batch before anything is written; those
        // already taken are released on return.
        std::fill(outcome.begin(), outcome.end(), std::current_exception());
        return outcome;
    }
    for (const auto& folder : folders) storage::removeStaleScratch(folder, storage::staleContainerScratchAge);

    // Each marker read again as it is now, spread over a few threads as the listing is.
    if (!listed.empty()) {
        const auto& read = env.readMarkerData ? env.readMarkerData : env.readData;
        runInParallel(stored.size(), [&](std::size_t i) {
            std::optional<Marker> current;
            try {
                current = env.decodeMarker(read(stored[i].fileURL));
            } catch (const std::exception&) {
                // A missing file is told apart from an unreadable one. The latter leaves `current`
                // empty, which matches no listed marker and so ends as markerChanged.
                if (!storage::existsNoFollow(stored[i].fileURL)) {
                    outcome[i] = std::make_exception_ptr(UpdateError(UpdateErrorCode::markerNoLongerExists));
                    return;
                }
            }
            // A marker beyond the end of a shorter `listed` has nothing to be compared with and
            // counts as changed.
            if (i >= listed.size() || current != listed[i])
                outcome[i] = std::make_exception_ptr(UpdateError(UpdateErrorCode::markerChanged));
        });
    }
    std::vector<FileReplacement> files;
    // Leads from a position in `files` back to one in `stored`. With three markers and the second
    // refused, it holds 0 and 2, so a failure of files[1] is reported in outcome[2].
    std::vector<std::size_t> indices;
    files.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (outcome[i]) continue;
        try {
            files.push_back({stored[i].fileURL, env.encodeMarker(stored[i].marker), true});
            indices.push_back(i);
        } catch (...) {
            outcome[i] = std::current_exception();
        }
    }
    // Failures come back in each entry's error and failedStep, so one bad file does not hide how
    // the others went.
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
    // The marker goes first: if that throws, marker and payload are both still there, and no
    // listed marker is left without its payload.
    env.removeItem(stored.fileURL);
    try {
        env.removeItem(stored.payloadURL());
    } catch (const std::exception&) {
        // A payload left behind is never listed; the next drop of the folder takes it.
    }
}

void PendingUploadQueue::preservePayload(ByteView bytes, const StoredMarker& stored, const Environment& env) {
    const Bytes digest = crypto::sha512<Bytes>(bytes);
    // Only the exact bytes the marker was made for are kept, told by their SHA-512; others are
    // passed over without an error.
    if (digest != stored.marker.openTimeSHA512) return;
    const fs::path payload = stored.payloadURL();
    if (storage::existsNoFollow(payload)) {
        try {
            // A payload that already has the right digest is not written again; a damaged one is
            // replaced.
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

// Gives the path relative to the container, the form cacheFile reads. The test works on normalised
// text, so neither path has to exist. For the container /a/box, /a/box/x/../f gives "f" and the
// container itself gives ".".
std::string PendingUploadQueue::ensureInsideContainer(const fs::path& url, const Environment& env) {
    const auto standard = [](const fs::path& p) {
        // Trailing slashes go, so "/a/box/" equals "/a/box"; the root "/" keeps its only
        // character.
        std::string text = fs::absolute(p).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string path = standard(url);
    const std::string container = standard(env.appGroupContainerURL());
    // The slash at the end keeps /a/boxes/f from passing as a path inside /a/box. A container that
    // is "/" already has it.
    const std::string root = container.back() == '/' ? container : container + "/";
    if (path == container) return ".";
    if (path.compare(0, root.size(), root) != 0)
        throw storage::FileError(storage::FileErrorCode::readInvalidFileName,
                                 "\"" + url.string() + "\" is not inside the shared container.");
    return path.substr(root.size());
}

void PendingUploadQueue::writeAtomically(ByteView bytes, const fs::path& url) {
    storage::createDirectories(url.parent_path());
    // Names the step for the message; replaceFileRefusingLinks is given its address to say where
    // it failed.
    const char* step = "write";
    // Once the rename happened the new bytes are in place: a folder that cannot be synced
    // afterwards is not reported as a failed write. A link planted at the destination is
    // refused, never followed out of the container.
    if (const int error = replaceFileRefusingLinks(url, bytes, 0600, &step); error != 0)
        throw storage::FileError(storage::FileErrorCode::system,
                                 "Could not " + std::string(step) + " \"" + url.string() + "\": " + std::strerror(EIO), EIO);
}

void PendingUploadQueue::writePayloadCopy(ByteView bytes, const fs::path& url) { writeAtomically(bytes, url); }

void PendingUploadQueue::drop(const fs::path& url) {
    if (storage::existsNoFollow(url)) storage::removeAll(url);
}

// The path comes from a stored marker, so it may be damaged or point elsewhere; none is returned
// when it does not stay inside the container.
std::optional<fs::path> PendingUploadQueue::cacheFile(const Marker& marker) {
    return storage::confinedPath(storage::containerFolder(), marker.encryptedBytesCacheURL);
}

// The name is in UTC with fixed-width parts, so for four-digit years sorting by name sorts by
// time. Unix time 1.5 gives "19700101-000001-500000.kdbx". Two times within the same microsecond
// give the same name.
std::string backupFilename(Date time) {
    const double unix = time.unixSeconds();
    // Rounds down for times before 1970 too: -0.25 becomes -1 and a fraction of 0.75, so the
    // fraction is not negative.
    double whole = std::floor(unix);
    long long nanos = std::llround((unix - whole) * 1e9);
    // A fraction such as 0.9999999999 rounds up to a full 1000000000 nanoseconds; it is carried
    // into the seconds, or the last part would need seven digits.
    if (nanos >= 1000000000) {
        whole += 1;
        nanos -= 1000000000;
    }
    // Cut off, not rounded, so no second carry can arise: 1999 nanoseconds give 1 microsecond.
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
