#pragma once

// What the files of CredentialProviderCoordinator share among themselves; nothing outside
// them uses it.

#include <vector>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"
#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::credential_provider_detail {

namespace M = ServiceIdentifierMatcher;
namespace U = CredentialIdentityUpdater;
using Code = AutoFillCancelCode;

class AutoFillRequestError : public Error {
public:
    using Error::Error;
};

bool holdsPasskey(const KPEntry& entry);
// The searchable entries a request can answer with, shared with the tree: the process keeps
// the tree for the request anyway, and a copy of each entry beside it doubled the peak.
std::vector<KPEntryConstPtr> eligibleEntries(const KPGroupPtr& root);
// An entry's payload for an edit that adds fields to it.
EntryDraftPayload basePayload(const KPEntry& entry, const SymmetricKey& sessionKey);
// The draft of one edit over a copy of the loaded tree, recycle bin from the metadata.
DatabaseDraft draftApplying(const KPGroup& root, const KPMeta& meta, const SymmetricKey& sessionKey,
                            const EntryEdit& edit);

}  // namespace tessaly::credential_provider_detail
