/*
 * Provides a settings store held in memory, one that re-reads its JSON file on every access, and
 * the process-wide functions that choose between them. The typed readers go through the virtual
 * object(), so they behave alike over either store. Each change to the file runs through update,
 * which takes the mutex, then the lock file, then loads, changes and replaces the file. The mutex
 * covers only threads that share one store object; standard() and shared() build a new object per
 * call unless an override is set, so the mutex alone does not order their writes.
 */
#include "Tessaly/platform/settings/SettingsStore.hpp"

#include <cerrno>
#include <system_error>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/platform/settings/AppGroup.hpp"
#include "Tessaly/platform/settings/SettingsCoding.hpp"

namespace tessaly {
namespace {

const Logger settingsLogger("Settings");
// Settings files are small; anything larger is not ours.
constexpr std::size_t maxSettingsFileSize = 16 * 1024 * 1024;

}  // namespace

// Unlike the readers below, this converts: a stored integer 1 or text "yes" reads as true.
bool SettingsStore::boolValue(std::string_view key) const {
    auto v = object(key);
    return v && v->boolValue();
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->text()) return std::nullopt;
    return *v->text();
}

// No conversion takes place: a stored Boolean, real or numeric text gives none.
std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->integer()) return std::nullopt;
    return *v->integer();
}

std::optional<Bytes> SettingsStore::data(std::string_view key) const {
    auto v = object(key);
    if (!v || !v->data()) return std::nullopt;
    return *v->data();
}

// In memory.

std::optional<SettingsValue> InMemorySettingsStore::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The copy is made while the mutex is held, so a later set or remove cannot affect what the
    // caller got.
    return it->second;
}

void InMemorySettingsStore::set(std::string_view key, SettingsValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // The map's transparent comparison lets find take the string_view without building a string;
    // erasing is then done by iterator.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

SettingsValue::Dictionary InMemorySettingsStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// JSON file.

JsonSettingsStore::JsonSettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

// Callers must hold mutex_; it is not recursive, so locking it here again would deadlock. Readers
// do not take the lock file: a write replaces the file in one step, so they see the old contents
// or the new.
SettingsValue::Dictionary JsonSettingsStore::load(bool* readable) const {
    SettingsValue::Dictionary values;
    int error = 0;
    auto bytes = readWholeFile(file_, maxSettingsFileSize, &error);
    // A file that exists but cannot be read now (permissions, I/O) must not be replaced by a
    // write that knows nothing of its contents; a missing or oversized one may be.
    if (readable) *readable = bytes || error == ENOENT || error == EFBIG;
    if (!bytes) return values;
    // The last argument turns exceptions off: malformed text gives a discarded value, for which
    // is_object() is false. An empty file ends up there too, but is not logged.
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) {
        if (!bytes->empty()) settingsLogger.error("settings file is unreadable; using defaults");
        return values;
    }
    // A value this build cannot read is left out; the others still count.
    for (const auto& [key, element] : json.items()) {
        if (auto v = settings_coding::decode(element)) values.emplace(key, std::move(*v));
    }
    return values;
}

// Runs change on the freshly loaded values with both locks held, then writes the whole map back.
// change must not call this store's own methods, as they would lock mutex_ a second time.
template <class Change>
void JsonSettingsStore::update(Change&& change) {
    std::lock_guard lock(mutex_);
    // Must come before locking, because the lock file sits in the same folder as the settings
    // file.
    if (!makeFolders(file_.parent_path())) {
        settingsLogger.error("cannot create the settings folder");
        return;
    }
    // Serialises writers across processes; without it another process's change could be lost.
    std::optional<LockFile> fileLock;
    try {
        // A separate file is locked because the atomic write renames a new file over file_; a lock
        // on file_ itself would stay with the replaced one. fileLock is declared outside the try
        // block so that it lasts until the write is done.
        fileLock.emplace(file_.string() + ".lock", LockFile::Mode::exclusive);
    } catch (const std::system_error&) {
        settingsLogger.error("cannot lock the settings file; the change is not written");
        return;
    }
    bool readable = true;
    // Loading has to happen under the lock: values read earlier could miss another process's
    // change, and writing them back would undo it.
    auto values = load(&readable);
    if (!readable) {
        settingsLogger.error("settings file cannot be read; the change is not written");
        return;
    }
    change(values);
    auto json = nlohmann::json::object();
    for (const auto& [key, value] : values) json[key] = settings_coding::encode(value);
    auto text = json.dump();
    if (!writeFileAtomically(file_, view(text))) settingsLogger.error("cannot write the settings file");
}

std::optional<SettingsValue> JsonSettingsStore::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto values = load();
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return std::move(it->second);
}

void JsonSettingsStore::set(std::string_view key, SettingsValue value) {
    // Moving out of the captured value is allowed because update calls change at most once.
    update([&](SettingsValue::Dictionary& values) { values.insert_or_assign(std::string(key), std::move(value)); });
}

void JsonSettingsStore::remove(std::string_view key) {
    update([&](SettingsValue::Dictionary& values) {
        if (auto it = values.find(key); it != values.end()) values.erase(it);
    });
}

SettingsValue::Dictionary JsonSettingsStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return load();
}

// Process-wide stores.

namespace UserDefaults {
namespace {

// Guards only the two override pointers; it is released before any path is looked up or folder
// created.
std::mutex storesMutex;
std::shared_ptr<SettingsStore> standardOverride;
std::shared_ptr<SettingsStore> sharedOverride;

}  // namespace

std::shared_ptr<SettingsStore> standard() {
    {
        std::lock_guard lock(storesMutex);
        if (standardOverride) return standardOverride;
    }
    auto config = xdgConfigHome();
    // Callers get a store here rather than null, but its values last only as long as the returned
    // object.
    if (!config) return std::make_shared<InMemorySettingsStore>();
    return std::make_shared<JsonSettingsStore>(*config / "Calvento" / "settings.json");
}

std::shared_ptr<SettingsStore> shared() {
    {
        std::lock_guard lock(storesMutex);
        if (sharedOverride) return sharedOverride;
    }
    auto container = AppGroup::containerURL();
    // Null is a normal result, so callers must check for it, unlike with standard().
    if (!container) return nullptr;
    return std::make_shared<JsonSettingsStore>(*container / "Preferences" /
                                               (std::string(AppGroup::identifier) + ".json"));
}

void setStandardForTesting(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(storesMutex);
    standardOverride = std::move(store);
}

void setSharedForTesting(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(storesMutex);
    sharedOverride = std::move(store);
}

}  // namespace UserDefaults
}  // namespace tessaly
