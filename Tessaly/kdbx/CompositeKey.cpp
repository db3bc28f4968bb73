/*
 * Derives a database key from a password and a key file, and tells a wrong key from other
 * failures. Both derivations share one helper and differ only in whether an empty password
 * contributes a digest. openWithTypedKey relies on the error test here to decide whether the
 * second derivation is worth trying.
 */
#include "Tessaly/kdbx/CompositeKey.hpp"

#include <openssl/crypto.h>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly::KDBXCrypto {

namespace {

// An absent password adds nothing, while a present but empty one adds the digest of zero bytes.
// The password digest must precede the key file's material, as the order changes the result.
SymmetricKey combined(std::optional<ByteView> passwordBytes, std::optional<ByteView> keyFileData) {
    SecureBytes components;
    // Room for 64 bytes up front, so that appending up to that much does not move key material to
    // a new buffer.
    components.reserve(64);
    if (passwordBytes) {
        const auto digest = crypto::sha256<SecureBytes>(*passwordBytes);
        components.insert(components.end(), digest.begin(), digest.end());
    }
    if (keyFileData) {
        // SecureBytes zeroes the password digest if this throws.
        const SecureBytes material = KeyFileProcessor::keyMaterial(*keyFileData);
        components.insert(components.end(), material.begin(), material.end());
    }
    return SymmetricKey(crypto::sha256<SecureBytes>(components));
}

bool sameKey(const SymmetricKey& a, const SymmetricKey& b) noexcept {
    // The sizes must match first, since the comparison reads a.size() bytes from both.
    // CRYPTO_memcmp takes a time that does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.bytes().data(), b.bytes().data(), a.size()) == 0;
}

}  // namespace

SymmetricKey compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData) {
    std::optional<ByteView> passwordBytes;
    if (password && !password->empty()) passwordBytes = view(*password);
    return combined(passwordBytes, keyFileData);
}

SymmetricKey compositeKeyWithEmptyPassword(std::optional<ByteView> keyFileData) {
    return combined(ByteView(), keyFileData);
}

bool isWrongKeyError(const std::exception& error) noexcept {
    if (const auto* crypto = dynamic_cast<const CryptoError*>(&error)) {
        switch (crypto->code()) {
            case CryptoErrorCode::invalidKey:
            case CryptoErrorCode::decryptionFailed:
            case CryptoErrorCode::hmacMismatch: return true;
            // Other codes are not blamed on the key, so openWithTypedKey passes them on without a
            // second attempt.
            default: return false;
        }
    }
    if (const auto* parse = dynamic_cast<const KDBXParser::ParseError*>(&error)) {
        return parse->code() == KDBXParser::ParseErrorCode::invalidBlockHMAC ||
               parse->code() == KDBXParser::ParseErrorCode::invalidStreamStartBytes;
    }
    return false;
}

bool isWrongKeyError(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isWrongKeyError(e);
    } catch (...) {
        return false;
    }
}

bool typedKeyMatches(std::optional<std::string_view> password, std::optional<ByteView> keyFileData,
                     const SymmetricKey& key) {
    if (sameKey(compositeKey(password, keyFileData), key)) return true;
    // The second rule applies only without a typed password, as in openWithTypedKey; a non-empty
    // password has just one possible key.
    return (!password || password->empty()) && sameKey(compositeKeyWithEmptyPassword(keyFileData), key);
}

}  // namespace tessaly::KDBXCrypto
