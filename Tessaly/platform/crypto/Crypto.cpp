/*
 * Carries out hashing, HMAC, HKDF, AES-256-GCM sealing and random bytes through OpenSSL's EVP
 * interface. Library failures funnel through check and fail into one exception type, while
 * randomFill reports a status instead. One-shot HMACs run through the incremental Hmac, which
 * copies a per-thread template context and then keys the copy. A sealed box is laid out as nonce,
 * ciphertext, tag, and the sealer and opener keep a keyed context so that each box only needs a
 * fresh nonce set. State shared across threads is limited to the fetched algorithms and the random
 * override, the latter guarded by a mutex and an atomic flag.
 */
#include "Tessaly/platform/crypto/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstring>
#include <climits>
#include <mutex>

namespace tessaly::crypto {

namespace {

// Names for the calls that take a digest as a parameter string (the HMAC template and hkdf); plain
// digests use the handles from mdFor.
const char* mdName(HashKind kind) {
    switch (kind) {
        case HashKind::sha1: return "SHA1";
        case HashKind::sha256: return "SHA256";
        case HashKind::sha512: return "SHA512";
    }
    // Reached only by a value outside the enumerators. It has to agree with the 32 that digestSize
    // falls back to.
    return "SHA256";
}

using detail::check;
using detail::fail;

// The digests and HMAC are looked up once: given EVP_sha256() and the like, or a digest by
// name, OpenSSL looks the implementation up again on every call, and a file's blocks each
// take a digest and an HMAC.
const EVP_MD* mdFor(HashKind kind) {
    // The order must match HashKind, whose value is the index: sha256 is 1 and picks the second
    // entry. The handles are shared by all threads and kept for the life of the process.
    static EVP_MD* const fetched[] = {EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                      EVP_MD_fetch(nullptr, "SHA512", nullptr)};
    const EVP_MD* md = fetched[static_cast<int>(kind)];
    // Tested on each call, since a fetch that failed is remembered and not tried again; the other
    // digests stay usable.
    if (md == nullptr) fail();
    return md;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) fail();
    return mac;
}

struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// A context with the digest chosen and no key, copied for each HMAC; one per thread, so that
// no two threads copy from one context at once.
EVP_MAC_CTX* hmacTemplate(HashKind kind) {
    thread_local MacCtx templates[3];
    MacCtx& made = templates[static_cast<int>(kind)];
    // Built on a thread's first use of this digest, then reused. The slot is filled only after the
    // digest has been set, so a failure leaves it empty and the next call starts over.
    if (!made) {
        MacCtx ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
        if (!ctx) fail();
        // A length of 0 lets OpenSSL measure the string itself. The const_cast only satisfies the
        // signature; the name is read, not written.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(kind)), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) fail();
        made = std::move(ctx);
    }
    return made.get();
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

std::mutex randomMutex;
RandomSource randomOverride;
// Lets randomFill skip the mutex when no override is installed. It is written only while
// randomMutex is held, together with randomOverride.
std::atomic<bool> hasRandomOverride{false};

std::string failureText(CryptoFailure code) {
    switch (code) {
        case CryptoFailure::incorrectParameterSize: return "The operation couldn't be completed. (incorrect parameter size)";
        case CryptoFailure::authenticationFailure: return "The operation couldn't be completed. (authentication failure)";
        case CryptoFailure::underlyingCoreCryptoError: return "The operation couldn't be completed. (cryptographic failure)";
    }
    return "The operation couldn't be completed.";
}

}  // namespace

PrimitiveError::PrimitiveError(CryptoFailure code, int status)
    : TypedError(code, failureText(code)), status_(status) {}

std::size_t digestSize(HashKind kind) noexcept {
    switch (kind) {
        case HashKind::sha1: return 20;
        case HashKind::sha256: return 32;
        case HashKind::sha512: return 64;
    }
    return 32;
}

namespace detail {

// Status -1 marks a library failure; the size and authentication errors thrown here keep the
// default status of 0.
void fail() { throw PrimitiveError(CryptoFailure::underlyingCoreCryptoError, -1); }

void check(int ok) {
    // Compared with 1 rather than tested for nonzero, because some OpenSSL calls report errors as
    // negative numbers.
    if (ok != 1) fail();
}

// The caller must provide digestSize(kind) bytes at out; the length that OpenSSL reports is not
// used.
void digestInto(HashKind kind, ByteView data, std::uint8_t* out) {
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out, &len, mdFor(kind), nullptr));
}

void hmacInto(HashKind kind, ByteView key, ByteView data, std::uint8_t* out) {
    Hmac mac(kind, key);
    mac.update(data);
    mac.finishInto(out);
}

}  // namespace detail

struct Hasher::State {
    EVP_MD_CTX* ctx = nullptr;
    // Also covers a constructor that throws halfway: state_ is already built then, and freeing a
    // null context does nothing.
    ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()), kind_(kind) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr) fail();
    check(EVP_DigestInit_ex(state_->ctx, mdFor(kind), nullptr));
}

Hasher::~Hasher() = default;

Hasher& Hasher::update(ByteView data) {
    check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()));
    return *this;
}

void Hasher::finishInto(std::uint8_t* out) {
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(state_->ctx, out, &len));
}

struct Hmac::State {
    EVP_MAC_CTX* ctx = nullptr;
    ~State() { EVP_MAC_CTX_free(ctx); }
};

Hmac::Hmac(HashKind kind, ByteView key) : state_(std::make_unique<State>()), kind_(kind) {
    // Copying the template brings the chosen digest along, so the init below needs only the key.
    // The copy belongs to this object, and the template stays unkeyed for the next one.
    state_->ctx = EVP_MAC_CTX_dup(hmacTemplate(kind));
    if (state_->ctx == nullptr) fail();
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
    static const std::uint8_t emptyKey[1] = {0};
    check(EVP_MAC_init(state_->ctx, key.empty() ? emptyKey : key.data(), key.size(), nullptr));
}

Hmac::~Hmac() = default;

Hmac& Hmac::update(ByteView data) {
    check(EVP_MAC_update(state_->ctx, data.data(), data.size()));
    return *this;
}

void Hmac::finishInto(std::uint8_t* out) {
    std::size_t len = 0;
    // The last argument is the room at out, which the caller must really have: 20, 32 or 64 bytes
    // by digest.
    check(EVP_MAC_final(state_->ctx, out, &len, digestSize(kind_)));
}

SecureBytes hkdf(HashKind kind, ByteView inputKey, ByteView salt, ByteView info, std::size_t outputLength) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail();
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped before the
    // null test.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) fail();
    static std::uint8_t empty[1] = {0};
    // Empty inputs get a non-null pointer while their size stays 0, so the placeholder byte is not
    // read.
    auto ptr = [](ByteView v) { return v.empty() ? static_cast<void*>(empty) : const_cast<std::uint8_t*>(v.data()); };
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(mdName(kind)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(inputKey), inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF yields at most 255 digests of output, for SHA-256 255 * 32 = 8160 bytes; a longer
    // request makes the derivation fail.
    SecureBytes out(outputLength);
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the result is checked, since check may throw and this raw pointer has no owner
    // to release it.
    EVP_KDF_CTX_free(ctx);
    check(ok);
    return out;
}

Bytes aesGcmSeal(ByteView key, ByteView plaintext) {
    if (key.size() != 32) throw PrimitiveError(CryptoFailure::incorrectParameterSize);
    // OpenSSL takes lengths as int, so a larger size would not survive the cast below.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) fail();
    // For 3 bytes of plaintext this is 12 + 3 + 16 = 31 bytes: nonce at 0, ciphertext at 12, tag
    // at 15.
    Bytes out(gcmNonceSize + plaintext.size() + gcmTagSize);
    if (randomFill(std::span(out.data(), gcmNonceSize)) != 0) fail();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail();
    // Set up in two steps: the cipher first, then the nonce length, and only then the key and
    // nonce, which are read according to that length.
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcmNonceSize), nullptr));
    check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()));
    int len = 0;
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(ctx.get(), out.data() + gcmNonceSize, &len, plaintext.data(),
                                static_cast<int>(plaintext.size())));
    }
    // GCM has no padding and writes nothing here, so pointing at the tag's place is harmless. The
    // call completes the tag, which can be fetched only afterwards.
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + gcmNonceSize + plaintext.size(), &len));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                              out.data() + gcmNonceSize + plaintext.size()));
    return out;
}

struct AesGcmSealer::State {
    CipherCtx ctx;
    // Unused nonces; each is cleared once taken so that none can serve twice.
    std::array<std::uint8_t, 64 * gcmNonceSize> nonces{};
    // Starts at the end, so the first seal draws a batch. 64 nonces of 12 bytes make 768, and the
    // 65th seal draws again.
    std::size_t nextNonce = 64 * gcmNonceSize;
};

AesGcmSealer::AesGcmSealer(ByteView key) : state_(std::make_unique<State>()) {
    if (key.size() != 32) throw PrimitiveError(CryptoFailure::incorrectParameterSize);
    state_->ctx.reset(EVP_CIPHER_CTX_new());
    if (!state_->ctx) fail();
    check(EVP_EncryptInit_ex(state_->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcmNonceSize), nullptr));
    // Only the key is set; seal supplies a nonce before each encryption.
    check(EVP_EncryptInit_ex(state_->ctx.get(), nullptr, nullptr, key.data(), nullptr));
}

AesGcmSealer::~AesGcmSealer() = default;

// Changes the nonce position and the shared context without a lock, so one sealer must not be used
// by two threads at once.
Bytes AesGcmSealer::seal(ByteView plaintext) {
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) fail();
    State& s = *state_;
    if (s.nextNonce == s.nonces.size()) {
        // On failure nextNonce still stands at the end, so the next call draws again instead of
        // using a partly filled batch.
        if (randomFill(s.nonces) != 0) fail();
        s.nextNonce = 0;
    }
    Bytes out(gcmNonceSize + plaintext.size() + gcmTagSize);
    std::memcpy(out.data(), s.nonces.data() + s.nextNonce, gcmNonceSize);
    secureZero(s.nonces.data() + s.nextNonce, gcmNonceSize);
    // Advanced before any encryption, so a failure further down uses up the nonce rather than
    // offering it again.
    s.nextNonce += gcmNonceSize;
    EVP_CIPHER_CTX* ctx = s.ctx.get();
    // A new nonce on the context that keeps its key schedule.
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data()));
    int len = 0;
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(ctx, out.data() + gcmNonceSize, &len, plaintext.data(), static_cast<int>(plaintext.size())));
    }
    check(EVP_EncryptFinal_ex(ctx, out.data() + gcmNonceSize + plaintext.size(), &len));
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                              out.data() + gcmNonceSize + plaintext.size()));
    return out;
}

namespace {

// Opens a box on a context that holds the key; the nonce is set here.
SecureBytes openOn(EVP_CIPHER_CTX* ctx, ByteView combined) {
    // The caller must have checked for at least 28 bytes, or this unsigned subtraction wraps. A
    // 31-byte box gives 31 - 12 - 16 = 3, with its tag at offset 15.
    const std::size_t ctLen = combined.size() - gcmNonceSize - gcmTagSize;
    if (ctLen > static_cast<std::size_t>(INT_MAX)) fail();
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, combined.data()));
    SecureBytes out(ctLen);
    int len = 0;
    if (ctLen > 0) {
        check(EVP_DecryptUpdate(ctx, out.data(), &len, combined.data() + gcmNonceSize, static_cast<int>(ctLen)));
    }
    // The expected tag must be in place before the final call, which does the comparison.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize),
                              const_cast<std::uint8_t*>(combined.data() + gcmNonceSize + ctLen)));
    std::uint8_t finalBlock[16];
    if (EVP_DecryptFinal_ex(ctx, finalBlock, &len) != 1) {
        // The plaintext was already written before the tag could be verified, so it is erased
        // rather than left behind in freed memory.
        wipe(out);
        throw PrimitiveError(CryptoFailure::authenticationFailure);
    }
    return out;
}

CipherCtx gcmOpeningContext(ByteView key) {
    if (key.size() != 32) throw PrimitiveError(CryptoFailure::incorrectParameterSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail();
    check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcmNonceSize), nullptr));
    // Leaves the nonce unset, so one context can serve many boxes through openOn.
    check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr));
    return ctx;
}

}  // namespace

SecureBytes aesGcmOpen(ByteView key, ByteView combined) {
    if (key.size() != 32 || combined.size() < gcmNonceSize + gcmTagSize) {
        throw PrimitiveError(CryptoFailure::incorrectParameterSize);
    }
    const CipherCtx ctx = gcmOpeningContext(key);
    return openOn(ctx.get(), combined);
}

struct AesGcmOpener::State {
    // Kept until the first box: a key that does not fit fails where aesGcmOpen would.
    SecureBytes key;
    CipherCtx ctx;
};

AesGcmOpener::AesGcmOpener(ByteView key) : state_(std::make_unique<State>()) {
    state_->key.assign(key.begin(), key.end());
}

AesGcmOpener::~AesGcmOpener() = default;

SecureBytes AesGcmOpener::open(ByteView combined) {
    State& s = *state_;
    if (!s.ctx) {
        // A first box that is too short throws before the context is made and leaves the key in
        // place, so a later box can still be opened.
        if (s.key.size() != 32 || combined.size() < gcmNonceSize + gcmTagSize) {
            throw PrimitiveError(CryptoFailure::incorrectParameterSize);
        }
        s.ctx = gcmOpeningContext(s.key);
        // The context now holds the key schedule, so the raw key is erased and its storage then
        // released through the swap.
        wipe(s.key);
        SecureBytes().swap(s.key);
    }
    // Later boxes skip the block above, so their length is checked here, before openOn subtracts
    // from it.
    if (combined.size() < gcmNonceSize + gcmTagSize) throw PrimitiveError(CryptoFailure::incorrectParameterSize);
    return openOn(s.ctx.get(), combined);
}

int randomFill(std::span<std::uint8_t> out) noexcept {
    if (hasRandomOverride.load(std::memory_order_acquire)) {
        std::lock_guard lock(randomMutex);
        // Tested again under the lock, as the source may have been removed since the flag was
        // read. The source runs with the mutex held, so it must not call randomFill or
        // setRandomSourceForTesting itself.
        if (randomOverride) return randomOverride(out);
    }
    if (out.empty()) return 0;
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return -50;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1 ? 0 : -1;
}

void setRandomSourceForTesting(RandomSource source) {
    std::lock_guard lock(randomMutex);
    randomOverride = std::move(source);
    // An empty function stores false, which sends later calls straight to RAND_bytes.
    hasRandomOverride.store(static_cast<bool>(randomOverride), std::memory_order_release);
}

}  // namespace tessaly::crypto
