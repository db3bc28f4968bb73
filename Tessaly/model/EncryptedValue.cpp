/*
 * Seals secrets with AES-GCM and opens them again, as bytes or as text. Sealing text goes through
 * the byte form, and both ways of revealing share one UTF-8 check. An empty plaintext gets no box,
 * only a false hasValue_, so the cipher is not run for it in either direction.
 */
#include "Tessaly/model/EncryptedValue.hpp"

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

SymmetricKey SymmetricKey::random(std::size_t size) {
    auto bytes = SecureRandom::bytes(static_cast<std::int64_t>(size));
    return SymmetricKey(bytes);
}

EncryptedValue EncryptedValue::seal(ByteView plaintext, const SymmetricKey& key) {
    // An empty secret is thus recognizable without the key, and two empty ones compare equal.
    if (plaintext.empty()) return {};
    return EncryptedValue(crypto::aesGcmSeal(key.bytes(), plaintext), true);
}

EncryptedValue EncryptedValue::seal(std::string_view text, const SymmetricKey& key) {
    return seal(view(text), key);
}

SecureBytes EncryptedValue::open(const SymmetricKey& key) const {
    if (!hasValue_) return {};
    return crypto::aesGcmOpen(key.bytes(), sealedData_);
}

SecureBytes EncryptedValue::open(crypto::AesGcmOpener& opener) const {
    if (!hasValue_) return {};
    return opener.open(sealedData_);
}

namespace {

SecureString textOf(const SecureBytes& plain) {
    std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    // A wrong key does not end here, since opening throws first.
    if (!unicode::isValidUTF8(text)) return {};
    return SecureString(text);
}

}  // namespace

SecureString EncryptedValue::reveal(const SymmetricKey& key) const { return textOf(open(key)); }

SecureString EncryptedValue::reveal(crypto::AesGcmOpener& opener) const { return textOf(open(opener)); }

}  // namespace tessaly

std::size_t std::hash<tessaly::EncryptedValue>::operator()(
    const tessaly::EncryptedValue& value) const noexcept {
    // Takes the same two members that == compares, so equal values hash alike.
    return tessaly::hashOf(value.sealedData(), value.hasValue());
}
