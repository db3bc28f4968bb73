#pragma once

// An entry whose one earlier version holds other secrets than the entry: the password
// "old {REF:T@T:Bank}" (read "old Bank"), the protected PIN "1234" beside the plain Branch
// "North", and RFC 6238's SHA-1 one-time secret, whose code at 59 s after the epoch is 287082.
// The entry now has the password "new", the PIN "9999" and another secret.

#include <gtest/gtest.h>

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly::testing {

inline Uuid entryWithChangedSecrets(DatabaseViewModel& session, const Uuid& group) {
    EntryDraftPayload payload;
    payload.title = "Bank";
    payload.password = "old {REF:T@T:Bank}";
    payload.totpConfig = EntryDraftPayload::TOTPConfiguration{};
    payload.totpConfig->secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    payload.customFields.insert_or_assign("PIN", SecureString("1234"));
    payload.customFields.insert_or_assign("Branch", SecureString("North"));
    payload.protectedCustomFieldKeys.insert("PIN");
    const auto id = session.saveEntryDraft(payload, group);
    EXPECT_TRUE(id.has_value());
    if (!id) return {};
    auto changed = EntryDraftPayload::fromEntry(*session.entry(*id), *session.sessionKey());
    changed.password = "new";
    changed.totpConfig->secret = "JBSWY3DPEHPK3PXP";
    changed.customFields.insert_or_assign("PIN", SecureString("9999"));
    session.applyEdit({EntryEdit::updateEntry(*id, changed)});
    return *id;
}

}  // namespace tessaly::testing
