/*
 * Builds the draft that results from merging a source entry into a target, along with a list of
 * what the target gained. merge fills the draft from the target first and then adds from the
 * source; the growing map of custom fields is the shared state, which mergeURLs extends before the
 * source's other fields are checked against it by skipsSourceField and named by freeFieldName.
 * Neither entry is changed: edits turns the finished result into an update of the target and a
 * deletion of the source. Two passkeys make merge throw before it opens a sealed value.
 */
#include "Tessaly/editing/EntryMerger.hpp"

#include <algorithm>
#include <unordered_set>

#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly::EntryMerger {
namespace {

constexpr std::string_view urlFieldPrefix = "KP2A_URL_";

// Takes no key, so the answer comes from the plain fields and the sealed private key without
// opening it.
bool hasPasskey(const KPEntry& entry) {
    return PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey).has_value();
}

// True for fields that merge handles in a step of its own (passkey, addresses, one-time code) and
// for a field the draft already holds with the same value. A field with the same name but another
// value is not skipped; it goes on to freeFieldName.
bool skipsSourceField(const std::string& name, const SecureString& value, const KPEntry& source,
                      const SecretFieldMap& working) {
    if (PasskeyCredential::allFieldNames().contains(name)) return true;
    if (name.starts_with(urlFieldPrefix) || name.starts_with("TimeOtp-")) return true;
    if (oneTimeCodeFieldNames().contains(name)) return true;
    const auto& totp = source.totpConfig;
    if (totp && totp->keeOTPSource && name == totp->keeOTPSource->fieldName) return true;
    auto same = working.find(name);
    return same != working.end() && unicode::canonicallyEqual(same->second, value);
}

// Keeps the name when it is free, else adds the source's title, then a number from 2 up. With
// \"PIN\" taken and the title \"Bank\", the tries are \"PIN (Bank)\", \"PIN (Bank 2)\", \"PIN
// (Bank 3)\", so no existing field is overwritten.
std::string freeFieldName(const std::string& name, const std::string& title, const SecretFieldMap& working) {
    if (!working.contains(name)) return name;
    std::string candidate = name + " (" + title + ")";
    for (int k = 2; working.contains(candidate); ++k) {
        candidate = name + " (" + title + " " + std::to_string(k) + ")";
    }
    return candidate;
}

// Step 6: the source's addresses the target does not know yet.
std::int64_t mergeURLs(const KPEntry& source, const KPEntry& target, std::string& url, SecretFieldMap& fields) {
    std::unordered_set<std::string> known{normalizedURL(target.url)};
    for (const auto& extra : target.additionalURLs()) known.insert(normalizedURL(extra));

    // The source's main address goes first, so it is the one that fills an empty main address in
    // the target.
    std::vector<std::string> candidates{source.url};
    for (auto& extra : source.additionalURLs()) candidates.push_back(std::move(extra));

    std::int64_t added = 0;
    for (const auto& address : candidates) {
        // A successful insert also marks the address as known, so one that the source lists twice
        // is added once.
        if (address.empty() || !known.insert(normalizedURL(address)).second) continue;
        if (url.empty()) {
            url = address;
        } else {
            // Searches from 1 for each address and so fills gaps: with numbers 1 and 3 taken, the
            // next address gets 2 and the one after it 4.
            int n = 1;
            while (fields.contains(std::string(urlFieldPrefix) + std::to_string(n))) ++n;
            fields.emplace(std::string(urlFieldPrefix) + std::to_string(n), SecureString(address));
        }
        ++added;
    }
    return added;
}

}  // namespace

Failure::Failure()
    : TypedError(FailureCode::bothHavePasskeys,
                 "Both entries have a passkey, and an entry can hold only one. Remove one of the passkeys first.") {}

const std::set<std::string, std::less<>>& oneTimeCodeFieldNames() {
    static const std::set<std::string, std::less<>> names{"TOTP Seed", "TOTP Settings", "otp"};
    return names;
}

std::vector<EntryEdit> edits(const Result& result, const Uuid& sourceID, const Uuid& targetID, bool sourceInRecycleBin) {
    return {EntryEdit::updateEntry(targetID, result.draft), EntryEdit::deleteEntry(sourceID, !sourceInRecycleBin)};
}

// Serves for comparison; mergeURLs stores the address as it was written. \" Site/Login// \"
// becomes \"site/login\".
std::string normalizedURL(std::string_view url) {
    std::string text = unicode::lowercased(unicode::trimmed(url));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

EntryDraftPayload::TOTPConfiguration draftOneTimeCode(const TOTPConfig& config, const std::optional<SecureString>& otpURL,
                                                      const SymmetricKey& key) {
    return EntryDraftPayload::TOTPConfiguration::opened(config, otpURL, key);
}

Result merge(const KPEntry& source, const KPEntry& target, const SymmetricKey& key) {
    using Kind = Addition::Kind;
    const bool sourceHasPasskey = hasPasskey(source);
    // Comes first so that a merge that cannot succeed fails before any secret is opened.
    if (sourceHasPasskey && hasPasskey(target)) throw Failure();

    Result result;
    auto& draft = result.draft;
    auto& additions = result.additions;

    draft.username = target.username;
    if (draft.username.empty() && !source.username.empty()) {
        draft.username = source.username;
        additions.push_back(Addition::of(Kind::username));
    }

    draft.password = target.password.reveal(key);
    if (draft.password.empty()) {
        auto sourcePassword = source.password.reveal(key);
        // An addition is recorded only when the source really supplies something, so two empty
        // passwords leave no trace in the list.
        if (!sourcePassword.empty()) {
            draft.password = std::move(sourcePassword);
            additions.push_back(Addition::of(Kind::password));
        }
    }

    draft.notes = target.notes;
    const auto sourceNotes = unicode::trimmed(source.notes);
    // Looks for the trimmed source notes inside the target's, so notes appended by an earlier
    // merge are found and not appended again.
    if (!sourceNotes.empty() && target.notes.find(sourceNotes) == std::string::npos) {
        draft.notes = target.notes.empty() ? source.notes : target.notes + "\n\n" + source.notes;
        additions.push_back(Addition::of(Kind::notes));
    }

    draft.customFields = secretFields(target, key);
    for (const auto& name : target.protectedStringKeys) {
        // Names marked as protected without a field behind them are left out of the draft.
        if (target.hasCustomField(name)) draft.protectedCustomFieldKeys.insert(name);
    }

    draft.url = target.url;
    if (auto count = mergeURLs(source, target, draft.url, draft.customFields); count > 0) {
        additions.push_back(Addition::urls(count));
    }

    std::vector<std::string> addedFields;
    source.forEachCustomField(key, [&](const std::string& name, std::string_view value) {
        SecureString secretValue(value);
        // Checks against the draft rather than the target, so addresses and fields added earlier
        // in this merge count as taken too.
        if (skipsSourceField(name, secretValue, source, draft.customFields)) return;
        std::string newName = freeFieldName(name, source.title, draft.customFields);
        draft.customFields[newName] = std::move(secretValue);
        // The protection mark is looked up under the source's name but set under the new one;
        // without this a renamed secret would lose its protection.
        if (source.protectedStringKeys.contains(name)) draft.protectedCustomFieldKeys.insert(newName);
        addedFields.push_back(std::move(newName));
    });
    if (!addedFields.empty()) additions.push_back(Addition::customFields(std::move(addedFields)));

    // The target has no complete passkey here, or merge would have thrown. Whatever passkey fields
    // it does hold are overwritten where the source has them.
    if (source.passkeyPrivateKey && sourceHasPasskey) {
        for (const auto& name : PasskeyCredential::allFieldNames()) {
            auto field = source.customFields.find(name);
            if (field != source.customFields.end()) draft.customFields[name] = SecureString(field->second);
        }
        draft.customFields[std::string(PasskeyCredential::privateKeyField)] = source.passkeyPrivateKey->reveal(key);
        for (const auto& name : PasskeyCredential::protectedFieldNames()) draft.protectedCustomFieldKeys.insert(name);
        additions.push_back(Addition::of(Kind::passkey));
    }

    if (target.totpConfig) {
        draft.totpConfig = draftOneTimeCode(*target.totpConfig, target.otpText(key), key);
    } else if (source.totpConfig) {
        draft.totpConfig = draftOneTimeCode(*source.totpConfig, source.otpText(key), key);
        // The field this names was skipped while copying the source's fields, so the draft must
        // not keep pointing to it.
        draft.totpConfig->keeOTPSource.reset();
        additions.push_back(Addition::of(Kind::verificationCode));
    }

    draft.tags = target.tags;
    std::unordered_set<std::string> targetTags;
    // Folding case makes \"Work\" and \"work\" one tag; the target's spelling stays.
    for (const auto& tag : target.tags) targetTags.insert(unicode::caseFolded(tag));
    std::vector<std::string> newTags;
    for (const auto& tag : source.tags) {
        if (!targetTags.contains(unicode::caseFolded(tag))) newTags.push_back(tag);
    }
    if (!newTags.empty()) {
        // Copies the tags before the next line moves them away.
        draft.tags.insert(draft.tags.end(), newTags.begin(), newTags.end());
        additions.push_back(Addition::tags(std::move(newTags)));
    }

    draft.title = target.title.empty() ? source.title : target.title;
    return result;
}

}  // namespace tessaly::EntryMerger
