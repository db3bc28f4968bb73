/*
 * Each read loads and parses the whole file anew and takes no lock, while writes all go through
 * update, which holds the lock from load to save. The typed getters narrow value() and give none
 * both for a missing key and for a value of another type.
 */
#include "Tessaly/storage/SettingsSuite.hpp"

#include "Tessaly/storage/Base64.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

namespace {

// A file that does not hold a JSON object is set aside, never silently overwritten.
nlohmann::json loadObject(const std::filesystem::path& file, bool setAsideIfCorrupt) {
    Bytes bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const FileError&) {
        return nlohmann::json::object();
    }
    // With exceptions off, broken text parses to a discarded value, which is no object, so it
    // takes the same path as valid JSON such as [1].
    auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_object()) return parsed;
    // Requested only by update, which holds the lock; snapshot leaves the file in place.
    if (setAsideIfCorrupt) {
        std::error_code ec;
        std::filesystem::rename(file, file.string() + ".unreadable", ec);
    }
    return nlohmann::json::object();
}

}  // namespace

nlohmann::json SettingsSuite::snapshot() const { return loadObject(file_, false); }

std::optional<nlohmann::json> SettingsSuite::value(std::string_view key) const {
    auto object = snapshot();
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return *it;
}

std::optional<std::string> SettingsSuite::string(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> SettingsSuite::integer(std::string_view key) const {
    auto v = value(key);
    // A stored 3 passes; 3.0 is a float and gives none.
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<Bytes> SettingsSuite::data(std::string_view key) const {
    auto text = string(key);
    if (!text) return std::nullopt;
    return base64Decode(*text);
}

bool SettingsSuite::update(const std::function<void(nlohmann::json&)>& change) {
    // Taken before the load: a key another process saved between load and write would otherwise be
    // lost.
    FileLock lock(file_, FileLock::Mode::exclusive, "cycle");
    auto object = loadObject(file_, true);
    // Outside the try, so an exception from change reaches the caller before anything is written.
    change(object);
    try {
        createDirectories(file_.parent_path());
        writeFileAtomically(file_, view(object.dump(2)));
        return true;
    } catch (const FileError&) {
        return false;
    }
}

bool SettingsSuite::set(std::string_view key, nlohmann::json value) {
    return update([&](nlohmann::json& o) { o[std::string(key)] = std::move(value); });
}

bool SettingsSuite::setData(std::string_view key, ByteView bytes) { return set(key, base64Encode(bytes)); }

bool SettingsSuite::remove(std::string_view key) {
    // Erasing an absent key does nothing to the object, but the file is still rewritten.
    return update([&](nlohmann::json& o) { o.erase(std::string(key)); });
}

}  // namespace tessaly::storage
