/*
 * Keeps the generator's options and the password made from them in step. The setters change a copy
 * of the options and pass it to setOptions(), which notifies, stores and regenerates, in that
 * order. Loading, storing, generating and copying go through the functions of the environment, so
 * they can be replaced.
 */
#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"

#include <algorithm>
#include <cmath>

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

PasswordGeneratorModel::Environment PasswordGeneratorModel::Environment::standard(MainQueue* mainQueue) {
    Environment environment;
    environment.load = [] { return SettingsService::passwordGeneratorOptions(); };
    environment.store = [](const Options& options) { SettingsService::setPasswordGeneratorOptions(options); };
    environment.generate = [](const Options& options) { return PasswordGenerator::generate(options); };
    environment.copy = [](std::string_view text) { Clipboard::copy(text); };
    environment.mainQueue = mainQueue;
    return environment;
}

PasswordGeneratorModel::Options PasswordGeneratorModel::clamped(Options options) {
    options.length = std::clamp(options.length, minimumLength, maximumLength);
    return options;
}

std::int64_t PasswordGeneratorModel::lengthFromSlider(double value) {
    // NaN would pass through the clamp, and converting it to an integer is undefined. Finite
    // values are clamped and then rounded: 20.5 gives 21, 100 gives 64.
    if (!std::isfinite(value)) return minimumLength;
    double clampedValue = std::clamp(value, static_cast<double>(minimumLength), static_cast<double>(maximumLength));
    return static_cast<std::int64_t>(std::round(clampedValue));
}

std::shared_ptr<PasswordGeneratorModel> PasswordGeneratorModel::make(Environment environment,
                                                                     std::function<void(const SecureString&)> onUse) {
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<PasswordGeneratorModel>(new PasswordGeneratorModel(std::move(environment), std::move(onUse)));
}

PasswordGeneratorModel::PasswordGeneratorModel(Environment environment, std::function<void(const SecureString&)> onUse)
    : environment_(std::move(environment)), onUse_(std::move(onUse)) {
    // A length corrected here isn't written back; it reaches the store with the next change of the
    // options.
    options_ = clamped(environment_.load());
    generatedPassword_ = environment_.generate(options_);
}

std::string PasswordGeneratorModel::lengthCaption() const { return std::to_string(options_.length) + " characters"; }

void PasswordGeneratorModel::appear() { regenerate(); }

void PasswordGeneratorModel::regenerate() {
    generatedPassword_ = environment_.generate(options_);
    // A new password is always news, even when it happens to equal the last.
    registrar.notify("generatedPassword");
}

void PasswordGeneratorModel::setOptions(const Options& options) {
    // Unchanged options keep the password on show, for instance when a slider moves but rounds to
    // the same length.
    if (options == options_) return;
    options_ = options;
    registrar.notify("options");
    storeOptions();
    regenerate();
}

void PasswordGeneratorModel::storeOptions() {
    if (!environment_.mainQueue) {
        environment_.store(options_);
        return;
    }
    // A filled slot means a store is already queued: it will pick up the newer options, so no
    // second one is posted. Lengths 20, 21 and 22 set in one turn lead to a single write of 22.
    bool posted = pendingStore_->has_value();
    *pendingStore_ = options_;
    if (posted) return;
    // Captures the slot and the store function but not the model, so the last change is written
    // even if the model is gone by then.
    environment_.mainQueue->post([pending = pendingStore_, store = environment_.store] {
        // Empties the slot before storing, so that a later change posts a new store.
        if (auto options = std::exchange(*pending, std::nullopt)) store(*options);
    });
}

void PasswordGeneratorModel::setLength(std::int64_t length) {
    auto options = options_;
    options.length = std::clamp(length, minimumLength, maximumLength);
    setOptions(options);
}

bool PasswordGeneratorModel::isCharacterSetOn(CharacterSet set) const {
    switch (set) {
        case CharacterSet::uppercase: return options_.includeUppercase;
        case CharacterSet::lowercase: return options_.includeLowercase;
        case CharacterSet::digits: return options_.includeDigits;
        case CharacterSet::symbols: return options_.includeSymbols;
    }
    return false;
}

bool PasswordGeneratorModel::setCharacterSet(CharacterSet set, bool on) {
    // The flags add up as 0 or 1. With one set on, a request to switch off is refused whichever
    // set it names.
    int onCount = options_.includeUppercase + options_.includeLowercase + options_.includeDigits +
                  options_.includeSymbols;
    if (!on && onCount <= 1) return false;
    auto options = options_;
    switch (set) {
        case CharacterSet::uppercase: options.includeUppercase = on; break;
        case CharacterSet::lowercase: options.includeLowercase = on; break;
        case CharacterSet::digits: options.includeDigits = on; break;
        case CharacterSet::symbols: options.includeSymbols = on; break;
    }
    setOptions(options);
    return true;
}

void PasswordGeneratorModel::setExcludeAmbiguous(bool on) {
    auto options = options_;
    options.excludeAmbiguous = on;
    setOptions(options);
}

void PasswordGeneratorModel::copy() {
    environment_.copy(generatedPassword_.view());
    ++copyCount_;
    registrar.notify("copyCount");
}

void PasswordGeneratorModel::use() {
    if (onUse_) onUse_(generatedPassword_);
}

}  // namespace tessaly
