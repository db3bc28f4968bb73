/*
 * Maps each typed setting to a key in the standard or the shared store and turns whatever is found
 * there into a usable value. Getters pass the store, key and default to a reader: enumerations go
 * by raw text, Booleans by one of two rules, generator options by JSON. The shared suite falls
 * back to the standard store, and that to an empty in-memory one, so callers dereference the
 * pointer unchecked.
 */
#include "Tessaly/model/SettingsService.hpp"

#include <algorithm>

namespace tessaly::SettingsService {
namespace {

// Stores are never null in practice; an empty store stands in so no read can crash.
std::shared_ptr<SettingsStore> orEmpty(std::shared_ptr<SettingsStore> store) {
    return store ? store : std::make_shared<InMemorySettingsStore>();
}

template <class E>
E readEnumeration(const SettingsStore& store, std::string_view key, E defaultValue) {
    auto text = store.string(key);
    if (!text) return defaultValue;
    // Unrecognised text reads as the default too, but stays in the store untouched.
    return fromRawValue<E>(*text).value_or(defaultValue);
}

template <class E>
void writeEnumeration(SettingsStore& store, std::string_view key, E value) {
    store.set(key, std::string(rawValue(value)));
}

}  // namespace

std::shared_ptr<SettingsStore> standardDefaults() { return orEmpty(UserDefaults::standard()); }

std::shared_ptr<SettingsStore> sharedDefaults() {
    auto suite = UserDefaults::shared();
    return suite ? suite : standardDefaults();
}

bool readBoolRuleA(const SettingsStore& store, std::string_view key, bool defaultValue) {
    auto value = store.object(key);
    return value ? value->boolValue() : defaultValue;
}

bool readBoolRuleB(const SettingsStore& store, std::string_view key, bool defaultValue) {
    auto value = store.object(key);
    if (!value) return defaultValue;
    if (auto b = value->boolean()) return *b;
    // The number 2 passes none of these tests and so gives the default.
    if (auto i = value->integer(); i && (*i == 0 || *i == 1)) return *i == 1;
    if (auto r = value->real(); r && (*r == 0 || *r == 1)) return *r == 1;
    return defaultValue;
}

AutoLockTimeout autoLockTimeout() {
    return readEnumeration(*standardDefaults(), Keys::autoLockTimeout, AutoLockTimeout::immediately);
}

void setAutoLockTimeout(AutoLockTimeout value) {
    writeEnumeration(*standardDefaults(), Keys::autoLockTimeout, value);
}

ClipboardTimeout clipboardTimeout() {
    auto shared = sharedDefaults();
    auto text = shared->string(Keys::clipboardTimeout);
    if (!text) {
        text = standardDefaults()->string(Keys::clipboardTimeout);
        if (!text) return ClipboardTimeout::thirtySeconds;
        // The text is copied before it is checked, so an unknown value moves over as well and
        // reads as thirty seconds. When neither store has one, nothing is written.
        shared->set(Keys::clipboardTimeout, *text);
    }
    if (*text == rawValue(ClipboardTimeout::tenSeconds)) return ClipboardTimeout::tenSeconds;
    if (*text == rawValue(ClipboardTimeout::oneMinute)) return ClipboardTimeout::oneMinute;
    return ClipboardTimeout::thirtySeconds;
}

MacLockPolicy macLockPolicy() {
    return readEnumeration(*standardDefaults(), Keys::macLockPolicy, MacLockPolicy::screenLockOrSleep);
}

AppearanceMode appearanceMode() {
    return readEnumeration(*standardDefaults(), Keys::appearanceMode, AppearanceMode::system);
}

void setAppearanceMode(AppearanceMode value) { writeEnumeration(*standardDefaults(), Keys::appearanceMode, value); }

PasswordGenerator::Options passwordGeneratorOptions() {
    auto data = sharedDefaults()->data(Keys::passwordGeneratorOptions);
    if (!data) return {};
    // The view borrows the bytes of data, which must stay alive until parsing is done.
    std::string_view json(reinterpret_cast<const char*>(data->data()), data->size());
    auto options = PasswordGenerator::Options::fromJson(json);
    if (!options) return {};
    // Only the upper end is cut: 10000 becomes 4096, while a negative length passes through and is
    // left to the generator's own clamp.
    options->length = std::min(options->length, maximumGeneratorLength);
    return *options;
}

void setPasswordGeneratorOptions(const PasswordGenerator::Options& options) {
    // Written as bytes, not as a string, because the getter asks the store for data.
    sharedDefaults()->set(Keys::passwordGeneratorOptions, toBytes(options.toJson()));
}

bool requireAuthenticationToCopyPasswords() {
    // Under rule B with a default of true, only a stored false or 0 turns this off; a stray text
    // leaves it on.
    return readBoolRuleB(*standardDefaults(), Keys::requireAuthenticationToCopyPasswords, true);
}
bool autoTypeAlwaysAsk() { return readBoolRuleB(*standardDefaults(), Keys::autoTypeAlwaysAsk, true); }
bool blockScreenCapture() { return readBoolRuleA(*standardDefaults(), Keys::blockScreenCapture, true); }
// Unlike the Booleans around it, this one is read from the shared suite.
bool quickAutoFillEnabled() { return readBoolRuleA(*sharedDefaults(), Keys::quickAutoFillEnabled, true); }
bool showDatabaseUsageStats() { return readBoolRuleA(*standardDefaults(), Keys::showDatabaseUsageStats, true); }
bool blurWhenInactive() { return readBoolRuleA(*standardDefaults(), Keys::blurWhenInactive, true); }
bool lockOnBackground() { return readBoolRuleA(*standardDefaults(), Keys::lockOnBackground, true); }

std::optional<std::string> legacySavedDatabaseFilename() {
    auto text = sharedDefaults()->string(Keys::legacySavedDatabaseFilename);
    // Empty text counts as absent, so a returned name has at least one character.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace tessaly::SettingsService
