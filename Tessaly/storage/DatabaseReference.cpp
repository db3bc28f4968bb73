/*
 * Turns database records into names for display and into JSON and back, for single records and for
 * the whole list. Encoding runs each record through toJSON and dumps the array. Decoding parses
 * the text and hands each element to databaseReferenceFromJSON, whose JSONDecodingError marks the
 * list as damaged without losing the other records. The hash is also taken over toJSON, so a new
 * field must be added to toJSON and to the decoder together, or it is lost on the next load and
 * missing from the hash.
 */
#include "Tessaly/storage/DatabaseReference.hpp"

#include <nlohmann/json.hpp>

#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

using storage::canonicallyEqual;
using storage::deletingPathExtension;
using storage::trimmedWhitespace;

// A nickname of nothing but whitespace counts as no nickname, so the name falls through to the
// filename without its extension, and to the full filename when that leaves nothing.
std::string DatabaseReference::displayName() const {
    if (nickname) {
        auto trimmed = trimmedWhitespace(*nickname);
        if (!trimmed.empty()) return trimmed;
    }
    auto base = deletingPathExtension(filename);
    return base.empty() ? filename : base;
}

// A nickname that merely repeats the filename, with or without its extension, is not custom: for
// "Work.kdbx", neither "Work.kdbx" nor " Work.kdbx " counts.
bool DatabaseReference::hasCustomName() const {
    if (!nickname) return false;
    const auto trimmed = trimmedWhitespace(*nickname);
    if (trimmed.empty()) return false;
    if (canonicallyEqual(trimmed, filename)) return false;
    if (canonicallyEqual(trimmed, deletingPathExtension(filename))) return false;
    return true;
}

namespace {

// An absent value gives none, but text that does not decode throws, so a corrupted bookmark is not
// mistaken for a missing one.
std::optional<Bytes> optionalBytes(const nlohmann::json& j, std::string_view key) {
    auto text = jsonfield::optionalString(j, key);
    if (!text) return std::nullopt;
    auto bytes = base64Decode(*text);
    if (!bytes)
        throw JSONDecodingError(JSONDecodingErrorCode::dataCorrupted, "\"" + std::string(key) + "\" is not Base64.");
    return bytes;
}

// An empty optional leaves its key out instead of writing null; `convert` gives the stored form of
// a value that is there.
template <class T, class F>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value, F convert) {
    if (value) j[key] = convert(*value);
}

}  // namespace

nlohmann::json toJSON(const DatabaseReference& r) {
    // Dates are stored as plain numbers, counted from the Date type's reference date, the same
    // form addedAt takes below.
    auto seconds = [](Date d) { return d.secondsSinceReferenceDate; };
    auto same = [](const auto& v) { return v; };
    auto base64 = [](const Bytes& b) { return base64Encode(b); };
    nlohmann::json j = {
        {"id", r.id.string()},
        {"filename", r.filename},
        {"isQuickLaunch", r.isQuickLaunch},
        {"addedAt", r.addedAt.secondsSinceReferenceDate},
        {"isReadOnly", r.isReadOnly},
        {"autoFillEnabled", r.autoFillEnabled},
        {"isDocumentsResident", r.isDocumentsResident},
        {"source", toJSON(r.source)},
        {"hasUnverifiedRelink", r.hasUnverifiedRelink},
    };
    putOptional(j, "nickname", r.nickname, same);
    putOptional(j, "bookmarkData", r.bookmarkData, base64);
    putOptional(j, "keyFileBookmarkData", r.keyFileBookmarkData, base64);
    putOptional(j, "keyFileFilename", r.keyFileFilename, same);
    putOptional(j, "lastOpenedAt", r.lastOpenedAt, seconds);
    putOptional(j, "colorTag", r.colorTag, same);
    putOptional(j, "legacyKeychainFilename", r.legacyKeychainFilename, same);
    putOptional(j, "lastMasterKeyChangeAt", r.lastMasterKeyChangeAt, seconds);
    return j;
}

DatabaseReference databaseReferenceFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "a database reference");
    DatabaseReference r;
    const auto idText = jsonfield::requiredString(j, "id");
    const auto id = Uuid::parse(idText);
    if (!id) throw JSONDecodingError(JSONDecodingErrorCode::dataCorrupted, "\"id\" is not a UUID.");
    r.id = *id;
    r.nickname = jsonfield::optionalString(j, "nickname");
    r.filename = jsonfield::requiredString(j, "filename");
    r.bookmarkData = optionalBytes(j, "bookmarkData");
    r.keyFileBookmarkData = optionalBytes(j, "keyFileBookmarkData");
    r.keyFileFilename = jsonfield::optionalString(j, "keyFileFilename");
    // No fallback is passed here, unlike for the other flags, whose fallbacks repeat the struct's
    // own initial values.
    r.isQuickLaunch = jsonfield::boolOr(j, "isQuickLaunch", std::nullopt);
    r.lastOpenedAt = jsonfield::optionalDate(j, "lastOpenedAt");
    r.addedAt = jsonfield::requiredDate(j, "addedAt");
    r.colorTag = jsonfield::optionalString(j, "colorTag");
    r.legacyKeychainFilename = jsonfield::optionalString(j, "legacyKeychainFilename");
    r.isReadOnly = jsonfield::boolOr(j, "isReadOnly", false);
    r.autoFillEnabled = jsonfield::boolOr(j, "autoFillEnabled", true);
    r.isDocumentsResident = jsonfield::boolOr(j, "isDocumentsResident", false);
    // A record without a source keeps the default-constructed one.
    if (const auto* source = jsonfield::member(j, "source")) r.source = databaseSourceFromJSON(*source);
    r.lastMasterKeyChangeAt = jsonfield::optionalDate(j, "lastMasterKeyChangeAt");
    r.hasUnverifiedRelink = jsonfield::boolOr(j, "hasUnverifiedRelink", false);
    return r;
}

DecodedDatabaseList decodeDatabaseList(ByteView bytes) {
    DecodedDatabaseList decoded;
    // With exceptions turned off, text that does not parse, empty input included, yields a
    // discarded value. That is not an array, so the check below handles it too.
    const auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!parsed.is_array()) {
        decoded.damaged = true;
        return decoded;
    }
    for (const auto& element : parsed) {
        // Each element has its own try: of three elements with a bad second one, the first and
        // third are returned in order and `damaged` is set.
        try {
            decoded.references.push_back(databaseReferenceFromJSON(element));
        } catch (const JSONDecodingError&) {
            decoded.damaged = true;
        }
    }
    return decoded;
}

std::optional<std::string> encodeDatabaseList(const std::vector<DatabaseReference>& references) {
    // dump is strict about UTF-8 by default and throws, so one bad string gives no text at all
    // rather than a partial list.
    try {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& r : references) array.push_back(toJSON(r));
        // nlohmann's object keys are ordered, so the output has its keys sorted.
        return array.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

}  // namespace tessaly

// Invalid UTF-8 is replaced instead of throwing, because an exception leaving this noexcept
// function would end the program.
std::size_t std::hash<tessaly::DatabaseReference>::operator()(const tessaly::DatabaseReference& r) const noexcept {
    // Equal references have equal JSON forms; the form covers every field.
    return std::hash<std::string>{}(tessaly::toJSON(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
