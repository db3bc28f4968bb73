#pragma once

// The passkey an entry stores in its "KPEX_PASSKEY_" fields, the reading of its P-256 key,
// and the WebAuthn structures built for assertions and registrations.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Tessaly/model/EncryptedValue.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/crypto/P256.hpp"

namespace tessaly {

enum class PasskeyErrorCode {
    invalidPEM,
    invalidKeyData,
    keyCreationFailed,
    signatureFailed,
    credentialNotFound,
    missingPrivateKey,
};

class PasskeyError : public TypedError<PasskeyErrorCode> {
public:
    using Code = PasskeyErrorCode;
    explicit PasskeyError(Code code);
};

struct PasskeyCredential {
    static constexpr std::string_view credentialIDField = "KPEX_PASSKEY_CREDENTIAL_ID";
    static constexpr std::string_view privateKeyField = "KPEX_PASSKEY_PRIVATE_KEY_PEM";
    static constexpr std::string_view relyingPartyField = "KPEX_PASSKEY_RELYING_PARTY";
    static constexpr std::string_view usernameField = "KPEX_PASSKEY_USERNAME";
    static constexpr std::string_view userHandleField = "KPEX_PASSKEY_USER_HANDLE";
    // Older names, read when the current one is missing or empty, never written.
    static constexpr std::string_view legacyCredentialIDField = "KPEX_PASSKEY_GENERATED_USER_ID";
    static constexpr std::string_view legacyUsernameField = "KPXC_PASSKEY_USERNAME";

    // Flags of the authenticator data: user present, user verified, backup eligible and
    // backed up; registrations add attested credential data.
    static constexpr std::uint8_t assertionFlags = 0x1D;
    static constexpr std::uint8_t registrationFlags = 0x5D;

    // The texts exactly as the entry stores them.
    std::string credentialID;
    EncryptedValue privateKey;  // sealed PEM text
    std::string relyingParty;
    std::string username;
    std::string userHandle;

    bool operator==(const PasskeyCredential&) const = default;

    // The seven field names that make up a passkey.
    static const std::set<std::string, std::less<>>& allFieldNames();
    // The three written with protection.
    static const std::set<std::string, std::less<>>& protectedFieldNames();
    // This system's authenticator identifier, the same for every passkey it registers.
    static const Uuid& aaguid();

    // None unless the entry holds a complete passkey. Nothing is opened or decoded.
    static std::optional<PasskeyCredential> fromEntry(const StringFieldMap& customFields,
                                                      const std::optional<EncryptedValue>& passkeyPrivateKey);

    // PKCS#8 or SEC1 PEM, or a bare 32-byte scalar in the PEM body. Throws PasskeyError
    // invalidPEM (not Base64) or invalidKeyData (no usable P-256 key).
    static crypto::P256PrivateKey privateKeyFromPEM(std::string_view pem);

    // 37 bytes: SHA-256 of the relying party, the flags, the big-endian sign count.
    static Bytes authenticatorData(std::string_view relyingParty, std::uint32_t signCount, std::uint8_t flags);

    // The CBOR attestation object of a registration ("none" format). The identifier is at
    // most 65535 bytes.
    static Bytes attestationObject(std::string_view relyingParty, ByteView credentialID,
                                   const crypto::P256PrivateKey& key);
};

}  // namespace tessaly
