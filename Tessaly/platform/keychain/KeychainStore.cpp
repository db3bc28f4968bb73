/*
 * Puts a biometric check in front of a secret backend and provides the process with one shared
 * store. Adding a bound item saves a digest of the current enrolment state among its attributes.
 * Reading it back compares that digest with one made from the state the context was evaluated
 * against, and only a match lets the secret be loaded. The backend merely carries the digest; the
 * check itself is made here.
 */
#include "Tessaly/platform/keychain/KeychainStore.hpp"

#include <mutex>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

// The item records a digest of the enrolment token rather than the token itself.
std::string bindingFor(ByteView domainState) {
    // The prefix is part of what is hashed, so changing it would stop stored bindings from
    // matching and leave their items unreadable.
    Bytes input = toBytes("qx.lume.calvento.biometry:");
    input.insert(input.end(), domainState.begin(), domainState.end());
    auto digest = crypto::sha256<Bytes>(input);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        // The high half goes first, so the byte 0xa7 becomes the characters a and 7.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Every kind of cancellation, and the choice of a fallback, counts as the user backing out. Codes
// not named here become authFailed.
OSStatus statusForFailedCheck(AuthErrorCode code) {
    switch (code) {
        case AuthErrorCode::userCancel:
        case AuthErrorCode::userFallback:
        case AuthErrorCode::systemCancel:
        case AuthErrorCode::appCancel: return KeychainStatus::userCanceled;
        case AuthErrorCode::notInteractive: return KeychainStatus::interactionNotAllowed;
        default: return KeychainStatus::authFailed;
    }
}

// Guards sharedOverride alone; the desktop store in shared() relies on the language's own locking
// of static initialization.
std::mutex sharedMutex;
std::shared_ptr<KeychainStore> sharedOverride;

}  // namespace

KeychainStore::KeychainStore(std::shared_ptr<SecretBackend> backend, std::shared_ptr<AuthenticationBackend> authentication)
    : backend_(std::move(backend)), authentication_(std::move(authentication)) {}

std::shared_ptr<AuthenticationBackend> KeychainStore::authentication() const {
    // Without a backend given at construction, the current one is looked up at each call rather
    // than remembered.
    return authentication_ ? authentication_ : currentAuthenticationBackend();
}

OSStatus KeychainStore::add(const KeychainItemKey& key, ByteView secret, KeychainAccessControl access) {
    KeychainItemAttributes attributes;
    if (access == KeychainAccessControl::biometryCurrentSet) {
        // Without an enrolled biometric identity there is nothing to bind the item to.
        auto checker = authentication();
        if (checker->canEvaluate(AuthPolicy::deviceOwnerAuthenticationWithBiometrics).error) {
            return KeychainStatus::authFailed;
        }
        // The presence of this attribute is what later makes copyData run the gate; plain items
        // leave it empty.
        attributes.biometryBinding = bindingFor(checker->biometryDomainState());
    }
    return backend_->add(key, attributes, secret);
}

OSStatus KeychainStore::passBiometricGate(const std::string& binding, AuthenticationContext& context) {
    // A context that has already passed this policy is not prompted again, but its enrolment state
    // is still compared below.
    if (context.evaluatedPolicy() != AuthPolicy::deviceOwnerAuthenticationWithBiometrics) {
        // Has to come before evaluatePolicy, which may prompt.
        if (context.interactionNotAllowed()) return KeychainStatus::interactionNotAllowed;
        try {
            // A read that prompts on its own still tells the user why.
            std::string reason = context.localizedReason();
            if (reason.empty()) reason = KeychainStore::defaultPromptReason;
            context.evaluatePolicy(AuthPolicy::deviceOwnerAuthenticationWithBiometrics, reason);
        } catch (const AuthenticationError& error) {
            return statusForFailedCheck(error.code());
        }
    }
    // Read after the evaluation, so that a check made just now supplies the state. A context
    // without one fails in the same way as a mismatch.
    auto state = context.evaluatedDomainState();
    // A changed enrolment makes the item unreadable, as a current-set binding promises.
    if (!state || bindingFor(*state) != binding) return KeychainStatus::authFailed;
    return KeychainStatus::success;
}

OSStatus KeychainStore::copyData(const KeychainItemKey& key, AuthenticationContext* context, SecureBytes& out) {
    KeychainItem item;
    // This first lookup leaves the secret out, so that the binding is known and the gate passed
    // before any secret is read.
    if (OSStatus status = backend_->find(key, false, item); status != KeychainStatus::success) return status;
    if (item.attributes.biometryBinding) {
        // Gives a context made here a place to live until the gate returns; it is built only when
        // the caller passed none.
        std::optional<AuthenticationContext> fresh;
        if (!context) context = &fresh.emplace(authentication());
        if (OSStatus status = passBiometricGate(*item.attributes.biometryBinding, *context);
            status != KeychainStatus::success) {
            return status;
        }
    }
    if (OSStatus status = backend_->find(key, true, item); status != KeychainStatus::success) return status;
    // Reached only after both lookups and the gate succeed, so out keeps its old content on any
    // error.
    out = std::move(item.secret);
    return KeychainStatus::success;
}

OSStatus KeychainStore::copyAttributes(const KeychainItemKey& key, const AuthenticationContext* context) {
    KeychainItem item;
    if (OSStatus status = backend_->find(key, false, item); status != KeychainStatus::success) return status;
    bool needsUser = item.attributes.biometryBinding &&
                     (!context || context->evaluatedPolicy() != AuthPolicy::deviceOwnerAuthenticationWithBiometrics);
    // A null context forbids nothing, so a bound item then still gives success: a later read would
    // be free to prompt.
    if (needsUser && context && context->interactionNotAllowed()) return KeychainStatus::interactionNotAllowed;
    return KeychainStatus::success;
}

OSStatus KeychainStore::replace(const KeychainItemKey& key, ByteView secret) { return backend_->replace(key, secret); }

OSStatus KeychainStore::remove(const KeychainItemKey& key) { return backend_->remove(key); }

std::shared_ptr<KeychainStore> KeychainStore::shared() {
    {
        std::lock_guard lock(sharedMutex);
        if (sharedOverride) return sharedOverride;
    }
    // Created on the first call that finds no override, so a process that sets one beforehand
    // never builds the keyring backend.
    static auto desktop = std::make_shared<KeychainStore>(std::make_shared<LibsecretBackend>());
    return desktop;
}

void KeychainStore::setSharedForTesting(std::shared_ptr<KeychainStore> store) {
    std::lock_guard lock(sharedMutex);
    // Passing null removes the override, and shared() returns to the desktop store.
    sharedOverride = std::move(store);
}

}  // namespace tessaly
