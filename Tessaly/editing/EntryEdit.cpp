/*
 * Implements the comparisons and conversions of the edit payloads. Text is compared with the
 * textEquality helpers instead of plain string equality, which is why these operators are written
 * out by hand. The conversions go both ways: stored entries and one-time-code settings are opened
 * into clear drafts, and auto-type and three-state values are turned into their model types.
 * Opening needs the key the values were sealed with.
 */
#include "Tessaly/editing/EntryEdit.hpp"

#include <algorithm>

#include "Tessaly/editing/TextEquality.hpp"

namespace tessaly {
namespace {

using textEquality::sameFields;
using textEquality::sameKeySets;
using textEquality::sameOptionalText;
using textEquality::sameText;

// Order and length both count: "a", "b" differs from "b", "a" and from "a" alone.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return sameText(x, y); });
}

bool sameKeeOTPSource(const std::optional<KeeOTPSource>& a, const std::optional<KeeOTPSource>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Past the first check both are present or both absent, so testing one is enough, and two
    // absent sources are equal.
    return !a || (sameText(a->fieldName, b->fieldName) && sameText(a->rawQuery, b->rawQuery));
}

}  // namespace

// Where two names compare equal under the map's canonical order, emplace keeps the first and
// ignores the later one.
SecretFieldMap secretFields(const StringFieldMap& fields) {
    SecretFieldMap result;
    for (const auto& [name, value] : fields) result.emplace(name, SecureString(value));
    return result;
}

// The entry opens its sealed fields one at a time and each value is copied into zeroing storage,
// since the callback only gets a view of it.
SecretFieldMap secretFields(const KPEntry& entry, const SymmetricKey& key) {
    SecretFieldMap result;
    entry.forEachCustomField(key, [&](const std::string& name, std::string_view value) {
        result.emplace(name, SecureString(value));
    });
    return result;
}

std::string_view textForm(InheritableBoolPayload value) {
    switch (value) {
        case InheritableBoolPayload::inherit: return "inherit";
        case InheritableBoolPayload::enabled: return "enabled";
        case InheritableBoolPayload::disabled: return "disabled";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new enumerator isn't handled.
    return "inherit";
}

// Inverse of toInheritableBoolPayload for the three named values: disabled goes over and comes
// back as disabled. Anything else falls back to inherit.
KPInheritableBool toInheritableBool(InheritableBoolPayload value) {
    switch (value) {
        case InheritableBoolPayload::inherit: return KPInheritableBool::inherit;
        case InheritableBoolPayload::enabled: return KPInheritableBool::enabled;
        case InheritableBoolPayload::disabled: return KPInheritableBool::disabled;
    }
    return KPInheritableBool::inherit;
}

InheritableBoolPayload toInheritableBoolPayload(KPInheritableBool value) {
    switch (value) {
        case KPInheritableBool::inherit: return InheritableBoolPayload::inherit;
        case KPInheritableBool::enabled: return InheritableBoolPayload::enabled;
        case KPInheritableBool::disabled: return InheritableBoolPayload::disabled;
    }
    return InheritableBoolPayload::inherit;
}

bool EntryAutoTypePayload::Association::operator==(const Association& other) const {
    return sameText(window, other.window) && sameText(keystrokeSequence, other.keystrokeSequence);
}

// Associations are compared pairwise in order by their own operator, so the same windows in
// another order make the settings different.
bool EntryAutoTypePayload::operator==(const EntryAutoTypePayload& other) const {
    return enabled == other.enabled && dataTransferObfuscation == other.dataTransferObfuscation &&
           sameOptionalText(defaultSequence, other.defaultSequence) && associations == other.associations;
}

KPAutoType EntryAutoTypePayload::toAutoType() const {
    KPAutoType autoType;
    autoType.enabled = enabled;
    autoType.dataTransferObfuscation = dataTransferObfuscation;
    autoType.defaultSequence = defaultSequence;
    for (const auto& association : associations) {
        // Filled by position: the window first, then the keystroke sequence.
        autoType.associations.push_back({association.window, association.keystrokeSequence});
    }
    return autoType;
}

// The secret's text and its decoded bytes are both compared, so two drafts with the same text
// differ if only one carries decoded bytes.
bool EntryDraftPayload::TOTPConfiguration::operator==(const TOTPConfiguration& other) const {
    return sameText(secret, other.secret) && decodedSecret == other.decodedSecret &&
           sameKeeOTPSource(keeOTPSource, other.keeOTPSource) && period == other.period && digits == other.digits &&
           algorithm == other.algorithm && sameOptionalText(otpauthURI, other.otpauthURI);
}

// Opens sealed settings into a clear draft; an error from opening a value passes to the caller.
EntryDraftPayload::TOTPConfiguration EntryDraftPayload::TOTPConfiguration::opened(
    const TOTPConfig& config, const std::optional<SecureString>& otpURL, const SymmetricKey& key) {
    TOTPConfiguration draft;
    draft.secret = config.secret.reveal(key);
    if (config.decodedSecret) draft.decodedSecret = config.decodedSecret->open(key);
    if (config.keeOTPSource) draft.keeOTPSource = config.keeOTPSource->opened(key);
    draft.period = config.period;
    draft.digits = config.digits;
    draft.algorithm = config.algorithm;
    // A KeeOTP source wins over the link, matching the order in which saving picks the value for
    // otpURL.
    if (!config.keeOTPSource && otpURL) draft.otpauthURI = std::string(otpURL->view());
    return draft;
}

// Fills only part of the payload. Saving it as an update still keeps the rest: absent auto-type
// settings leave the entry's own, protection stays on names that are still listed, and a private
// key missing from the fields is kept sealed.
EntryDraftPayload EntryDraftPayload::fromEntry(const KPEntry& entry, const SymmetricKey& key) {
    EntryDraftPayload payload;
    payload.title = entry.title;
    payload.username = entry.username;
    payload.password = entry.password.reveal(key);
    payload.url = entry.url;
    payload.notes = entry.notes;
    payload.customFields = secretFields(entry, key);
    payload.tags = entry.tags;
    if (entry.totpConfig) {
        // The link is left out on purpose. updatedOTPURL then keeps the stored one as long as the
        // secret, period, digits and algorithm still match it.
        payload.totpConfig = TOTPConfiguration::opened(*entry.totpConfig, std::nullopt, key);
    }
    return payload;
}

// Compares all the fields, the modification time included, so payloads that would have the same
// effect can still be unequal.
bool EntryDraftPayload::operator==(const EntryDraftPayload& other) const {
    return sameText(title, other.title) && sameText(username, other.username) && sameText(password, other.password) &&
           sameText(url, other.url) && sameText(notes, other.notes) && sameFields(customFields, other.customFields) &&
           sameKeySets(protectedCustomFieldKeys, other.protectedCustomFieldKeys) && sameTexts(tags, other.tags) &&
           totpConfig == other.totpConfig && autoType == other.autoType &&
           lastModificationTime == other.lastModificationTime;
}

// An absent searching flag is not equal to one set to inherit.
bool GroupDraftPayload::operator==(const GroupDraftPayload& other) const {
    return sameText(name, other.name) && sameTexts(tags, other.tags) && sameText(notes, other.notes) &&
           iconID == other.iconID && searchingEnabled == other.searchingEnabled;
}

bool GroupAutoTypePayload::operator==(const GroupAutoTypePayload& other) const {
    return sameOptionalText(defaultSequence, other.defaultSequence) && enabled == other.enabled;
}

// Written out because of the name, which a defaulted operator would compare as a plain string.
bool EntryEdit::CreateGroup::operator==(const CreateGroup& other) const {
    return parentGroupID == other.parentGroupID && sameText(name, other.name);
}

}  // namespace tessaly
