#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/storage/CloudModels.hpp"

namespace tessaly {

// The record kept for one known database in the shared list.
struct DatabaseReference {
    Uuid id;
    std::optional<std::string> nickname;
    std::string filename;
    std::optional<Bytes> bookmarkData;
    std::optional<Bytes> keyFileBookmarkData;
    std::optional<std::string> keyFileFilename;
    bool isQuickLaunch = false;
    std::optional<Date> lastOpenedAt;
    Date addedAt;
    std::optional<std::string> colorTag;
    std::optional<std::string> legacyKeychainFilename;
    bool isReadOnly = false;
    bool autoFillEnabled = true;
    bool isDocumentsResident = false;
    DatabaseSource source;
    std::optional<Date> lastMasterKeyChangeAt;
    bool hasUnverifiedRelink = false;

    std::string displayName() const;
    bool hasCustomName() const;
    bool hasAssociatedKeyFile() const noexcept { return keyFileBookmarkData || keyFileFilename; }
    bool isLocal() const noexcept { return source.isLocal(); }
    // A local database whose bytes live only in its managed copy.
    bool isAppOnly() const noexcept { return isLocal() && !bookmarkData; }

    bool operator==(const DatabaseReference&) const = default;
};

nlohmann::json toJSON(const DatabaseReference& reference);
// Throws JSONDecodingError when the element does not have the stored form.
DatabaseReference databaseReferenceFromJSON(const nlohmann::json& j);

// What the list file's text holds: every element that decodes, and whether any did not (or
// the text is no JSON array).
struct DecodedDatabaseList {
    std::vector<DatabaseReference> references;
    bool damaged = false;
};
DecodedDatabaseList decodeDatabaseList(ByteView bytes);
// The list file's text, keys sorted; none when a text in it is not UTF-8.
std::optional<std::string> encodeDatabaseList(const std::vector<DatabaseReference>& references);

}  // namespace tessaly

template <>
struct std::hash<tessaly::DatabaseReference> {
    std::size_t operator()(const tessaly::DatabaseReference& r) const noexcept;
};
