/*
 * Builds entries in memory for the AutoFill tests, one helper for password entries and one for
 * passkeys, each giving a fresh random id. A one-time code can be laid over either, and a list can
 * be turned into shared pointers for a sheet.
 */
#pragma once

// Entries for the AutoFill tests, built field by field.

#include <map>
#include <string>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPEntryList.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly::testing {

inline KPEntry passwordEntry(std::string title, std::string username, std::string url, bool withPassword = true) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    // Without this the entry has no password, and the builders give no password identity for it.
    if (withPassword) e.password = EncryptedValue(Bytes(40, 1), true);
    return e;
}

inline KPEntry passkeyEntry(std::string title, std::string relyingParty, std::string credentialID,
                            std::string userHandle = "dXNlcg", std::string username = "alice") {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.customFields.emplace(std::string(PasskeyCredential::credentialIDField), std::move(credentialID));
    e.customFields.emplace(std::string(PasskeyCredential::relyingPartyField), std::move(relyingParty));
    // The name goes into the passkey's own field and the entry's username is left unset, so a test
    // can tell which was used.
    e.customFields.emplace(std::string(PasskeyCredential::usernameField), std::move(username));
    e.customFields.emplace(std::string(PasskeyCredential::userHandleField), std::move(userHandle));
    e.passkeyPrivateKey = EncryptedValue(Bytes(40, 2), true);
    return e;
}

inline KPEntry withCode(KPEntry e) {
    e.totpConfig = TOTPConfig{};
    return e;
}

// The entries as a tree holds them, for the sheet's lists.
inline std::vector<KPEntryConstPtr> shared(std::vector<KPEntry> entries) {
    std::vector<KPEntryConstPtr> out;
    // Moves out of the parameter, so a vector the caller passes by name is copied first and stays
    // whole.
    for (auto& e : entries) out.push_back(std::make_shared<const KPEntry>(std::move(e)));
    return out;
}

}  // namespace tessaly::testing
