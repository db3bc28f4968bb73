#include "Tessaly/model/PasskeyCredential.hpp"

#include <stdexcept>

#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

std::string userText(PasskeyErrorCode code) {
    switch (code) {
        case PasskeyErrorCode::invalidPEM: return "Invalid PEM-encoded private key";
        case PasskeyErrorCode::invalidKeyData: return "Could not extract EC P-256 key data";
        case PasskeyErrorCode::keyCreationFailed: return "Failed to create signing key";
        case PasskeyErrorCode::signatureFailed: return "Failed to sign assertion";
        case PasskeyErrorCode::credentialNotFound: return "Passkey credential not found";
        case PasskeyErrorCode::missingPrivateKey: return "Passkey entry is missing the private key";
    }
    return "Passkey credential not found";
}

// The value of the first of the names that is present and not empty.
std::optional<std::string> firstNonEmpty(const StringFieldMap& fields, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        auto found = fields.find(name);
        if (found != fields.end() && !found->second.empty()) return found->second;
    }
    return std::nullopt;
}

// One pass, as a text replacement does: pieces that join up after a removal stay.
void removeAll(SecureString& text, std::string_view what) {
    SecureString out;
    out.reserve(text.size());
    std::string_view rest(text);
    for (auto at = rest.find(what); at != std::string_view::npos; at = rest.find(what)) {
        out.append(rest.substr(0, at));
        rest.remove_prefix(at + what.size());
    }
    out.append(rest);
    text.swap(out);
}

// Minimal CBOR (RFC 8949) writer: the shortest head for each length.
class Cbor {
public:
    Cbor& head(std::uint8_t major, std::uint64_t value) {
        std::uint8_t type = static_cast<std::uint8_t>(major << 5);
        if (value < 24) {
            out_.push_back(static_cast<std::uint8_t>(type | value));
        } else if (value <= 0xFF) {
            out_.push_back(type | 24);
            out_.push_back(static_cast<std::uint8_t>(value));
        } else if (value <= 0xFFFF) {
            out_.push_back(type | 25);
            bigEndian(value, 2);
        } else {
            out_.push_back(type | 26);
            bigEndian(value, 4);
        }
        return *this;
    }
    Cbor& integer(std::int64_t value) {
        return value >= 0 ? head(0, static_cast<std::uint64_t>(value)) : head(1, static_cast<std::uint64_t>(-1 - value));
    }
    Cbor& bytes(ByteView data) {
        head(2, data.size());
        out_.insert(out_.end(), data.begin(), data.end());
        return *this;
    }
    Cbor& text(std::string_view s) {
        head(3, s.size());
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    Cbor& map(std::size_t entries) { return head(5, entries); }
    Bytes take() { return std::move(out_); }

private:
    void bigEndian(std::uint64_t value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    Bytes out_;
};

// The COSE_Key of an ES256 public key.
Bytes coseKey(const crypto::P256PublicKey& key) {
    Bytes xy = key.rawRepresentation();
    ByteView point(xy);
    return Cbor()
        .map(5)
        .integer(1).integer(2)     // kty: EC2
        .integer(3).integer(-7)    // alg: ES256
        .integer(-1).integer(1)    // crv: P-256
        .integer(-2).bytes(point.first(32))
        .integer(-3).bytes(point.subspan(32))
        .take();
}

}  // namespace

PasskeyError::PasskeyError(Code code) : TypedError(code, userText(code)) {}

const std::set<std::string, std::less<>>& PasskeyCredential::allFieldNames() {
    static const std::set<std::string, std::less<>> names{
        std::string(credentialIDField),       std::string(privateKeyField), std::string(relyingPartyField),
        std::string(usernameField),           std::string(userHandleField),
        std::string(legacyCredentialIDField), std::string(legacyUsernameField),
    };
    return names;
}

const std::set<std::string, std::less<>>& PasskeyCredential::protectedFieldNames() {
    static const std::set<std::string, std::less<>> names{
        std::string(credentialIDField), std::string(privateKeyField), std::string(userHandleField)};
    return names;
}

const Uuid& PasskeyCredential::aaguid() {
    static const Uuid value = *Uuid::parse("6E1A7C3B-2F94-4D0E-9B58-C4A1E7F3D2B6");
    return value;
}

std::optional<PasskeyCredential> PasskeyCredential::fromEntry(const StringFieldMap& customFields,
                                                              const std::optional<EncryptedValue>& passkeyPrivateKey) {
    auto credentialID = firstNonEmpty(customFields, {credentialIDField, legacyCredentialIDField});
    if (!credentialID || !passkeyPrivateKey || !passkeyPrivateKey->hasValue()) return std::nullopt;
    auto relyingParty = firstNonEmpty(customFields, {relyingPartyField});
    auto username = firstNonEmpty(customFields, {usernameField, legacyUsernameField});
    auto userHandle = firstNonEmpty(customFields, {userHandleField});
    if (!relyingParty || !username || !userHandle) return std::nullopt;
    return PasskeyCredential{std::move(*credentialID), *passkeyPrivateKey, std::move(*relyingParty),
                             std::move(*username), std::move(*userHandle)};
}

crypto::P256PrivateKey PasskeyCredential::privateKeyFromPEM(std::string_view pem) {
    SecureString body(pem);
    for (std::string_view marker : {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                    "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----", "\n", "\r"}) {
        removeAll(body, marker);
    }
    auto first = body.find_first_not_of(" \t");
    auto last = body.find_last_not_of(" \t");
    std::string_view trimmed = first == SecureString::npos
        ? std::string_view{}
        : std::string_view(body).substr(first, last - first + 1);

    auto der = base64DecodeSecure(trimmed);
    if (!der) throw PasskeyError(PasskeyErrorCode::invalidPEM);
    if (auto key = crypto::P256PrivateKey::fromDER(*der)) return *key;

    constexpr std::size_t scalarSize = crypto::P256PrivateKey::scalarSize;
    if (der->size() == scalarSize) {
        if (auto key = crypto::P256PrivateKey::fromRawScalar(*der)) return *key;
        throw PasskeyError(PasskeyErrorCode::invalidKeyData);
    }
    // Some writers wrap the scalar in structures the DER readers refuse; its octet string
    // (0x04 0x20 and 32 bytes) is still there. The last one found is tried first.
    if (der->size() >= scalarSize + 2) {
        for (std::size_t i = der->size() - scalarSize - 2 + 1; i-- > 0;) {
            if ((*der)[i] != 0x04 || (*der)[i + 1] != 0x20) continue;
            if (auto key = crypto::P256PrivateKey::fromRawScalar(ByteView(*der).subspan(i + 2, scalarSize))) {
                return *key;
            }
        }
    }
    throw PasskeyError(PasskeyErrorCode::invalidKeyData);
}

Bytes PasskeyCredential::authenticatorData(std::string_view relyingParty, std::uint32_t signCount,
                                           std::uint8_t flags) {
    Bytes out = crypto::sha256(view(relyingParty));
    out.push_back(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(signCount >> shift));
    return out;
}

Bytes PasskeyCredential::attestationObject(std::string_view relyingParty, ByteView credentialID,
                                           const crypto::P256PrivateKey& key) {
    if (credentialID.size() > 0xFFFF) throw std::length_error("credential identifier over 65535 bytes");
    Bytes authData = authenticatorData(relyingParty, 0, registrationFlags);
    const auto& guid = aaguid().bytes;
    authData.insert(authData.end(), guid.begin(), guid.end());
    authData.push_back(static_cast<std::uint8_t>(credentialID.size() >> 8));
    authData.push_back(static_cast<std::uint8_t>(credentialID.size()));
    authData.insert(authData.end(), credentialID.begin(), credentialID.end());
    Bytes cose = coseKey(key.publicKey());
    authData.insert(authData.end(), cose.begin(), cose.end());

    return Cbor()
        .map(3)
        .text("fmt").text("none")
        .text("attStmt").map(0)
        .text("authData").bytes(authData)
        .take();
}

}  // namespace tessaly
