#pragma once

// A parsed sequence resolved for one entry: field values in place, line breaks and tabs
// turned into key presses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/autotype/AutoTypeKeyboard.hpp"
#include "Tessaly/autotype/AutoTypeSequence.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

struct AutoTypeStep {
    // Never empty; never holds a line break or a tab. May hold a revealed secret.
    struct Text {
        SecureString text;
        bool operator==(const Text&) const = default;
    };
    using Key = AutoTypeToken::Key;
    using Delay = AutoTypeToken::Delay;
    using SetKeyDelay = AutoTypeToken::SetKeyDelay;

    std::variant<Text, Key, Delay, SetKeyDelay> value;

    static AutoTypeStep text(std::string_view text) { return {Text{SecureString(text)}}; }
    static AutoTypeStep key(AutoTypeKey key, AutoTypeModifiers modifiers = {}) { return {Key{std::move(key), modifiers}}; }
    static AutoTypeStep delay(std::int64_t ms) { return {Delay{ms}}; }
    static AutoTypeStep setKeyDelay(std::int64_t ms) { return {SetKeyDelay{ms}}; }

    template <class T>
    const T* as() const { return std::get_if<T>(&value); }
    bool operator==(const AutoTypeStep&) const = default;
};

struct AutoTypePlan {
    std::vector<AutoTypeStep> steps;

    AutoTypePlan() = default;
    explicit AutoTypePlan(std::vector<AutoTypeStep> steps) : steps(std::move(steps)) {}
    AutoTypePlan(const AutoTypePlan&) = default;
    AutoTypePlan(AutoTypePlan&&) noexcept = default;
    AutoTypePlan& operator=(const AutoTypePlan&) = default;
    AutoTypePlan& operator=(AutoTypePlan&&) noexcept = default;
    // Short texts live inside the string object, beyond the allocator's reach.
    ~AutoTypePlan() { wipe(); }

    // Zeroes every text in place.
    void wipe() noexcept;
    // Whether any step posts a key.
    bool hasKeystrokes() const;

    // Splits text at line breaks (Enter) and tabs (Tab) into steps.
    static void appendText(std::string_view text, std::vector<AutoTypeStep>& steps);

    bool operator==(const AutoTypePlan& other) const { return steps == other.steps; }
};

// The key of the entry's custom field the name denotes: the exact name, else the only
// name equal ignoring case.
std::optional<std::string> customFieldKey(const KPEntry& entry, std::string_view name);

namespace AutoTypeTokens {
// The first custom field named in the tokens that the entry lacks, as written.
std::optional<std::string> firstMissingCustomField(const std::vector<AutoTypeToken>& tokens, const KPEntry& entry);
// Whether typing the tokens would reveal the password or a protected custom field.
bool requiresAuthentication(const std::vector<AutoTypeToken>& tokens, const KPEntry& entry);
}  // namespace AutoTypeTokens

// The first character pressed as a key with modifiers that the layout cannot produce.
std::optional<std::string> firstUnmappedCharacter(const AutoTypeKeyboardLayout& layout, const AutoTypePlan& plan);

class AutoTypeFieldResolver {
public:
    AutoTypeFieldResolver(SymmetricKey sessionKey, std::shared_ptr<const FieldReferenceResolver> references)
        : sessionKey_(std::move(sessionKey)), references_(std::move(references)) {}

    // Throws AutoTypeFailure: missingField for an unknown custom field (before anything is
    // opened), valueUnavailable when the password or a configured one-time-code secret
    // cannot be opened: typing around a missing secret would submit a login without it.
    AutoTypePlan plan(const std::vector<AutoTypeToken>& tokens, const KPEntry& entry, Date now) const;

private:
    SecureString resolved(std::string_view value) const;

    SymmetricKey sessionKey_;
    std::shared_ptr<const FieldReferenceResolver> references_;
};

}  // namespace tessaly
