/*
 * Turns a passkey request into a signed assertion, using the entries and the session key that an
 * unlock has put in place. The entry point only records what was asked and starts the request.
 * After the unlock, a request for one identity looks up its entry, while a request for a list
 * filters the entries by relying party and allowed credentials. Both routes end in
 * completePasskeyAssertion, which reveals the private key, signs and finishes the request.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// Passkey sign-in: the passkeys of a relying party, the one a request names, and the signed
// assertion.

#include <algorithm>

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

using namespace credential_provider_detail;

// ---- Entry point

void CredentialProviderCoordinator::prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers,
                                                          AutoFillPasskeyRequestParameters parameters) {
    beginRequest();
    serviceIdentifiers_ = std::move(serviceIdentifiers);
    // continueAfterUnlock looks at a pending registration and a single passkey request before it
    // looks at the parameters, so a leftover of either would be answered in place of this request.
    targetRecordIdentifier_.reset();
    pendingPasskeyRequest_.reset();
    // Copied before the next line moves the parameters away.
    pendingTitleRelyingParty_ = parameters.relyingPartyIdentifier;
    pendingPasskeyRequestParameters_ = std::move(parameters);
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = true;
    start();
}

// ---- Lookups

namespace {
// The comparable form of an entry's passkey. passkeyOf returns one only with the ID set, which
// lets passkeyEntries dereference it unchecked.
struct PasskeyMatch {
    std::string relyingParty;
    std::optional<Bytes> credentialID;
};

std::optional<PasskeyMatch> passkeyOf(const KPEntry& entry, bool includeExpired, Date now) {
    if (!includeExpired && entry.isExpired(now)) return std::nullopt;
    auto passkey = PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey);
    if (!passkey) return std::nullopt;
    // IDs are compared as decoded bytes, so one that is not valid base64url can match nothing and
    // its entry is passed over without an error.
    auto id = U::decodeBase64URL(passkey->credentialID);
    if (!id) return std::nullopt;
    return PasskeyMatch{U::normalizedRelyingParty(passkey->relyingParty), std::move(*id)};
}
}  // namespace

KPEntryConstPtr CredentialProviderCoordinator::entryForPasskeyIdentity(const CredentialIdentity& identity,
                                                                       bool includeExpired) const {
    const std::string relyingParty = U::normalizedRelyingParty(identity.serviceIdentifier.identifier);
    const Date now = environment_.now();
    auto matches = [&](const KPEntry& entry) {
        auto passkey = passkeyOf(entry, includeExpired, now);
        return passkey && passkey->relyingParty == relyingParty && passkey->credentialID == identity.credentialID;
    };
    // The named record wins when several entries hold the same passkey, but it has to match as
    // well: if its passkey was replaced since, the search below decides.
    if (auto named = entryForRecordIdentifier(identity.recordIdentifier, parsedEntries_); named && matches(*named))
        return named;
    for (const auto& entry : parsedEntries_)
        if (matches(*entry)) return entry;
    return nullptr;
}

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::passkeyEntries(
    const AutoFillPasskeyRequestParameters& parameters, bool includeExpired) const {
    const std::string relyingParty = U::normalizedRelyingParty(parameters.relyingPartyIdentifier);
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> out;
    for (const auto& entry : parsedEntries_) {
        auto passkey = passkeyOf(*entry, includeExpired, now);
        if (!passkey || passkey->relyingParty != relyingParty) continue;
        const auto& allowed = parameters.allowedCredentials;
        // An empty allowed list admits any passkey of the relying party. With A and B allowed,
        // entries holding A and C yield only the entry of A.
        if (allowed.empty() || std::find(allowed.begin(), allowed.end(), *passkey->credentialID) != allowed.end())
            out.push_back(entry);
    }
    return out;
}

// ---- Sign-in

void CredentialProviderCoordinator::signInWithPasskeyIdentity(const AutoFillCredentialRequest& request) {
    KPEntryConstPtr entry;
    // Expired entries are included so that they can be offered below and do not count as missing.
    // An identity of another kind leaves the entry null and ends as not found.
    if (request.identity.kind == CredentialIdentity::Kind::passkey) entry = entryForPasskeyIdentity(request.identity, true);
    if (!entry) {
        removeStaleIdentity(request.identity.recordIdentifier);
        return cancelRequest(Code::credentialIdentityNotFound);
    }
    Weak weak = weak_from_this();
    // Holds the request by value, because the caller's copy is a local of continueAfterUnlock and
    // ends with that call.
    auto signIn = [weak, request](const KPEntry& chosen) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->completePasskeyAssertion(chosen, request.identity.serviceIdentifier.identifier, request.clientDataHash);
        } catch (const std::exception& error) {
            self->presentUnlockFailure(error.what());
        }
    };
    // A current entry signs at once. An expired one is put alone on a sheet, so signing with it
    // takes a deliberate choice.
    if (!entry->isExpired(environment_.now())) return signIn(*entry);
    std::vector<KPEntryConstPtr> only{entry};
    presentSheet(only, only, {}, "", false, signIn, nullptr, nullptr);
}

void CredentialProviderCoordinator::presentPasskeyList(const AutoFillPasskeyRequestParameters& parameters) {
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> expired;
    for (auto& entry : passkeyEntries(parameters, true))
        if (entry->isExpired(now)) expired.push_back(std::move(entry));
    auto current = passkeyEntries(parameters, false);
    Weak weak = weak_from_this();
    auto signIn = [weak, parameters](const KPEntry& chosen) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->completePasskeyAssertion(chosen, parameters.relyingPartyIdentifier, parameters.clientDataHash);
        } catch (const std::exception& error) {
            self->presentUnlockFailure(error.what());
        }
    };
    // Expired passkeys appear only when no current one exists: of three entries with one expired,
    // two are shown; with all three expired, all three are.
    auto shown = current.empty() ? expired : current;
    presentSheet(shown, shown, {}, "", true, signIn, nullptr, nullptr);
}

void CredentialProviderCoordinator::completePasskeyAssertion(const KPEntry& entry, const std::string& relyingParty,
                                                             const Bytes& clientDataHash) {
    auto passkey = PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey);
    if (!passkey) return cancelRequest(Code::failed);
    auto credentialID = U::decodeBase64URL(passkey->credentialID);
    if (!credentialID) return cancelRequest(Code::failed);
    auto userHandle = U::decodeBase64URL(passkey->userHandle);
    if (!userHandle) return cancelRequest(Code::failed);
    // The private key is held protected under the session key, so without that key nothing can be
    // signed.
    if (!sessionKey_) return cancelRequest(Code::failed);
    SecureString pem = passkey->privateKey.reveal(*sessionKey_);
    auto key = PasskeyCredential::privateKeyFromPEM(pem);
    Bytes authenticatorData = PasskeyCredential::authenticatorData(relyingParty, 0, PasskeyCredential::assertionFlags);
    // WebAuthn signs the authenticator data followed by the client data hash, in this order. The
    // data is copied because the credential must carry the same bytes that were signed.
    Bytes message = authenticatorData;
    message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
    Bytes signature = key.signature(message);
    AutoFillPasskeyAssertionCredential credential{std::move(*userHandle), relyingParty, std::move(signature),
                                                  clientDataHash, std::move(authenticatorData),
                                                  std::move(*credentialID)};
    // A request gets one answer: if it was finished in the meantime, the signature is dropped.
    if (didFinishRequest_) return;
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeAssertionRequest(credential); },
                  false);
}
}  // namespace tessaly
