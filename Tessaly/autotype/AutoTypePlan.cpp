/*
 * Turns parsed tokens and one entry into the ordered steps to be typed.
 * AutoTypeFieldResolver::plan first checks that the named custom fields exist, then walks the
 * tokens, looks up or opens each field value and hands it to appendText, which splits it into text
 * and key steps. Custom field names go through customFieldKey in the checks and in the lookup, so
 * they agree on which field is meant. Secrets are zeroed in their temporary buffers once copied
 * into a step, and the plan zeroes its own texts when destroyed.
 */
#include "Tessaly/autotype/AutoTypePlan.hpp"

#include "Tessaly/autotype/AutoTypeFailure.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

// Covers line feed to carriage return, next line, and the Unicode line and paragraph separators.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

// Overwrites the bytes but keeps the steps and text lengths, so a wiped plan is not an empty one.
// The destructor runs it as well.
void AutoTypePlan::wipe() noexcept {
    for (auto& step : steps) {
        if (auto* text = std::get_if<AutoTypeStep::Text>(&step.value)) {
            secureZero(text->text.data(), text->text.size());
        }
    }
}

// Delays alone do not count: a plan with only a pause gives false.
bool AutoTypePlan::hasKeystrokes() const {
    for (const auto& step : steps) {
        if (step.as<AutoTypeStep::Text>() || step.as<AutoTypeStep::Key>()) return true;
    }
    return false;
}

// Gathers plain characters in pending and empties it at each break: "ab\tc" becomes text "ab",
// Tab, text "c". Two line breaks in a row give two Enter presses with no empty text between them.
// New steps go after those already in the vector.
void AutoTypePlan::appendText(std::string_view text, std::vector<AutoTypeStep>& steps) {
    SecureString pending;
    auto breakWith = [&](AutoTypeKey::Kind key) {
        if (!pending.empty()) {
            steps.push_back(AutoTypeStep{AutoTypeStep::Text{pending}});
            // The step holds its own copy. Clearing alone would leave the old characters in the
            // buffer.
            secureZero(pending.data(), pending.size());
            pending.clear();
        }
        steps.push_back(AutoTypeStep::key(AutoTypeKey::named(key)));
    };
    std::size_t start = 0;
    for (std::size_t end : unicode::graphemeEnds(text, text.size())) {
        // Skips a boundary that does not advance or lies past the end, which would make the substr
        // length wrong.
        if (end <= start || end > text.size()) continue;
        std::string_view character = text.substr(start, end - start);
        start = end;
        // Testing the first scalar is enough, since a carriage return with its line feed is one
        // grapheme and so gives one Enter, not two.
        if (isLineBreak(unicode::scalarAt(character, 0).first)) {
            breakWith(AutoTypeKey::Kind::enter);
        } else if (character == "\t") {
            breakWith(AutoTypeKey::Kind::tab);
        } else {
            pending.append(character);
        }
    }
    if (start < text.size()) pending.append(text.substr(start));
    if (!pending.empty()) steps.push_back(AutoTypeStep{AutoTypeStep::Text{pending}});
    secureZero(pending.data(), pending.size());
}

// An exact name wins, in the plain fields first and then in the sealed ones. Otherwise both sets
// are compared by folded case, and more than one hit gives nothing: with "Pin" and "PIN" stored,
// "PIN" is found but "pin" is not. The result is the stored spelling, ready for lookups by key.
std::optional<std::string> customFieldKey(const KPEntry& entry, std::string_view name) {
    if (auto it = entry.customFields.find(name); it != entry.customFields.end()) return it->first;
    if (entry.sealedCustomFields) {
        if (auto it = entry.sealedCustomFields->find(name); it != entry.sealedCustomFields->end()) return it->first;
    }
    std::string folded = unicode::caseFolded(name);
    std::optional<std::string> found;
    bool ambiguous = false;
    const auto consider = [&](const std::string& key) {
        if (unicode::caseFolded(key) != folded) return;
        if (found) ambiguous = true;
        found = key;
    };
    for (const auto& field : entry.customFields) consider(field.first);
    if (entry.sealedCustomFields) {
        for (const auto& field : *entry.sealedCustomFields) consider(field.first);
    }
    if (ambiguous) return std::nullopt;
    return found;
}

std::optional<std::string> AutoTypeTokens::firstMissingCustomField(const std::vector<AutoTypeToken>& tokens,
                                                                   const KPEntry& entry) {
    for (const auto& token : tokens) {
        const auto* field = token.as<AutoTypeToken::Field>();
        if (!field || field->field.kind != AutoTypeField::Kind::custom) continue;
        // A name that is ambiguous by case also counts as missing here.
        if (!customFieldKey(entry, field->field.customName)) return field->field.customName;
    }
    return std::nullopt;
}

bool AutoTypeTokens::requiresAuthentication(const std::vector<AutoTypeToken>& tokens, const KPEntry& entry) {
    for (const auto& token : tokens) {
        const auto* field = token.as<AutoTypeToken::Field>();
        if (!field) continue;
        if (field->field.kind == AutoTypeField::Kind::password) return true;
        if (field->field.kind == AutoTypeField::Kind::custom) {
            auto key = customFieldKey(entry, field->field.customName);
            // Tested with the stored key, not the name as written, so a field protected as "PIN"
            // is recognised when the sequence says "pin".
            if (key && entry.protectedStringKeys.contains(*key)) return true;
        }
    }
    return false;
}

std::optional<std::string> firstUnmappedCharacter(const AutoTypeKeyboardLayout& layout, const AutoTypePlan& plan) {
    for (const auto& step : plan.steps) {
        const auto* key = step.as<AutoTypeStep::Key>();
        // Text steps and named keys such as Tab are passed over; only character keys are looked up
        // in the layout.
        if (!key || key->key.kind != AutoTypeKey::Kind::character) continue;
        if (!layout.find(key->key.character)) return key->key.character;
    }
    return std::nullopt;
}

SecureString AutoTypeFieldResolver::resolved(std::string_view value) const {
    // Without a resolver the value is used as it stands, references included.
    if (!references_) return SecureString(value);
    return references_->resolve(value);
}

AutoTypePlan AutoTypeFieldResolver::plan(const std::vector<AutoTypeToken>& tokens, const KPEntry& entry,
                                         Date now) const {
    // Comes before any secret is opened, so a bad name costs no decryption.
    if (auto missing = AutoTypeTokens::firstMissingCustomField(tokens, entry)) {
        throw AutoTypeFailure::missingField(*missing);
    }
    // If a later token throws, this plan is destroyed and its destructor zeroes the texts gathered
    // so far.
    AutoTypePlan plan;
    auto& steps = plan.steps;
    for (const auto& token : tokens) {
        if (const auto* text = token.as<AutoTypeToken::Text>()) {
            AutoTypePlan::appendText(text->text, steps);
        } else if (const auto* field = token.as<AutoTypeToken::Field>()) {
            SecureString value;
            switch (field->field.kind) {
                case AutoTypeField::Kind::username: value = resolved(entry.username); break;
                case AutoTypeField::Kind::title: value = resolved(entry.title); break;
                case AutoTypeField::Kind::url: value = resolved(entry.url); break;
                case AutoTypeField::Kind::notes: value = resolved(entry.notes); break;
                case AutoTypeField::Kind::password: {
                    SecureString revealed;
                    try {
                        revealed = entry.password.reveal(sessionKey_);
                    } catch (...) {
                        // Any failure to open the password becomes the one error type that callers
                        // are told to expect.
                        throw AutoTypeFailure::valueUnavailable();
                    }
                    value = resolved(revealed);
                    break;
                }
                case AutoTypeField::Kind::totp: {
                    // No configured code leaves value empty, so the token adds no step and the
                    // rest of the sequence goes on.
                    if (!entry.totpConfig) break;
                    const TOTPConfig& config = *entry.totpConfig;
                    auto secret = TOTPGenerator::resolveSecret(config, sessionKey_);
                    if (!secret) throw AutoTypeFailure::valueUnavailable();
                    std::string code =
                        generateCode(secret->key.bytes(), config.algorithm, config.digits, config.period, now);
                    value = SecureString(code);
                    // The code was built in an ordinary string, so that copy has to be cleared by
                    // hand.
                    wipe(code);
                    break;
                }
                case AutoTypeField::Kind::custom: {
                    auto key = customFieldKey(entry, field->field.customName);
                    if (auto text = key ? entry.customFieldValue(*key, sessionKey_) : std::nullopt)
                        value = resolved(text->view());
                    break;
                }
            }
            // Values are split like literal text, so a line break in the notes presses Enter.
            // Braces or plus signs in a value have no special meaning, as parsing is already over.
            AutoTypePlan::appendText(value, steps);
            secureZero(value.data(), value.size());
        } else if (const auto* key = token.as<AutoTypeToken::Key>()) {
            steps.push_back(AutoTypeStep{*key});
        } else if (const auto* delay = token.as<AutoTypeToken::Delay>()) {
            steps.push_back(AutoTypeStep{*delay});
        } else if (const auto* keyDelay = token.as<AutoTypeToken::SetKeyDelay>()) {
            steps.push_back(AutoTypeStep{*keyDelay});
        }
    }
    return plan;
}

}  // namespace tessaly
