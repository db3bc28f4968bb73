#include "Tessaly/storage/CloudModels.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace tessaly {

namespace {

constexpr std::array<std::string_view, 13> issueNames = {
    "unknown",          "invalidConfiguration", "authenticationCancelled", "notAuthenticated", "networkUnavailable",
    "fileNotFound",     "conflict",             "writeScopeRequired",      "rateLimited",      "serviceUnavailable",
    "insufficientSpace", "permissionDenied",    "invalidName"};

[[noreturn]] void fail(JSONDecodingErrorCode code, std::string text) { throw JSONDecodingError(code, std::move(text)); }

}  // namespace

std::string_view rawValue(CloudProviderKind kind) noexcept {
    switch (kind) {
        case CloudProviderKind::dropbox: return "dropbox";
        case CloudProviderKind::oneDrive: return "onedrive";
        case CloudProviderKind::webDAV: return "webdav";
        case CloudProviderKind::ftp: return "ftp";
    }
    return "";
}

std::optional<CloudProviderKind> cloudProviderKind(std::string_view raw) noexcept {
    for (auto k : {CloudProviderKind::dropbox, CloudProviderKind::oneDrive, CloudProviderKind::webDAV, CloudProviderKind::ftp})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

namespace jsonfield {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void requireObject(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) fail(JSONDecodingErrorCode::typeMismatch, "Expected an object for " + std::string(what) + ".");
}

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
    return Date{v->get<double>()};
}

Date requiredDate(const nlohmann::json& object, std::string_view key) {
    auto d = optionalDate(object, key);
    if (!d) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"" + std::string(key) + "\".");
    return *d;
}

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
    if (issue.code == CloudSyncIssue::Code::unknown) j["message"] = issue.message;
    return j;
}

CloudSyncIssue cloudSyncIssueFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "lastSyncIssue");
    const std::string code = jsonfield::requiredString(j, "code");
    const auto message = jsonfield::optionalString(j, "message");
    for (std::size_t i = 1; i < issueNames.size(); ++i)
        if (issueNames[i] == code) return {static_cast<CloudSyncIssue::Code>(i), {}};
    return {CloudSyncIssue::Code::unknown, message.value_or(code)};
}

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
    if (const auto* issue = jsonfield::member(j, "lastSyncIssue")) m.lastSyncIssue = cloudSyncIssueFromJSON(*issue);
    return m;
}

nlohmann::json toJSON(const DatabaseSource& s) {
    if (!s.cloud) return {{"local", nlohmann::json::object()}};
    return {{"cloud", {{"_0", toJSON(*s.cloud)}}}};
}

DatabaseSource databaseSourceFromJSON(const nlohmann::json& j) {
    jsonfield::requireObject(j, "source");
    const bool hasLocal = j.contains("local");
    const bool hasCloud = j.contains("cloud");
    if (hasLocal == hasCloud) fail(JSONDecodingErrorCode::dataCorrupted, "Invalid number of keys found, expected one.");
    if (hasLocal) return DatabaseSource::local();
    const auto& cloud = j.at("cloud");
    jsonfield::requireObject(cloud, "cloud");
    const auto* payload = jsonfield::member(cloud, "_0");
    if (!payload) fail(JSONDecodingErrorCode::keyNotFound, "No value for \"_0\".");
    return DatabaseSource::cloudSource(cloudSyncMetadataFromJSON(*payload));
}

}  // namespace tessaly
