/*
 * Holds the fixed names and texts of cloud providers and sync issues, decides whether a remote
 * file changed, and converts the cloud records to and from JSON. Writers leave empty optional
 * fields out, and readers go through the jsonfield helpers, which throw JSONDecodingError when a
 * value is missing or has the wrong type. Reading nests as the data does: a database source reads
 * its metadata, which reads its last issue. The hashes at the end follow the equality of their
 * types.
 */
#include "Tessaly/storage/CloudModels.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "Tessaly/model/Hashing.hpp"

namespace tessaly {

namespace {

// By case, in the order of CloudSyncIssue::Code.
constexpr std::array<std::string_view, 13> issueNames = {
    "invalidConfiguration", "authenticationCancelled", "notAuthenticated", "networkUnavailable", "fileNotFound",
    "conflict",             "writeScopeRequired",      "rateLimited",      "serviceUnavailable", "insufficientSpace",
    "permissionDenied",     "invalidName",             "unknown"};
constexpr std::size_t unknownIndex = static_cast<std::size_t>(CloudSyncIssue::Code::unknown);
// cloudSyncIssueFromJSON searches only the entries before unknownIndex, so unknown has to stay
// last. The check also catches a case added to the enum without a name here.
static_assert(unknownIndex == issueNames.size() - 1);

// Indexed by the same enum values as issueNames, so both tables must change together. The last
// text is empty because unknown carries its own message.
constexpr std::array<std::string_view, 13> issueTexts = {
    "Cloud sync is not configured for this build.",
    "Authentication was cancelled.",
    "Please reconnect this cloud account.",
    "No network connection. Using the cached copy if available.",
    "The remote database could not be found.",
    "This database changed in the cloud. Reload before saving again.",
    "Reconnect this cloud account to save changes.",
    "The cloud service is busy right now. Try again in a moment.",
    "The cloud service is temporarily unavailable. Try again later.",
    "There isn't enough storage space in this cloud account.",
    "You don't have permission to change this file.",
    "The cloud service rejected this file name.",
    ""};

constexpr double secondsPerDay = 86'400;

// Being noreturn, it lets callers use a pointer or optional right after the failed check.
[[noreturn]] void fail(JSONDecodingErrorCode code, std::string text) { throw JSONDecodingError(code, std::move(text)); }

}  // namespace

std::string_view rawValue(CloudProviderKind kind) noexcept {
    switch (kind) {
        case CloudProviderKind::dropbox: return "dropbox";
        case CloudProviderKind::oneDrive: return "onedrive";
        case CloudProviderKind::webDAV: return "webdav";
        case CloudProviderKind::ftp: return "ftp";
    }
    // Reached only by a value outside the enum.
    return "";
}

std::optional<CloudProviderKind> cloudProviderKind(std::string_view raw) noexcept {
    // Searches the listed kinds, so a kind missing from cloudProviderKinds::all could be written
    // by rawValue but not read back.
    for (auto k : cloudProviderKinds::all)
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::string_view displayName(CloudProviderKind kind) noexcept {
    switch (kind) {
        case CloudProviderKind::dropbox: return "Dropbox";
        case CloudProviderKind::oneDrive: return "OneDrive";
        case CloudProviderKind::webDAV: return "WebDAV";
        case CloudProviderKind::ftp: return "FTP";
    }
    return "";
}

CloudProviderIcon icon(CloudProviderKind kind) noexcept {
    using Source = CloudProviderIcon::Source;
    switch (kind) {
        case CloudProviderKind::dropbox: return {Source::imageAsset, "DropboxGlyph"};
        case CloudProviderKind::oneDrive: return {Source::imageAsset, "OneDriveGlyph"};
        case CloudProviderKind::webDAV: return {Source::systemSymbol, "server.rack"};
        case CloudProviderKind::ftp: return {Source::systemSymbol, "externaldrive.connected.to.line.below"};
    }
    return {Source::systemSymbol, ""};
}

// The code is used as an index without a range check, so it must be one of the declared cases.
std::string_view cloudSyncIssueText(CloudSyncIssue::Code code) noexcept {
    return issueTexts[static_cast<std::size_t>(code)];
}

std::string_view CloudSyncIssue::codeName() const noexcept { return issueNames[static_cast<std::size_t>(code)]; }

std::string CloudSyncIssue::message() const {
    if (code == Code::unknown) return unknownMessage;
    return std::string(cloudSyncIssueText(code));
}

CloudSyncIssue CloudSyncIssue::from(const std::exception& error) {
    // The cast goes sideways: an error class may derive from both std::exception and
    // CloudSyncIssueConvertible, and this finds the second base through the first.
    if (const auto* convertible = dynamic_cast<const CloudSyncIssueConvertible*>(&error))
        return convertible->cloudSyncIssue();
    return {Code::unknown, error.what()};
}

CloudSyncIssue CloudSyncIssue::from(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        // The reference keeps the dynamic type, so a convertible error is still recognised after
        // the rethrow.
        return from(e);
    } catch (...) {
        return {Code::unknown, "The operation couldn\u2019t be completed."};
    }
}

// Uses the strongest evidence that both sides have: content hash, then revision, then modification
// date. The first pair present decides alone, so equal hashes mean unchanged even when the
// revision or date differs. With no cached copy, or nothing recorded to compare, the answer is
// true, which leads to a fresh download rather than stale data.
bool CloudSyncMetadata::isRemoteChanged(const CloudFileMetadata& remote, bool hasCachedCopy) const {
    if (!hasCachedCopy) return true;
    if (remote.contentHash && remoteContentHash) return *remote.contentHash != *remoteContentHash;
    if (remote.rev && remoteRev) return *remote.rev != *remoteRev;
    if (!remoteModifiedAt) return true;
    return remote.modifiedDate != *remoteModifiedAt;
}

// The first condition that applies wins: a disconnected account hides any issue, and an issue
// hides the age of the last sync.
std::optional<std::string> CloudSyncMetadata::rowStatusText(Date now, bool accountConnected) const {
    if (!accountConnected) return "Disconnected";
    if (lastSyncIssue) {
        auto text = lastSyncIssue->message();
        // An unknown issue may have an empty message; the age check then still gets its turn.
        if (!text.empty()) return text;
    }
    // Strictly more than a day: 86,400 seconds gives no text, 86,401 does. A database that was
    // never synced gets none either.
    if (lastSyncedAt && now.timeIntervalSince(*lastSyncedAt) > secondsPerDay) return "Sync older than 24h";
    return std::nullopt;
}

namespace jsonfield {

// Treats an explicit null like a missing key. The pointer leads into the given object and is valid
// only while that object lives unchanged. A value that is not an object also yields none, so the
// readers call requireObject first to report the wrong type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void requireObject(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) fail(JSONDecodingErrorCode::typeMismatch, "Expected an object for " + std::string(what) + ".");
}

// Only absence gives none; a present value of another type throws, so damaged data is not mistaken
// for an unset field.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(JSONDecodingErrorCode::typeMismatch, "Expected a string for \"" + std::string(key) + "\".");
    return v->get<std::string>();
}

std::string requiredString(const nlohmann::json& object, std::string_view key) {
    auto s = optionalString(object, key);
    if (!s) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"" + std::string(key) + "\".");
    return *s;
}

std::optional<Date> optionalDate(const nlohmann::json& object, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) fail(JSONDecodingErrorCode::typeMismatch, "Expected a number for \"" + std::string(key) + "\".");
    // The number is seconds since the reference date, the same unit toJSON writes.
    return Date{v->get<double>()};
}

Date requiredDate(const nlohmann::json& object, std::string_view key) {
    auto d = optionalDate(object, key);
    if (!d) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"" + std::string(key) + "\".");
    return *d;
}

// Without a fallback the key is required. A fallback replaces only a missing or null value, not
// one of the wrong type.
bool boolOr(const nlohmann::json& object, std::string_view key, std::optional<bool> fallback) {
    const auto* v = member(object, key);
    if (!v) {
        if (!fallback) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"" + std::string(key) + "\".");
        return *fallback;
    }
    if (!v->is_boolean()) fail(JSONDecodingErrorCode::typeMismatch, "Expected a Boolean for \"" + std::string(key) + "\".");
    return v->get<bool>();
}

}  // namespace jsonfield

nlohmann::json toJSON(const CloudSyncIssue& issue) {
    nlohmann::json j = {{"code", issueNames[static_cast<std::size_t>(issue.code)]}};
    // Other cases ignore unknownMessage, so it is not stored for them.
    if (issue.code == CloudSyncIssue::Code::unknown) j["message"] = issue.unknownMessage;
    return j;
}

CloudSyncIssue cloudSyncIssueFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "lastSyncIssue");
    const std::string code = jsonfield::requiredString(j, "code");
    const auto message = jsonfield::optionalString(j, "message");
    for (std::size_t i = 0; i < unknownIndex; ++i)
        if (issueNames[i] == code) return {static_cast<CloudSyncIssue::Code>(i), {}};
    // A code not in the table is kept as unknown instead of failing the whole record: {"code":
    // "quota"} gives unknown with the message "quota", unless a message is stored beside it.
    return {CloudSyncIssue::Code::unknown, message.value_or(code)};
}

// The first four fields are always written because the reader requires them; an optional that is
// left out reads back as none.
nlohmann::json toJSON(const CloudSyncMetadata& m) {
    nlohmann::json j = {{"provider", m.provider}, {"accountId", m.accountId}, {"fileId", m.fileId}, {"displayPath", m.displayPath}};
    if (m.remoteContentHash) j["remoteContentHash"] = *m.remoteContentHash;
    if (m.remoteModifiedAt) j["remoteModifiedAt"] = m.remoteModifiedAt->secondsSinceReferenceDate;
    if (m.remoteRev) j["remoteRev"] = *m.remoteRev;
    if (m.lastSyncedAt) j["lastSyncedAt"] = m.lastSyncedAt->secondsSinceReferenceDate;
    if (m.lastSyncIssue) j["lastSyncIssue"] = toJSON(*m.lastSyncIssue);
    return j;
}

CloudSyncMetadata cloudSyncMetadataFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "cloud metadata");
    CloudSyncMetadata m;
    m.provider = jsonfield::requiredString(j, "provider");
    m.accountId = jsonfield::requiredString(j, "accountId");
    m.fileId = jsonfield::requiredString(j, "fileId");
    m.displayPath = jsonfield::requiredString(j, "displayPath");
    m.remoteContentHash = jsonfield::optionalString(j, "remoteContentHash");
    m.remoteModifiedAt = jsonfield::optionalDate(j, "remoteModifiedAt");
    m.remoteRev = jsonfield::optionalString(j, "remoteRev");
    m.lastSyncedAt = jsonfield::optionalDate(j, "lastSyncedAt");
    // member is used here because the issue is a nested object; missing and null both leave it
    // unset.
    if (const auto* issue = jsonfield::member(j, "lastSyncIssue")) m.lastSyncIssue = cloudSyncIssueFromJSON(*issue);
    return m;
}

// The case name is the only key: {"local": {}} or {"cloud": {"_0": {...}}}, with the metadata
// under "_0".
nlohmann::json toJSON(const DatabaseSource& s) {
    if (!s.cloud) return {{"local", nlohmann::json::object()}};
    return {{"cloud", {{"_0", toJSON(*s.cloud)}}}};
}

DatabaseSource databaseSourceFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "source");
    const bool hasLocal = j.contains("local");
    const bool hasCloud = j.contains("cloud");
    // Equal flags mean both keys or neither, and then the case cannot be told. Further keys are
    // ignored.
    if (hasLocal == hasCloud) fail(JSONDecodingErrorCode::dataCorrupted, "Invalid number of keys found, expected one.");
    // What is stored under "local" is not looked at.
    if (hasLocal) return DatabaseSource::local();
    const auto& cloud = j.at("cloud");
    jsonfield::requireObject(cloud, "cloud");
    const auto* payload = jsonfield::member(cloud, "_0");
    if (!payload) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"_0\".");
    return DatabaseSource::cloudSource(cloudSyncMetadataFromJSON(*payload));
}

// ordered_json keeps the order of insertion; plain json would sort the keys and put displayName
// before id.
nlohmann::ordered_json toJSON(const CloudAccount& account) {
    nlohmann::ordered_json j;
    j["id"] = account.id;
    j["displayName"] = account.displayName;
    j["provider"] = account.provider;
    return j;
}

CloudAccount cloudAccountFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "cloud account");
    return {jsonfield::requiredString(j, "id"), jsonfield::requiredString(j, "displayName"),
            jsonfield::requiredString(j, "provider")};
}

}  // namespace tessaly

std::size_t std::hash<tessaly::CloudSyncIssue>::operator()(const tessaly::CloudSyncIssue& v) const noexcept {
    // The message takes part only where equality looks at it.
    const bool unknown = v.code == tessaly::CloudSyncIssue::Code::unknown;
    // Equal issues must hash alike, so a leftover message on a known code is replaced by an empty
    // string.
    return tessaly::hashOf(static_cast<int>(v.code), unknown ? v.unknownMessage : std::string());
}

// Covers the same fields as the defaulted equality. Hashing anything that equality ignores would
// break lookups in unordered containers.
std::size_t std::hash<tessaly::CloudSyncMetadata>::operator()(const tessaly::CloudSyncMetadata& v) const noexcept {
    return tessaly::hashOf(v.provider, v.accountId, v.fileId, v.displayPath, v.remoteContentHash, v.remoteModifiedAt,
                           v.remoteRev, v.lastSyncedAt, v.lastSyncIssue);
}

std::size_t std::hash<tessaly::DatabaseSource>::operator()(const tessaly::DatabaseSource& v) const noexcept {
    // All local sources have no metadata, so they share one hash, just as they compare equal.
    return tessaly::hashOf(v.cloud);
}

std::size_t std::hash<tessaly::CloudAccount>::operator()(const tessaly::CloudAccount& v) const noexcept {
    return tessaly::hashOf(v.id, v.displayName, v.provider);
}

std::size_t std::hash<tessaly::CloudFile>::operator()(const tessaly::CloudFile& v) const noexcept {
    return tessaly::hashOf(v.id, v.name, v.path, v.isFolder, v.modifiedDate, v.size);
}

// Combines the hashes of the nested account and file, so a change in either, such as a new file
// size, makes a different key.
std::size_t std::hash<tessaly::CloudDatabaseSelection>::operator()(
    const tessaly::CloudDatabaseSelection& v) const noexcept {
    return tessaly::hashOf(v.provider, v.account, v.file);
}
