/*
 * Answers a password request from the entries of the unlocked database. The entry points record
 * the request and start it; after the unlock, presentPasswordList fills the record the request
 * names or shows a sheet of suitable entries. A chosen entry goes straight to
 * completePasswordRequest, or first through addServiceURL, which saves the address on a worker and
 * returns to the main queue to fill. The coordinator's members are read and written on the main
 * queue side only, and the worker gets copies.
 */
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

// Password requests: the list, the fill of a named record, and "add URL" with its save.

#include <algorithm>
#include <unordered_set>

#include "Tessaly/autofill/CredentialProviderCoordinatorShared.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/platform/URLComponents.hpp"
#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {

using namespace credential_provider_detail;

namespace {

// The normalised host of a URL text for the comparisons of "add URL": trimmed,
// lower-cased, trailing dots and one leading "www." removed.
std::optional<std::string> comparableHost(const std::string& text) {
    auto url = URLComponents::parse(text);
    if (!url || !url->host || url->host->empty()) url = URLComponents::parse("https://" + text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return M::normalizedHost(*url->host);
}

}  // namespace

// ---- Entry points

void CredentialProviderCoordinator::prepareCredentialList(std::vector<CredentialServiceIdentifier> serviceIdentifiers) {
    beginRequest();
    serviceIdentifiers_ = std::move(serviceIdentifiers);
    forgetPendingWork();
    pendingUnlock_ = true;
    start();
}

void CredentialProviderCoordinator::prepareInterfaceToProvideCredential(const CredentialIdentity& identity) {
    beginRequest();
    serviceIdentifiers_ = {identity.serviceIdentifier};
    // The record identifier serves twice: requestDatabase derives the database from it, and
    // presentPasswordList then fills that record without showing a list.
    targetRecordIdentifier_ = identity.recordIdentifier;
    // Passwords come last in continueAfterUnlock, so passkey work left pending would take this
    // request over.
    pendingPasskeyRequest_.reset();
    pendingPasskeyRequestParameters_.reset();
    pendingPasskeyRegistrationRequest_.reset();
    pendingPasskeyRegistrationFailureMessage_.reset();
    pendingNoEnabledDatabasesPresentation_ = false;
    pendingUnlock_ = true;
    start();
}

// ---- The list

std::vector<KPEntryConstPtr> CredentialProviderCoordinator::passwordCandidates() const {
    const Date now = environment_.now();
    std::vector<KPEntryConstPtr> out;
    // The result shares the entries with parsedEntries_ and keeps their order.
    for (const auto& entry : parsedEntries_)
        if (entry->password.hasValue() && !entry->isExpired(now)) out.push_back(entry);
    return out;
}

void CredentialProviderCoordinator::presentPasswordList() {
    auto candidates = passwordCandidates();
    if (targetRecordIdentifier_) {
        // Searched among the candidates and not in parsedEntries_, so a named record that has
        // expired or lost its password counts as not found. Its identity is then removed as stale
        // and the request goes on with the list.
        if (auto named = entryForRecordIdentifier(targetRecordIdentifier_, candidates))
            return completePasswordRequest(*named);
        removeStaleIdentity(targetRecordIdentifier_);
    }
    const Date now = environment_.now();
    // The choice narrows in steps: direct matches, then possible ones, then every candidate. With
    // direct matches the sheet gets no "add URL" callback, since the address is already covered.
    auto direct = M::matchingEntries(candidates, serviceIdentifiers_, true, now);
    Weak weak = weak_from_this();
    auto complete = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->completePasswordRequest(entry);
    };
    if (!direct.empty())
        return presentSheet(std::move(direct), std::move(candidates), {}, "", true, complete, nullptr, nullptr);
    std::vector<KPEntryConstPtr> possible;
    // An entry can turn up in both looser searches, and the first occurrence decides its place. If
    // the first finds A and B and the second B and C, the sheet shows A, B, C.
    std::unordered_set<Uuid> seen;
    for (auto& entry : M::matchingEntries(candidates, serviceIdentifiers_, false, now))
        if (seen.insert(entry->id).second) possible.push_back(std::move(entry));
    for (auto& entry : M::sameSiteEntries(candidates, serviceIdentifiers_, now))
        if (seen.insert(entry->id).second) possible.push_back(std::move(entry));
    auto addURL = [weak](const KPEntry& entry) {
        if (auto self = weak.lock()) self->addServiceURL(entry);
    };
    if (!possible.empty())
        return presentSheet({}, std::move(candidates), std::move(possible), "", true, complete, complete, addURL);
    // A second list of the same pointers, because both arguments are moved from and one vector
    // cannot supply the two.
    auto listed = candidates;
    presentSheet(std::move(listed), std::move(candidates), {}, hostText(), true, complete, complete, addURL);
}

// ---- Completion

void CredentialProviderCoordinator::completePasswordRequest(const KPEntry& entry) {
    if (!sessionKey_) return cancelRequest(Code::failed);
    // The resolver indexes every entry of the tree: made only for a text with a reference.
    std::optional<FieldReferenceResolver> resolver;
    // User name and password share one resolver, so the tree is indexed at most once per fill.
    // Without a loaded tree the resolver is built over no entries.
    auto resolve = [&](std::string_view text) {
        if (!FieldReferenceResolver::holdsReference(text)) return SecureString(text);
        if (!resolver && parsedRootGroup_) resolver.emplace(FieldReferenceResolver::forTree(*parsedRootGroup_, sessionKey_));
        if (!resolver) resolver.emplace(std::vector<KPEntryConstPtr>{}, sessionKey_);
        return resolver->resolve(text);
    };
    // The title stands in for a missing user name: an empty name with the title "Router" fills
    // "Router". The emptiness check comes after resolving, so a reference that yields nothing
    // cancels as well.
    const std::string& rawUser = entry.username.empty() ? entry.title : entry.username;
    SecureString user = resolve(rawUser);
    if (user.empty()) return cancelRequest(Code::failed);
    SecureString password;
    try {
        password = entry.password.reveal(*sessionKey_);
    } catch (const std::exception&) {
        // Filling an empty password would report a failure as success.
        return cancelRequest(Code::failed);
    }
    // Revealed first and resolved second, because the reference text itself sits inside the
    // protected value.
    SecureString resolved = resolve(password);
    AutoFillPasswordCredential credential{std::move(user), std::move(resolved)};
    finishRequest([&](CredentialProviderRequestCompleting& completer) { completer.completeRequest(credential); }, false);
}

// ---- Adding the address

std::optional<EntryDraftPayload> payloadAddingURL(const KPEntry& entry, const std::string& urlText,
                                                  const SymmetricKey& sessionKey) {
    if (auto requested = M::hostFromURLString(urlText)) {
        std::vector<std::string> urls{entry.url};
        for (auto& url : entry.additionalURLs()) urls.push_back(std::move(url));
        for (const auto& url : urls) {
            auto host = comparableHost(url);
            if (host && *host == *requested) return std::nullopt;
        }
    }
    EntryDraftPayload payload = basePayload(entry, sessionKey);
    // Takes the first free number, so no existing field is overwritten: with KP2A_URL_1 and
    // KP2A_URL_3 present, the address goes into KP2A_URL_2.
    for (int index = 1;; ++index) {
        std::string name = "KP2A_URL_" + std::to_string(index);
        if (entry.hasCustomField(name)) continue;
        payload.customFields[name] = SecureString(urlText);
        break;
    }
    return payload;
}

void CredentialProviderCoordinator::addServiceURL(const KPEntry& entry) {
    // A second choice while a save runs would save against the same copy and conflict.
    if (savesRunning_ > 0) return;
    if (!parsedRootGroup_ || !parsedMeta_ || !sessionKey_ || !compositeKey_ || !openTimeSHA512_ ||
        !activeDatabaseReference_)
        return cancelRequest(Code::failed);
    // App identifiers are passed over, as they are no address to store; the first other identifier
    // supplies the text.
    auto service = std::find_if(serviceIdentifiers_.begin(), serviceIdentifiers_.end(), [](const auto& identifier) {
        return identifier.type != CredentialServiceIdentifier::Type::app;
    });
    if (service == serviceIdentifiers_.end()) return cancelRequest(Code::failed);

    // What the worker needs, copied before it starts, so a new request or a database switch can
    // replace the members meanwhile. The tree is shared by pointer and not copied here; the draft
    // is made over its own copy.
    struct Captured {
        KPEntry entry;
        std::string address;
        SymmetricKey sessionKey;
        SymmetricKey compositeKey;
        Bytes openTimeSHA512;
        DatabaseReference reference;
        KPGroupPtr root;
        KPMeta meta;
    };
    auto captured = std::make_shared<Captured>(Captured{entry, service->identifier, *sessionKey_, *compositeKey_,
                                                        *openTimeSHA512_, *activeDatabaseReference_, parsedRootGroup_,
                                                        *parsedMeta_});
    saveStarted();
    Weak weak = weak_from_this();
    // Taken out of environment_ here because the coordinator may be gone while the worker still
    // runs.
    MainQueue* mainQueue = environment_.mainQueue;
    auto saveEnvironment = environment_.saveEnvironment;
    environment_.workers->submit([weak, mainQueue, captured, saveEnvironment] {
        enum class Outcome { failed, unchanged, saved };
        // Starts as failed, so a save that returns without an exception but also without a saved
        // result is reported as a failure.
        auto outcome = Outcome::failed;
        KPGroupPtr savedRoot;
        try {
            auto payload = payloadAddingURL(captured->entry, captured->address, captured->sessionKey);
            if (!payload) {
                outcome = Outcome::unchanged;
            } else {
                DatabaseDraft draft = draftApplying(*captured->root, captured->meta, captured->sessionKey,
                                                    EntryEdit::updateEntry(captured->entry.id, std::move(*payload)));
                auto result = AutoFillSaveCoordinator::save(draft, captured->reference, captured->compositeKey,
                                                            captured->openTimeSHA512, saveEnvironment());
                if (auto* saved = result.ifSaved()) {
                    savedRoot = saved->savedRootGroup;
                    outcome = Outcome::saved;
                }
            }
        } catch (const std::exception& error) {
            outcome = Outcome::failed;
            Logger("AutoFill").error(std::string("Adding the address failed: ") + error.what());
        }
        mainQueue->post([weak, captured, outcome, savedRoot] {
            auto self = weak.lock();
            if (!self) return;
            // Comes before the switch because its branches return; left out on one of them, the
            // guard on savesRunning_ could block later additions.
            self->saveEnded();
            switch (outcome) {
            case Outcome::failed:
                return self->cancelRequest(Code::failed);
            case Outcome::unchanged:
                return self->completePasswordRequest(captured->entry);
            case Outcome::saved:
                break;
            }
            // The saved tree has to be in place before the fill, since completePasswordRequest
            // resolves references against parsedRootGroup_. The captured entry is used only if its
            // ID is not among the new eligible entries.
            self->parsedRootGroup_ = savedRoot;
            self->parsedEntries_ = eligibleEntries(savedRoot);
            for (const auto& fresh : self->parsedEntries_)
                if (fresh->id == captured->entry.id) return self->completePasswordRequest(*fresh);
            self->completePasswordRequest(captured->entry);
        });
    });
}
}  // namespace tessaly
