#pragma once

// Thin wrappers over OpenSSL's libcrypto: the hashes, MACs, key derivation,
// sealing and random bytes that the rest of the system composes.

#include <cstdint>
#include <functional>
#include <memory>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::crypto {

enum class HashKind { sha1, sha256, sha512 };

std::size_t digestSize(HashKind kind) noexcept;

// Failures of the platform's primitives, with the cases callers tell apart.
enum class CryptoFailure {
    incorrectParameterSize,
    authenticationFailure,
    underlyingCoreCryptoError,
};

class PrimitiveError : public TypedError<CryptoFailure> {
public:
    PrimitiveError(CryptoFailure code, int status = 0);
    int status() const noexcept { return status_; }

private:
    int status_;
};

// One-shot digests. The output type may be SecureBytes where the digest is key material.
template <class Out = Bytes>
Out digest(HashKind kind, ByteView data);
template <class Out = Bytes>
Out sha1(ByteView data) { return digest<Out>(HashKind::sha1, data); }
template <class Out = Bytes>
Out sha256(ByteView data) { return digest<Out>(HashKind::sha256, data); }
template <class Out = Bytes>
Out sha512(ByteView data) { return digest<Out>(HashKind::sha512, data); }

// Incremental digest for data that arrives in pieces.
class Hasher {
public:
    explicit Hasher(HashKind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    Hasher& update(ByteView data);
    // Finishes the digest; the hasher may not be updated afterwards.
    template <class Out = Bytes>
    Out finish();
    // Writes digestSize(kind) bytes.
    void finishInto(std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> state_;
    HashKind kind_;
};

template <class Out = Bytes>
Out hmac(HashKind kind, ByteView key, ByteView data);

// Incremental HMAC.
class Hmac {
public:
    Hmac(HashKind kind, ByteView key);
    ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    Hmac& update(ByteView data);
    template <class Out = Bytes>
    Out finish();
    // Writes digestSize(kind) bytes.
    void finishInto(std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> state_;
    HashKind kind_;
};

// HKDF (RFC 5869) extract-and-expand.
SecureBytes hkdf(HashKind kind, ByteView inputKey, ByteView salt, ByteView info, std::size_t outputLength);

// AES-256-GCM in the combined form: 12-byte nonce, ciphertext, 16-byte tag. No associated data.
constexpr std::size_t gcmNonceSize = 12;
constexpr std::size_t gcmTagSize = 16;
Bytes aesGcmSeal(ByteView key, ByteView plaintext);
// aesGcmSeal for many values under one key: one cipher context for all of them, and
// nonces drawn from the generator in batches, each used once. Throws as aesGcmSeal does.
class AesGcmSealer {
public:
    explicit AesGcmSealer(ByteView key);
    AesGcmSealer(const AesGcmSealer&) = delete;
    AesGcmSealer& operator=(const AesGcmSealer&) = delete;
    ~AesGcmSealer();
    Bytes seal(ByteView plaintext);

private:
    struct State;
    std::unique_ptr<State> state_;
};
// Throws PrimitiveError: incorrectParameterSize for a box under 28 bytes or a key that
// is not 32 bytes, authenticationFailure when the tag does not verify.
SecureBytes aesGcmOpen(ByteView key, ByteView combined);
// aesGcmOpen for many boxes under one key: the key schedule is made once, at the first box.
// One opener serves one thread. Throws as aesGcmOpen does.
class AesGcmOpener {
public:
    explicit AesGcmOpener(ByteView key);
    AesGcmOpener(const AesGcmOpener&) = delete;
    AesGcmOpener& operator=(const AesGcmOpener&) = delete;
    ~AesGcmOpener();
    SecureBytes open(ByteView combined);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Fills the buffer from the system's secure generator. Returns 0 on success, else a
// nonzero status.
int randomFill(std::span<std::uint8_t> out) noexcept;

// Tests may route random bytes through a deterministic source. Pass an empty function to
// return to the system generator.
using RandomSource = std::function<int(std::span<std::uint8_t>)>;
void setRandomSourceForTesting(RandomSource source);

// ---- template definitions

namespace detail {
// Every failure of the underlying library is one primitive error.
[[noreturn]] void fail();
// The library's calls return 1 on success.
void check(int ok);
void digestInto(HashKind kind, ByteView data, std::uint8_t* out);
void hmacInto(HashKind kind, ByteView key, ByteView data, std::uint8_t* out);
}  // namespace detail

template <class Out>
Out digest(HashKind kind, ByteView data) {
    Out out(digestSize(kind));
    detail::digestInto(kind, data, out.data());
    return out;
}

template <class Out>
Out Hasher::finish() {
    Out out(digestSize(kind_));
    finishInto(out.data());
    return out;
}

template <class Out>
Out hmac(HashKind kind, ByteView key, ByteView data) {
    Out out(digestSize(kind));
    detail::hmacInto(kind, key, data, out.data());
    return out;
}

template <class Out>
Out Hmac::finish() {
    Out out(digestSize(kind_));
    finishInto(out.data());
    return out;
}

}  // namespace tessaly::crypto
