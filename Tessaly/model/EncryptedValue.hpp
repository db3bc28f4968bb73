#pragma once

#include <functional>
#include <string_view>

#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

namespace crypto {
class AesGcmOpener;
}

// A secret held only as an AES-256-GCM sealed box (nonce | ciphertext | tag) under the
// session key. Failures of the cipher surface as crypto::PrimitiveError:
// incorrectParameterSize for a box under 28 bytes, authenticationFailure for a wrong key
// or altered bytes, underlyingCoreCryptoError (status -1) when sealing fails.
class EncryptedValue {
public:
    // The empty secret.
    EncryptedValue() = default;
    // A value in its stored form, as read back from a journal payload.
    EncryptedValue(Bytes sealedData, bool hasValue)
        : sealedData_(std::move(sealedData)), hasValue_(hasValue) {}

    static EncryptedValue seal(ByteView plaintext, const SymmetricKey& key);
    static EncryptedValue seal(std::string_view text, const SymmetricKey& key);

    // The plaintext bytes; the empty value opens to nothing without touching the key.
    SecureBytes open(const SymmetricKey& key) const;
    // The plaintext as UTF-8 text; bytes that are not valid UTF-8 reveal as "".
    SecureString reveal(const SymmetricKey& key) const;
    // The same through an opener made with the session key, for many values in a row.
    SecureBytes open(crypto::AesGcmOpener& opener) const;
    SecureString reveal(crypto::AesGcmOpener& opener) const;

    const Bytes& sealedData() const noexcept { return sealedData_; }
    bool hasValue() const noexcept { return hasValue_; }

    // Compares the sealed form, never the plaintext: two seals of one text differ.
    bool operator==(const EncryptedValue&) const = default;

private:
    Bytes sealedData_;
    bool hasValue_ = false;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::EncryptedValue> {
    std::size_t operator()(const tessaly::EncryptedValue& value) const noexcept;
};
