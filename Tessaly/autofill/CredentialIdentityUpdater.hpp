#pragma once

// The jobs that keep the identity store in step with the databases: a database's whole
// set rebuilt from its entries, the identities of one database or one record removed, and
// everything cleared. Each runs as one job on the identity-store queue and only logs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPEntryList.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly::CredentialIdentityUpdater {

using StoreFactory = std::function<std::shared_ptr<CredentialIdentityStoreProviding>()>;

// The store the scheduled jobs use: the container's file unless a test replaces it.
StoreFactory& storeFactory();
CredentialIdentityStoreMutationQueue& queue();
// Tests point the jobs at their own queue; null restores the shared one.
void setQueueForTesting(CredentialIdentityStoreMutationQueue* queue);

// Drops the entries expired at `now` and enqueues replaceDatabaseIdentities with a copy of
// the rest. Returns at once.
void refreshDatabase(const std::vector<KPEntry>& entries, const Uuid& databaseID, Date now = Date::now());
void refreshDatabase(const std::vector<KPEntryConstPtr>& entries, const Uuid& databaseID, Date now = Date::now());

// The job: the database's identities become those of the entries.
void replaceDatabaseIdentities(const std::vector<KPEntry>& entries, const Uuid& databaseID,
                               CredentialIdentityStoreProviding& store);

void removeDatabase(const Uuid& databaseID, bool includeLegacy, CredentialIdentityStoreProviding& store);
void removeRecord(const std::string& recordIdentifier, CredentialIdentityStoreProviding& store);
void clearAll(CredentialIdentityStoreProviding& store);
void clearInPlaceOfTargetedRemoval(CredentialIdentityStoreProviding& store);

// The same three, enqueued on the queue with the factory's store.
void scheduleRemoveDatabase(const Uuid& databaseID, bool includeLegacy);
void scheduleRemoveRecord(const std::string& recordIdentifier);
void scheduleClearAll();

// Builders.
std::vector<CredentialIdentity> passwordIdentities(const KPEntry& entry, const Uuid& databaseID);
std::optional<CredentialIdentity> passkeyIdentity(const KPEntry& entry, const Uuid& databaseID);
std::vector<CredentialIdentity> oneTimeCodeIdentities(const KPEntry& entry, const Uuid& databaseID);

// Host rules. Trailing dots of a host are dropped before the public-suffix lookup, so
// "example.com." is example.com.
std::optional<std::string> registrableDomain(std::string_view host);
std::optional<std::string> oneTimeCodeServiceHost(std::string_view urlText);
std::string normalizedRelyingParty(std::string_view text);

// Unpadded base64url; decoding also takes standard Base64 with its padding. White space or
// any other character outside the alphabet fails.
std::optional<Bytes> decodeBase64URL(std::string_view text);
std::string encodeBase64URL(ByteView bytes);

// The session's refresh after each change of the open database's tree: only while quick
// AutoFill is on and the stored reference (else `fallback`) has AutoFill enabled; it
// records the database as the active AutoFill database and refreshes the identities of
// the tree's entries that search may see, not expired, holding a password or a passkey.
void refreshFromSession(const KPGroup& tree, const DatabaseReference& fallback);
std::vector<KPEntry> autoFillEligibleEntries(const KPGroup& tree, Date now);

// Points the save road's credential refresh and the database list's removal hook at these
// jobs. Each program calls it once at start.
void installProcessHooks();

}  // namespace tessaly::CredentialIdentityUpdater
