/*
 * Turns the entries of a database into password, passkey and one-time-code identities and keeps
 * the AutoFill store in step with them. The builders derive identities from one entry; the jobs
 * read the store, decide and change it inside exclusively(). The refresh and schedule functions
 * put such a job on the mutation queue and return before the store has changed. Ownership is
 * decided by record identifier: with incremental updates, a refresh or removal for one database
 * leaves the identities recorded for another in place. Without them the store is replaced or
 * cleared whole.
 */
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/URLComponents.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"

namespace tessaly::CredentialIdentityUpdater {
namespace {

namespace M = ServiceIdentifierMatcher;
using Kind = CredentialIdentity::Kind;
using Entries = std::vector<KPEntryConstPtr>;

// Null selects the shared queue. Atomic because the thread that sets it need not be one that
// enqueues.
std::atomic<CredentialIdentityStoreMutationQueue*> testQueue{nullptr};

const Logger& identityLog() { return credentialIdentityLog(); }

std::string lower(std::string_view text) { return unicode::lowercased(text); }

std::string counted(long value) { return std::to_string(value); }

// An identity without a record identifier, or with an unrecognized one, is not stale, since
// nothing ties it to this database. A legacy identifier names an entry but no database, so the
// caller decides through includeLegacy whether it counts.
bool isStale(const CredentialIdentity& identity, const Uuid& databaseID, bool includeLegacy) {
    const auto& text = readableRecordIdentifier(identity);
    if (!text) return false;
    auto parsed = CredentialRecordIdentifier::parse(*text);
    if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed)) return current->databaseID == databaseID;
    return includeLegacy && std::holds_alternative<CredentialRecordIdentifier::Legacy>(parsed);
}

// The host of a URL text read as it stands or, failing that, with "https://" in front.
std::optional<std::string> rawHostOf(std::string_view text) {
    if (auto host = URLComponents::parseHost(text)) return host;
    return URLComponents::parseHost("https://" + std::string(text));
}

// The job runs later on the queue's thread, so what it needs must be captured by value. The store
// is created when the job starts, not when it is enqueued, and a factory that returns null drops
// the job.
void runJob(const std::function<void(CredentialIdentityStoreProviding&)>& job) {
    queue().enqueue([job] {
        auto store = storeFactory()();
        if (!store) return;
        try {
            // Catches what the jobs do not handle themselves, such as a failing lock or a throw
            // from existingIdentities() in removeWhere().
            store->exclusively([&] { job(*store); });
        } catch (const std::exception& error) {
            identityLog().error(std::string("Failed to refresh credential identities: ") + error.what());
        }
    });
}

}  // namespace

// Returned by reference so that a caller can assign another factory. With the default, each job
// gets a new store object; what lasts between jobs is the file.
StoreFactory& storeFactory() {
    static StoreFactory factory = [] { return std::make_shared<SystemCredentialIdentityStore>(); };
    return factory;
}

CredentialIdentityStoreMutationQueue& queue() {
    // Loaded once, so the pointer tested is the one dereferenced even if it is replaced meanwhile.
    if (auto* replaced = testQueue.load()) return *replaced;
    return CredentialIdentityStoreMutationQueue::shared();
}

// Null brings the shared queue back. The replacement is not owned and must outlive its use here.
void setQueueForTesting(CredentialIdentityStoreMutationQueue* replacement) { testQueue.store(replacement); }

// ---- Host rules and decoding

namespace {
std::optional<std::string> registrableDomainOfLowered(std::string lowered) {
    while (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
    // A host with a colon, such as an IPv6 address, has no registrable domain.
    if (lowered.find(':') != std::string::npos) return std::nullopt;
    std::size_t labels = 0;
    bool allNumeric = true;
    std::size_t start = 0;
    while (start <= lowered.size()) {
        auto dot = lowered.find('.', start);
        auto label = std::string_view(lowered).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Empty labels from doubled dots are not counted: "a..b" has two labels.
        if (!label.empty()) {
            ++labels;
            if (!std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; }))
                allNumeric = false;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (labels < 2 || allNumeric) return std::nullopt;
    return M::registrableDomain(lowered);
}
}  // namespace

std::optional<std::string> registrableDomain(std::string_view host) {
    // The public-suffix lookup costs thousands of instructions, and a database names the same
    // sites again and again: a refresh of 100,000 entries asks for far fewer hosts. Per
    // thread, so that nothing is shared; the identity queue's thread ends with its drain.
    struct TextHash {
        using is_transparent = void;
        // Together with std::equal_to<>, is_transparent lets find() take a string_view without
        // building a string for each lookup.
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    thread_local std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> known;
    // A plain host is lowered into a buffer of the thread, not a new string each time.
    thread_local std::string lowered;
    // The cast matters where char is signed: bytes of non-ASCII text would be negative there and
    // pass the test. Such hosts need the full Unicode lowering below.
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        lowered.assign(host);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else {
        lowered = lower(host);
    }
    // Hosts without a registrable domain are remembered too, as an empty optional, so a repeated
    // "localhost" also skips the work.
    if (auto found = known.find(std::string_view(lowered)); found != known.end()) return found->second;
    auto domain = registrableDomainOfLowered(lowered);
    // Bounds the memory of a long-lived thread by dropping the whole table at 65,536 hosts; the
    // next lookups fill it again.
    if (known.size() >= 65536) known.clear();
    // The key is a copy, since the buffer is reused by the next call. It keeps trailing dots, so
    // "example.com." and "example.com" are separate keys with the same answer.
    known.emplace(lowered, domain);
    return domain;
}

// Gives the host a one-time code is offered for, or none unless the URL is http or https and its
// host has a registrable domain.
std::optional<std::string> oneTimeCodeServiceHost(std::string_view urlText) {
    std::string trimmed(unicode::trimmed(urlText));
    if (trimmed.empty()) return std::nullopt;
    auto url = URLComponents::parse(trimmed);
    if (!url || !url->host) url = URLComponents::parse("https://" + trimmed);
    if (!url) return std::nullopt;
    if (!url->scheme) return std::nullopt;
    std::string scheme = lower(*url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url->host) return std::nullopt;
    std::string host = *url->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    // The registrable domain serves only as a test. The host itself is passed on, so
    // login.example.com is not widened to example.com as it is for passwords.
    if (!registrableDomain(host)) return std::nullopt;
    return M::hostFromURLString(host);
}

std::string normalizedRelyingParty(std::string_view text) {
    std::string trimmed(unicode::trimmed(text));
    if (trimmed.empty()) return {};
    std::string host = M::hostFromURLString(trimmed).value_or(trimmed);
    host = lower(host);
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

// Maps the URL alphabet to the standard one and restores the padding: "-_8" becomes "+/8=", which
// decodes to the bytes FB FF. Text already in the standard alphabet passes through unchanged.
std::optional<Bytes> decodeBase64URL(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

// The inverse of decodeBase64URL(): FB FF encodes to "+/8=" and leaves as "-_8", without padding.
std::string encodeBase64URL(ByteView bytes) {
    std::string text = base64Encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+') out.push_back('-');
        else if (c == '/') out.push_back('_');
        else if (c != '=') out.push_back(c);
    }
    return out;
}

// ---- Builders

std::vector<CredentialIdentity> passwordIdentities(const KPEntry& entry, const Uuid& databaseID) {
    // The title stands in for a missing user name; oneTimeCodeIdentities() prefers them the other
    // way round.
    const std::string& user = entry.username.empty() ? entry.title : entry.username;
    if (user.empty() || !entry.password.hasValue()) return {};
    // Sorted without repeats; mostly one, so a vector rather than a tree of nodes.
    std::vector<std::string> domains;
    for (const auto& text : M::webURLs(entry)) {
        if (text.empty()) continue;
        auto host = rawHostOf(text);
        if (!host) continue;
        if (auto domain = registrableDomain(*host)) {
            // lower_bound finds both the duplicate and the place to insert. The sorted order also
            // makes the result independent of the order of the entry's URLs, which lets
            // replaceJob() recognize an unchanged list.
            auto at = std::lower_bound(domains.begin(), domains.end(), *domain);
            if (at == domains.end() || *at != *domain) domains.insert(at, std::move(*domain));
        }
    }
    std::vector<CredentialIdentity> identities;
    // All identities of an entry, of whichever kind, carry this same identifier, so removeRecord()
    // takes them together.
    const std::string record = CredentialRecordIdentifier{databaseID, entry.id}.stringValue();
    for (const auto& domain : domains) {
        CredentialIdentity identity;
        identity.kind = Kind::password;
        identity.serviceIdentifier = {domain, CredentialServiceIdentifier::Type::domain};
        identity.user = user;
        identity.recordIdentifier = record;
        identities.push_back(std::move(identity));
    }
    return identities;
}

// All or nothing: an undecodable credential ID or user handle, or a blank relying party, gives no
// identity rather than a partial one.
std::optional<CredentialIdentity> passkeyIdentity(const KPEntry& entry, const Uuid& databaseID) {
    auto passkey = PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey);
    if (!passkey) return std::nullopt;
    auto credentialID = decodeBase64URL(passkey->credentialID);
    if (!credentialID) return std::nullopt;
    auto userHandle = decodeBase64URL(passkey->userHandle);
    if (!userHandle) return std::nullopt;
    std::string relyingParty = lower(unicode::trimmed(passkey->relyingParty));
    if (relyingParty.empty()) return std::nullopt;
    CredentialIdentity identity;
    identity.kind = Kind::passkey;
    identity.serviceIdentifier = {std::move(relyingParty), CredentialServiceIdentifier::Type::domain};
    identity.user = passkey->username;
    identity.credentialID = std::move(*credentialID);
    identity.userHandle = std::move(*userHandle);
    identity.recordIdentifier = CredentialRecordIdentifier{databaseID, entry.id}.stringValue();
    return identity;
}

// Hosts keep the order of the entry's URLs and are compared in full, so two subdomains of one site
// give two identities.
std::vector<CredentialIdentity> oneTimeCodeIdentities(const KPEntry& entry, const Uuid& databaseID) {
    if (!entry.totpConfig) return {};
    std::vector<std::string> hosts;
    for (const auto& text : M::webURLs(entry)) {
        auto host = oneTimeCodeServiceHost(text);
        if (host && std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) hosts.push_back(std::move(*host));
    }
    const std::string& label = entry.title.empty() ? entry.username : entry.title;
    if (label.empty()) return {};
    std::vector<CredentialIdentity> identities;
    const std::string record = CredentialRecordIdentifier{databaseID, entry.id}.stringValue();
    for (auto& host : hosts) {
        CredentialIdentity identity;
        identity.kind = Kind::oneTimeCode;
        identity.serviceIdentifier = {std::move(host), CredentialServiceIdentifier::Type::domain};
        identity.user = label;
        identity.recordIdentifier = record;
        identities.push_back(std::move(identity));
    }
    return identities;
}

// ---- Jobs

namespace {

// Must run inside exclusively(), since the decision rests on the list read from the store. Entries
// must not be null and are not checked for expiry here; the callers filter them.
void replaceJob(const Entries& entries, const Uuid& databaseID, CredentialIdentityStoreProviding& store) {
    auto state = store.state();
    if (!state.isEnabled) {
        identityLog().info("Identity store is not enabled; skipping populate");
        return;
    }
    std::vector<CredentialIdentity> passwords, passkeys, codes;
    for (const auto& entry : entries) {
        auto p = passwordIdentities(*entry, databaseID);
        std::move(p.begin(), p.end(), std::back_inserter(passwords));
        if (auto k = passkeyIdentity(*entry, databaseID)) passkeys.push_back(std::move(*k));
        auto o = oneTimeCodeIdentities(*entry, databaseID);
        std::move(o.begin(), o.end(), std::back_inserter(codes));
    }
    const std::string sizes = counted(static_cast<long>(passwords.size())) + " password + " +
                              counted(static_cast<long>(passkeys.size())) + " passkey + " +
                              counted(static_cast<long>(codes.size())) + " OTC identities";
    // Passwords, then passkeys, then codes, each in entry order. The comparison with the existing
    // list below depends on order, so changing this one makes an unchanged database look changed.
    std::vector<CredentialIdentity> identities;
    identities.reserve(passwords.size() + passkeys.size() + codes.size());
    std::move(passwords.begin(), passwords.end(), std::back_inserter(identities));
    std::move(passkeys.begin(), passkeys.end(), std::back_inserter(identities));
    std::move(codes.begin(), codes.end(), std::back_inserter(identities));

    auto replaceWhole = [&] {
        if (identities.empty()) store.removeAll();
        else store.replace(identities);
    };
    try {
        // Such a store cannot drop single identities, so its whole content is replaced, including
        // what other databases registered.
        if (!state.supportsIncrementalUpdates) {
            replaceWhole();
            identityLog().info("Replaced identity store with " + sizes + " for one database (store has no incremental updates)");
            return;
        }
        auto existing = store.existingIdentities();
        bool unreadable = false;
        bool otherDatabase = false;
        // An identifier of this database as written needs no parse: it names no other one.
        const std::string ownPrefix = "v2:" + databaseID.string() + ":";
        for (const auto& identity : existing) {
            const auto& text = readableRecordIdentifier(identity);
            if (!text) {
                unreadable = true;
                continue;
            }
            // Only identifiers without this prefix are parsed. Legacy and unrecognized ones set
            // neither flag, so alone they do not prevent a whole replacement.
            if (text->starts_with(ownPrefix)) continue;
            auto parsed = CredentialRecordIdentifier::parse(*text);
            if (auto* current = std::get_if<CredentialRecordIdentifier>(&parsed); current && current->databaseID != databaseID)
                otherDatabase = true;
        }
        // Nothing here is known to belong elsewhere, so the list can be replaced in one write: 300
        // own identities and 2 legacy ones take this path, while one from another database leads
        // to the targeted update below. An empty store is written even when there is nothing to
        // register.
        if (existing.empty() || (!unreadable && !otherDatabase)) {
            // A refresh after a change that touched no identity finds the file as it would
            // write it: 100,000 identities are about 19 MB to encode and write again.
            if (existing.empty() || existing != identities) replaceWhole();
            identityLog().info("Populated identity store with " + sizes);
            return;
        }
        if (unreadable) identityLog().error("Credential identity refresh preserved system identities without readable record identifiers");
        // Legacy identities count as this database's, so a refresh replaces them with ones that
        // name it.
        std::vector<CredentialIdentity> stale;
        for (const auto& identity : existing)
            if (isStale(identity, databaseID, true)) stale.push_back(identity);
        // Removal comes first: an old identity and its new form can stand for the same
        // registration, and removing afterwards could take the new one away.
        if (!stale.empty()) store.remove(stale);
        if (!identities.empty()) store.save(identities);
        identityLog().info("Refreshed one database's identities: removed " + counted(static_cast<long>(stale.size())) +
                   " stale, saved " + sizes);
    } catch (const std::exception& error) {
        // A failed change is logged and ends here, so the caller of replaceDatabaseIdentities()
        // does not learn of it. A failure to take the store does reach that caller.
        identityLog().error(std::string("Failed to refresh credential identities: ") + error.what());
    }
}

}  // namespace

// Runs at once on the calling thread instead of the queue, and registers expired entries too if
// they are passed in.
void replaceDatabaseIdentities(const std::vector<KPEntry>& entries, const Uuid& databaseID,
                               CredentialIdentityStoreProviding& store) {
    Entries shared;
    shared.reserve(entries.size());
    for (const auto& entry : entries) shared.push_back(std::make_shared<const KPEntry>(entry));
    store.exclusively([&] { replaceJob(shared, databaseID, store); });
}

namespace {
// The shared pointers in the closure keep the entries alive until the job has run, even if the
// session drops its tree first.
void enqueueRefresh(Entries kept, const Uuid& databaseID) {
    runJob([kept = std::move(kept), databaseID](CredentialIdentityStoreProviding& store) {
        replaceJob(kept, databaseID, store);
    });
}
}  // namespace

// Null pointers are dropped along with expired entries, because replaceJob() dereferences each
// one.
void refreshDatabase(const std::vector<KPEntryConstPtr>& entries, const Uuid& databaseID, Date now) {
    Entries kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries)
        if (entry && !entry->isExpired(now)) kept.push_back(entry);
    enqueueRefresh(std::move(kept), databaseID);
}

// Copies the entries that remain, since the caller's vector may be gone when the job runs.
void refreshDatabase(const std::vector<KPEntry>& entries, const Uuid& databaseID, Date now) {
    Entries kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries)
        if (!entry.isExpired(now)) kept.push_back(std::make_shared<const KPEntry>(entry));
    enqueueRefresh(std::move(kept), databaseID);
}

// Identities of other databases go as well, and come back only when those are refreshed. It
// neither checks isEnabled nor takes the store; removeWhere() has done both before calling it.
void clearInPlaceOfTargetedRemoval(CredentialIdentityStoreProviding& store) {
    try {
        store.removeAll();
        identityLog().info("Cleared the identity store in place of a targeted removal (store has no incremental updates)");
    } catch (const std::exception& error) {
        identityLog().error(std::string("Failed to clear credential identities: ") + error.what());
    }
}

namespace {
void removeWhere(CredentialIdentityStoreProviding& store, std::string_view skipMessage,
                 const std::function<bool(const CredentialIdentity&)>& isTarget, std::string_view doneMessage) {
    // Scheduled removals arrive already inside the exclusively() of runJob(), so a store must
    // allow this nested call on the same thread.
    store.exclusively([&] {
        auto state = store.state();
        if (!state.isEnabled) {
            identityLog().info(skipMessage);
            return;
        }
        if (!state.supportsIncrementalUpdates) return clearInPlaceOfTargetedRemoval(store);
        std::vector<CredentialIdentity> targets;
        for (const auto& identity : store.existingIdentities())
            if (isTarget(identity)) targets.push_back(identity);
        // Without a match the store is not written and nothing is logged.
        if (targets.empty()) return;
        try {
            store.remove(targets);
            identityLog().info("Removed " + counted(static_cast<long>(targets.size())) + std::string(doneMessage));
        } catch (const std::exception& error) {
            identityLog().error(std::string("Failed to remove credential identities: ") + error.what());
        }
    });
}
}  // namespace

// With includeLegacy, identities that name only an entry are removed as well, whichever database
// they came from.
void removeDatabase(const Uuid& databaseID, bool includeLegacy, CredentialIdentityStoreProviding& store) {
    removeWhere(store, "Identity store is not enabled; skipping targeted removal",
                [&](const CredentialIdentity& identity) { return isStale(identity, databaseID, includeLegacy); },
                " credential identities for one database");
}

// Compares the whole text without parsing it, so a legacy or unrecognized identifier can be
// removed too.
void removeRecord(const std::string& recordIdentifier, CredentialIdentityStoreProviding& store) {
    removeWhere(store, "Identity store is not enabled; skipping single-identity removal",
                [&](const CredentialIdentity& identity) {
                    const auto& text = readableRecordIdentifier(identity);
                    return text && *text == recordIdentifier;
                },
                " stale credential identities for one record identifier");
}

// Ignores record identifiers, so it also removes identities that no targeted removal could match.
void clearAll(CredentialIdentityStoreProviding& store) {
    store.exclusively([&] {
        if (!store.state().isEnabled) return;
        try {
            store.removeAll();
            identityLog().info("Cleared all credential identities");
        } catch (const std::exception& error) {
            identityLog().error(std::string("Failed to clear credential identities: ") + error.what());
        }
    });
}

void scheduleRemoveDatabase(const Uuid& databaseID, bool includeLegacy) {
    runJob([databaseID, includeLegacy](CredentialIdentityStoreProviding& store) {
        removeDatabase(databaseID, includeLegacy, store);
    });
}

void scheduleRemoveRecord(const std::string& recordIdentifier) {
    // The string is captured as a copy; the caller's may be gone before the job runs.
    runJob([recordIdentifier](CredentialIdentityStoreProviding& store) { removeRecord(recordIdentifier, store); });
}

void scheduleClearAll() {
    runJob([](CredentialIdentityStoreProviding& store) { clearAll(store); });
}

// ---- The session's refresh and the process hooks

namespace {
// An entry qualifies through a password or a readable passkey; a one-time code alone is not
// enough. The passkey is examined only when there is no password.
Entries eligibleShared(const KPGroup& tree, Date now) {
    Entries entries;
    tree.forEachSearchableSharedEntry(tree.recycleBinUUID, true, [&](const KPEntryConstPtr& entry) {
        if (entry->isExpired(now)) return;
        if (entry->password.hasValue() || PasskeyCredential::fromEntry(entry->customFields, entry->passkeyPrivateKey))
            entries.push_back(entry);
    });
    return entries;
}
}  // namespace

// The same selection as the session's refresh, but as copies independent of the tree.
std::vector<KPEntry> autoFillEligibleEntries(const KPGroup& tree, Date now) {
    std::vector<KPEntry> entries;
    for (const auto& entry : eligibleShared(tree, now)) entries.push_back(*entry);
    return entries;
}

// Does nothing when AutoFill is off in the settings or for this database. Otherwise it marks the
// database as the active one and then queues the refresh.
void refreshFromSession(const KPGroup& tree, const DatabaseReference& fallback) {
    if (!SettingsService::quickAutoFillEnabled()) return;
    std::optional<DatabaseReference> stored;
    for (auto& reference : DatabaseListStore::load()) {
        if (reference.id == fallback.id) {
            stored = std::move(reference);
            break;
        }
    }
    // The stored reference takes precedence, so a change of autoFillEnabled saved since the
    // session got its own copy counts. The session's copy decides only when the list has no such
    // database.
    const DatabaseReference& reference = stored ? *stored : fallback;
    if (!reference.autoFillEnabled) return;
    {
        // Held for this one change and released before the tree is walked.
        storage::StoreLockGuard lock;
        DatabaseListStore::setActiveAutoFillDatabaseID(fallback.id);
    }
    // One moment serves both expiry checks, here and in refreshDatabase(), so an entry cannot
    // expire between them.
    Date now = Date::now();
    refreshDatabase(eligibleShared(tree, now), fallback.id, now);
}

void installProcessHooks() {
    // Goes through refreshDatabase(), so expired entries are filtered and the caller does not wait
    // for the store.
    AutoFillSaveCoordinator::setLivePopulateCredentialStore(
        [](const Uuid& databaseID, const std::vector<KPEntryConstPtr>& entries) { refreshDatabase(entries, databaseID); });
    // wasActive becomes includeLegacy: legacy identifiers name no database and are attributed to
    // the active one, so removing an inactive database leaves them.
    DatabaseListStore::environment().removeCredentialIdentities = [](const Uuid& databaseID, bool wasActive) {
        scheduleRemoveDatabase(databaseID, wasActive);
    };
}

}  // namespace tessaly::CredentialIdentityUpdater
