#pragma once

// The generator sheet's state: the remembered options, the password on show and the copy
// confirmation. Every change of the options stores them and shows a new password.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Tessaly/model/PasswordGenerator.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

class PasswordGeneratorModel : public std::enable_shared_from_this<PasswordGeneratorModel> {
public:
    using Options = PasswordGenerator::Options;

    struct Environment {
        std::function<Options()> load;
        std::function<void(const Options&)> store;
        std::function<SecureString(const Options&)> generate;
        // Puts the text on the clipboard, concealed and cleared after the timeout.
        std::function<void(std::string_view)> copy;
        // Where stores wait for the end of the turn, so a dragged slider writes once per turn;
        // none: each change stores at once.
        MainQueue* mainQueue = nullptr;

        // The settings store, the generator and the clipboard service.
        static Environment standard(MainQueue* mainQueue);
    };

    enum class CharacterSet { uppercase, lowercase, digits, symbols };

    static constexpr std::int64_t minimumLength = 8;
    static constexpr std::int64_t maximumLength = 64;

    // A stored length outside the slider's range is taken to its nearest end: a huge stored
    // value would otherwise stall every opening of the sheet.
    static Options clamped(Options options);
    // The slider's value as a length: halves away from zero, within the range.
    static std::int64_t lengthFromSlider(double value);

    static std::shared_ptr<PasswordGeneratorModel> make(Environment environment,
                                                        std::function<void(const SecureString&)> onUse = {});

    // "options", "generatedPassword", "copyCount".
    ObservationRegistrar registrar;

    const Options& options() const { return options_; }
    const SecureString& generatedPassword() const { return generatedPassword_; }
    int copyCount() const { return copyCount_; }
    bool hasUse() const { return static_cast<bool>(onUse_); }
    // "21 characters".
    std::string lengthCaption() const;

    // The sheet was shown: always a fresh password.
    void appear();
    void regenerate();
    void setLength(std::int64_t length);
    void setSliderValue(double value) { setLength(lengthFromSlider(value)); }
    // False when the change was refused: the last chosen set stays on.
    bool setCharacterSet(CharacterSet set, bool on);
    bool isCharacterSetOn(CharacterSet set) const;
    void setExcludeAmbiguous(bool on);
    void copy();
    // Hands the password on show to the presenter.
    void use();

private:
    PasswordGeneratorModel(Environment environment, std::function<void(const SecureString&)> onUse);
    void setOptions(const Options& options);
    void storeOptions();

    Environment environment_;
    std::function<void(const SecureString&)> onUse_;
    Options options_;
    SecureString generatedPassword_;
    int copyCount_ = 0;
    // The options waiting for the end of the turn, shared with the posted store.
    std::shared_ptr<std::optional<Options>> pendingStore_ = std::make_shared<std::optional<Options>>();
};

}  // namespace tessaly
