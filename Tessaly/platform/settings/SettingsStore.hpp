#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/settings/SettingsValue.hpp"

namespace tessaly {

// A user-defaults store: a flat map from key to value. Reads never fail; a missing or
// unreadable value is simply absent. Safe to use from any thread.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    virtual std::optional<SettingsValue> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, SettingsValue value) = 0;
    virtual void remove(std::string_view key) = 0;
    virtual SettingsValue::Dictionary dictionaryRepresentation() const = 0;

    // Typed readers over object(); absent or of another kind gives none (boolValue: false).
    bool boolValue(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
};

// The test double: values live in memory only.
class InMemorySettingsStore final : public SettingsStore {
public:
    std::optional<SettingsValue> object(std::string_view key) const override;
    void set(std::string_view key, SettingsValue value) override;
    void remove(std::string_view key) override;
    SettingsValue::Dictionary dictionaryRepresentation() const override;

private:
    mutable std::mutex mutex_;
    SettingsValue::Dictionary values_;
};

// A store kept in one JSON file. Every read goes to the file, so writes by another
// process (the AutoFill provider shares the app-group suite) are seen at once. Writes
// re-read under an advisory lock, then replace the file atomically (temp file, fsync,
// rename). A corrupt or unreadable file reads as an empty store. A write that cannot take
// the lock, or finds the file unreadable, is dropped (and logged) rather than risk
// replacing another process's change.
class JsonSettingsStore final : public SettingsStore {
public:
    explicit JsonSettingsStore(std::filesystem::path file);

    std::optional<SettingsValue> object(std::string_view key) const override;
    void set(std::string_view key, SettingsValue value) override;
    void remove(std::string_view key) override;
    SettingsValue::Dictionary dictionaryRepresentation() const override;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    SettingsValue::Dictionary load(bool* readable = nullptr) const;
    template <class Change>
    void update(Change&& change);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// The process-wide stores: the application's standard defaults and the app-group suite.
namespace UserDefaults {
// $XDG_CONFIG_HOME/Calvento/settings.json, or the test override.
std::shared_ptr<SettingsStore> standard();
// The suite "group.qx.lume.calvento.shared" inside the app-group container; none when the
// container cannot be created.
std::shared_ptr<SettingsStore> shared();
// Tests replace either store; null restores the file-backed one.
void setStandardForTesting(std::shared_ptr<SettingsStore> store);
void setSharedForTesting(std::shared_ptr<SettingsStore> store);
}  // namespace UserDefaults

}  // namespace tessaly
