/*
 * Answers one-time-code requests from the opened tree's entries that carry a TOTP configuration. A
 * request that names a record is completed at once when that record is found and unexpired; an
 * expired one is first shown alone in a sheet, and one that is not found falls back to the full
 * list. The direct path and a choice made in a sheet both end in completeOneTimeCode, which needs
 * the session key to open the secret.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// One-time-code requests: the code of a named record, else the list of entries with codes.

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"

namespace tessaly {

using namespace credential_provider_detail;

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::codeEntries() const {
    std::vector<KPEntryConstPtr> out;
    for (const auto& entry : parsedEntries_)
        if (entry->totpConfig) out.push_back(entry);
    return out;
}

void CredentialProviderCoordinator::presentOneTimeCodeList() {
    auto entries = codeEntries();
    if (entries.empty()) return cancelRequest(Code::credentialIdentityNotFound);
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> candidates;
    for (auto& entry : entries)
        if (!entry->isExpired(now)) candidates.push_back(std::move(entry));
    auto matches = M::matchingEntries(candidates, serviceIdentifiers_, false, now);
    Weak weak = weak_from_this();
    auto complete = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->completeOneTimeCode(entry);
    };
    if (!matches.empty())
        return presentSheet(std::move(matches), std::move(candidates), {}, "", true, complete, nullptr, nullptr);
    // With no match the sheet lists every unexpired code and starts with the host as its search
    // text. The list is copied first because candidates is moved away in the same call.
    auto listed = candidates;
    presentSheet(std::move(listed), std::move(candidates), {}, hostText(), true, complete, nullptr, nullptr);
}

void CredentialProviderCoordinator::provideOneTimeCodeForIdentity() {
    hasPendingOTCRequest_ = false;
    auto entries = codeEntries();
    if (targetRecordIdentifier_) {
        if (auto named = entryForRecordIdentifier(targetRecordIdentifier_, entries)) {
            // An expired record still counts as found, so its identity is kept, but its code is
            // sent only after the user picks it.
            if (!named->isExpired(environment_.now())) return completeOneTimeCode(*named);
            Weak weak = weak_from_this();
            std::vector<KPEntryConstPtr> only{named};
            return presentSheet(only, only, {}, "", false,
                                [weak](const KPEntry& entry) {
                                    if (auto self = weak.lock()) self->completeOneTimeCode(entry);
                                },
                                nullptr, nullptr);
        }
    }
    // Reached when no record was named or when no entry with a code has that identifier; an entry
    // that lost its TOTP configuration therefore counts as gone.
    removeStaleIdentity(targetRecordIdentifier_);
    hasPendingOTCListRequest_ = true;
    presentOneTimeCodeList();
}

void CredentialProviderCoordinator::completeOneTimeCode(const KPEntry& entry) {
    if (!entry.totpConfig) return cancelRequest(Code::failed);
    if (!sessionKey_) return cancelRequest(Code::failed);
    const Date now = environment_.now();
    auto secret = TOTPGenerator::resolveSecret(*entry.totpConfig, *sessionKey_);
    if (!secret) return cancelRequest(Code::failed);
    AutoFillOneTimeCodeCredential credential{SecureString(generateCode(
        secret->data, entry.totpConfig->algorithm, entry.totpConfig->digits, entry.totpConfig->period, now))};
    // A request gets one answer, so nothing is sent if it was finished already.
    if (didFinishRequest_) return;
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeOneTimeCodeRequest(credential); },
                  false);
}
}  // namespace tessaly
