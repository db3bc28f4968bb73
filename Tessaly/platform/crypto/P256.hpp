#pragma once

// NIST P-256 keys over OpenSSL: ECDSA with SHA-256 for passkeys, ECDH for the browser
// bridge. Factories return none for input that is not a valid key; PrimitiveError is
// thrown only when the library itself fails.

#include <memory>
#include <optional>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tessaly::crypto {

namespace detail {
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using PkeyHandle = std::shared_ptr<EVP_PKEY>;
}  // namespace detail

class P256PublicKey {
public:
    static constexpr std::size_t x963Size = 65;     // 0x04 || X || Y
    static constexpr std::size_t rawSize = 64;      // X || Y
    static constexpr std::size_t coordinateSize = 32;

    // The uncompressed point (X9.63, 65 bytes); none when it is not a point on the curve.
    static std::optional<P256PublicKey> fromX963(ByteView point);
    // X || Y without the leading 0x04.
    static std::optional<P256PublicKey> fromRaw(ByteView xy);

    Bytes x963Representation() const;
    Bytes rawRepresentation() const;

    // Checks an ECDSA signature in DER form over SHA-256 of the message.
    bool isValidSignature(ByteView derSignature, ByteView message) const;

    EVP_PKEY* handle() const noexcept { return key_.get(); }

private:
    explicit P256PublicKey(detail::PkeyHandle key) : key_(std::move(key)) {}
    detail::PkeyHandle key_;
    friend class P256PrivateKey;
};

class P256PrivateKey {
public:
    static constexpr std::size_t scalarSize = 32;

    static P256PrivateKey generate();
    // A key whose public Y is the smaller of Y and p - Y, so that X alone names the point.
    static P256PrivateKey generateCompactRepresentable();

    // DER of a PKCS#8 PrivateKeyInfo or a SEC1 ECPrivateKey; none unless it is a P-256 key
    // and the bytes are consumed whole.
    static std::optional<P256PrivateKey> fromDER(ByteView der);
    // The 32-byte big-endian scalar; none when it is not in 1..n-1.
    static std::optional<P256PrivateKey> fromRawScalar(ByteView scalar);

    SecureBytes rawScalar() const;
    SecureBytes pkcs8DER() const;
    // PEM text with the "PRIVATE KEY" markers.
    SecureString pkcs8PEM() const;

    P256PublicKey publicKey() const;

    // ECDSA over SHA-256 of the message, DER-encoded signature.
    Bytes signature(ByteView message) const;

    // ECDH: the X coordinate of the shared point (32 bytes).
    SecureBytes sharedSecret(const P256PublicKey& peer) const;

    EVP_PKEY* handle() const noexcept { return key_.get(); }

private:
    explicit P256PrivateKey(detail::PkeyHandle key) : key_(std::move(key)) {}
    detail::PkeyHandle key_;
};

}  // namespace tessaly::crypto
