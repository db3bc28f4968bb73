/*
 * Provides AES-256-CBC and ChaCha20 on whole buffers and as streams, and repeated AES-256
 * encryption of a 32-byte block. The whole-buffer functions check lengths and then run oneShot.
 * Both stream classes get their context from streamContext and share streamUpdate and
 * streamFinish, instantiated for their own buffer type. Aes256EcbRounds chooses between AES-NI and
 * an OpenSSL context when it is made, and run follows that choice. Wrong lengths and OpenSSL
 * failures come back as none or false.
 */
#include "Tessaly/platform/crypto/Cipher.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <wmmintrin.h>
#define CALVENTO_HAVE_AESNI 1
#endif

namespace tessaly::crypto {

namespace {

// Looked up once: given EVP_aes_256_cbc() and the like, OpenSSL looks the implementation up
// again for every context set up. Null when it has none, which the set-up then refuses.
const EVP_CIPHER* aes256Cbc() {
    // Kept for the life of the process and shared by all contexts, so it is never freed.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

const EVP_CIPHER* chacha20() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

// Frees the context on every return path of oneShot; EVP_CIPHER_CTX_free accepts null.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs a cipher over the whole input in one update and one final call. Callers must have checked
// the key and IV lengths, since OpenSSL gets bare pointers and reads as much as the cipher needs.
std::optional<Bytes> oneShot(const EVP_CIPHER* cipher, bool encrypt, ByteView data, ByteView key,
                             ByteView iv, bool pad) {
    // OpenSSL counts in int; the margin keeps the input plus a padding block within that range.
    if (data.size() > static_cast<std::size_t>(INT_MAX) - 32) return std::nullopt;
    CipherContext c;
    if (!c.ctx) return std::nullopt;
    if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX_set_padding(c.ctx, pad ? 1 : 0);
    // One spare block holds the padding: 20 bytes encrypted with padding give 16 from the update
    // and 16 from the final call, 32 in a buffer of 36.
    Bytes out(data.size() + 16);
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(c.ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(c.ctx, out.data() + written, &last) != 1) {
        // A decryption that fails at its last block has already written plaintext here.
        wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

#ifdef CALVENTO_HAVE_AESNI
// Must be true before expandKey256 or runAesNi is called: they are compiled for AES instructions
// whatever the processor, and would fault on one without them. The CPUID query runs once and its
// answer is kept.
bool processorHasAesNi() {
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) != 0;
    }();
    return has;
}

// Derives an even-numbered round key from the one two places back and the key-generation assist of
// the one just before.
__attribute__((target("aes,sse2"))) inline __m128i expandA(__m128i key, __m128i assist) {
    // 0xff copies the assist's top word to all four: the last word of the previous round key,
    // substituted, rotated and mixed with the round constant.
    assist = _mm_shuffle_epi32(assist, 0xff);
    // Three shift-and-XOR steps leave running XORs: words a, b, c, d become a, a^b, a^b^c,
    // a^b^c^d.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// Derives an odd-numbered round key. Selecting word 2 with 0xaa takes the substituted word without
// rotation or round constant, as AES-256 requires for these keys, so the constant 0 passed to the
// assist has no effect.
__attribute__((target("aes,sse2"))) inline __m128i expandB(__m128i key, __m128i other) {
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(other, 0), 0xaa);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// Expands a 32-byte key into the 15 round keys of AES-256, 240 bytes in all. Each key needs the
// two before it, so the order is fixed. The schedule must be 16-byte aligned for the aligned
// stores here and loads in runAesNi.
__attribute__((target("aes,sse2"))) void expandKey256(const std::uint8_t* key, std::uint8_t* schedule) {
    __m128i k[15];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    k[2] = expandA(k[0], _mm_aeskeygenassist_si128(k[1], 0x01));
    k[3] = expandB(k[1], k[2]);
    k[4] = expandA(k[2], _mm_aeskeygenassist_si128(k[3], 0x02));
    k[5] = expandB(k[3], k[4]);
    k[6] = expandA(k[4], _mm_aeskeygenassist_si128(k[5], 0x04));
    k[7] = expandB(k[5], k[6]);
    k[8] = expandA(k[6], _mm_aeskeygenassist_si128(k[7], 0x08));
    k[9] = expandB(k[7], k[8]);
    k[10] = expandA(k[8], _mm_aeskeygenassist_si128(k[9], 0x10));
    k[11] = expandB(k[9], k[10]);
    k[12] = expandA(k[10], _mm_aeskeygenassist_si128(k[11], 0x20));
    k[13] = expandB(k[11], k[12]);
    k[14] = expandA(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
    for (int i = 0; i < 15; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(schedule + 16 * i), k[i]);
    // The local copy would otherwise leave the whole key schedule on the stack.
    secureZero(k, sizeof k);
}

// The two halves are independent chains, so their rounds interleave in the pipeline.
__attribute__((target("aes,sse2"))) void runAesNi(const std::uint8_t* schedule, std::uint8_t* block,
                                                 std::uint64_t rounds) {
    __m128i k[15];
    for (int i = 0; i < 15; ++i) k[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(schedule + 16 * i));
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
    // Each pass is one full AES-256 encryption of both halves: the XOR with key 0, thirteen middle
    // rounds and the last round with key 14. Its output is the next pass's input, and the block is
    // written back only after the last pass.
    for (std::uint64_t r = 0; r < rounds; ++r) {
        a = _mm_xor_si128(a, k[0]);
        b = _mm_xor_si128(b, k[0]);
        for (int i = 1; i < 14; ++i) {
            a = _mm_aesenc_si128(a, k[i]);
            b = _mm_aesenc_si128(b, k[i]);
        }
        a = _mm_aesenclast_si128(a, k[14]);
        b = _mm_aesenclast_si128(b, k[14]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16), b);
    a = _mm_setzero_si128();
    b = a;
    secureZero(k, sizeof k);
}
#endif

}  // namespace

std::optional<Bytes> aes256CbcEncrypt(ByteView data, ByteView key, ByteView iv) {
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    return oneShot(aes256Cbc(), true, data, key, iv, true);
}

// A wrong key or damaged data usually shows up as bad padding and gives none, but can by chance
// pass; success here does not authenticate the data.
std::optional<Bytes> aes256CbcDecrypt(ByteView data, ByteView key, ByteView iv) {
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    return oneShot(aes256Cbc(), false, data, key, iv, true);
}

// Leaves the padding in place, so the output is as long as the input. The input must therefore be
// whole blocks, since no padding logic deals with a partial one.
std::optional<Bytes> aes256CbcDecryptBlocks(ByteView data, ByteView key, ByteView iv) {
    if (key.size() != 32 || iv.size() != 16 || data.size() % 16 != 0) return std::nullopt;
    return oneShot(aes256Cbc(), false, data, key, iv, false);
}

// With allowHardware false, the OpenSSL path is used even where AES-NI exists. Both paths compute
// the same result.
std::optional<Aes256EcbRounds> Aes256EcbRounds::make(ByteView key, bool allowHardware) {
    if (key.size() != 32) return std::nullopt;
    std::optional<Aes256EcbRounds> result{Aes256EcbRounds{}};
#ifdef CALVENTO_HAVE_AESNI
    if (allowHardware && processorHasAesNi()) {
        expandKey256(key.data(), result->schedule_);
        result->hardware_ = true;
        return result;
    }
#else
    (void)allowHardware;
#endif
    auto* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    // Stored before the set-up, so that the destructor frees the context if the set-up fails.
    result->context_ = ctx;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1) return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return result;
}

// Moves the key material rather than copying it: the source's schedule is zeroed and its context
// pointer cleared, so only one object frees the context.
Aes256EcbRounds::Aes256EcbRounds(Aes256EcbRounds&& other) noexcept
    : hardware_(other.hardware_), context_(other.context_) {
    std::memcpy(schedule_, other.schedule_, sizeof schedule_);
    secureZero(other.schedule_, sizeof other.schedule_);
    other.context_ = nullptr;
}

Aes256EcbRounds::~Aes256EcbRounds() {
    secureZero(schedule_, sizeof schedule_);
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
}

// Encrypts the block in place, each round taking the previous round's output; zero rounds leave it
// unchanged. After a false return the block holds an intermediate state and must not be used as a
// result.
bool Aes256EcbRounds::run(std::uint8_t (&block)[32], std::uint64_t rounds) noexcept {
#ifdef CALVENTO_HAVE_AESNI
    if (hardware_) {
        runAesNi(schedule_, block, rounds);
        return true;
    }
#endif
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(context_);
    // ECB encrypts the two 16-byte halves independently, which is what lets runAesNi treat them as
    // separate chains.
    for (std::uint64_t r = 0; r < rounds; ++r) {
        int written = 0;
        if (EVP_EncryptUpdate(ctx, block, &written, block, 32) != 1 || written != 32) return false;
    }
    return true;
}

// Encrypts and decrypts alike, since XOR with the same keystream undoes itself. The block counter
// starts at 0, so a key and nonce pair must not be used for two different messages.
std::optional<Bytes> chacha20Xor(ByteView data, ByteView key, ByteView nonce) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    // OpenSSL's IV is the 32-bit little-endian counter followed by the nonce.
    std::uint8_t iv[16] = {};
    std::memcpy(iv + 4, nonce.data(), 12);
    if (data.empty()) return Bytes{};
    auto out = oneShot(chacha20(), true, data, key, ByteView(iv, 16), false);
    secureZero(iv, sizeof iv);
    return out;
}

namespace {

// A context set up for one of the streams' ciphers; null when the key or IV has the wrong
// length or OpenSSL refuses.
EVP_CIPHER_CTX* streamContext(EncryptingStream::Kind kind, ByteView key, ByteView iv, bool encrypt) {
    if (key.size() != 32) return nullptr;
    std::uint8_t fullIV[16] = {};
    const EVP_CIPHER* cipher = nullptr;
    if (kind == EncryptingStream::Kind::aes256Cbc) {
        if (iv.size() != 16) return nullptr;
        std::memcpy(fullIV, iv.data(), 16);
        cipher = aes256Cbc();
    } else {
        if (iv.size() != 12) return nullptr;
        // OpenSSL's IV is the 32-bit little-endian counter followed by the nonce.
        std::memcpy(fullIV + 4, iv.data(), 12);
        cipher = chacha20();
    }
    auto* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    const bool ready = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), fullIV, encrypt ? 1 : 0) == 1;
    // Cleared before the outcome is looked at, so that success and refusal both leave no IV
    // behind.
    secureZero(fullIV, sizeof fullIV);
    if (!ready) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    // Only CBC pads; ChaCha20 output is as long as its input.
    EVP_CIPHER_CTX_set_padding(ctx, kind == EncryptingStream::Kind::aes256Cbc ? 1 : 0);
    return ctx;
}

// One step of either stream into `out`. What a failed step wrote is zeroed: a decryption
// may have put plaintext there.
template <class Buffer>
bool streamUpdate(void* context, bool& finished, ByteView data, Buffer& out) {
    if (finished || !context) return false;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(context);
    // In slices that int counts can hold.
    constexpr std::size_t slice = std::size_t{1} << 30;
    while (!data.empty()) {
        const std::size_t length = std::min(data.size(), slice);
        const std::size_t at = out.size();
        // The extra block is needed because CBC may hold back bytes from one call and release them
        // in the next; the resize below trims to what was written.
        out.resize(at + length + 16);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out.data() + at, &written, data.data(), static_cast<int>(length)) != 1) {
            secureZero(out.data() + at, length + 16);
            out.resize(at);
            finished = true;
            return false;
        }
        out.resize(at + static_cast<std::size_t>(written));
        data = data.subspan(length);
    }
    return true;
}

template <class Buffer>
bool streamFinish(void* context, bool& finished, Buffer& out) {
    if (finished || !context) return false;
    // Set before the final call, so the stream is over whether that succeeds or fails.
    finished = true;
    const std::size_t at = out.size();
    out.resize(at + 16);
    int written = 0;
    // For CBC decryption this is where the padding is checked, so the plaintext is not known to be
    // complete until it succeeds.
    if (EVP_CipherFinal_ex(static_cast<EVP_CIPHER_CTX*>(context), out.data() + at, &written) != 1) {
        secureZero(out.data() + at, 16);
        out.resize(at);
        return false;
    }
    out.resize(at + static_cast<std::size_t>(written));
    return true;
}

}  // namespace

std::optional<EncryptingStream> EncryptingStream::make(Kind kind, ByteView key, ByteView iv) {
    EVP_CIPHER_CTX* ctx = streamContext(kind, key, iv, true);
    if (!ctx) return std::nullopt;
    std::optional<EncryptingStream> stream{EncryptingStream{}};
    stream->context_ = ctx;
    return stream;
}

// The source is left with a null context: its update and finish return false, and its destructor
// frees nothing.
EncryptingStream::EncryptingStream(EncryptingStream&& other) noexcept
    : context_(other.context_), finished_(other.finished_) {
    other.context_ = nullptr;
}

EncryptingStream::~EncryptingStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

bool EncryptingStream::update(ByteView data, Bytes& out) { return streamUpdate(context_, finished_, data, out); }

bool EncryptingStream::finish(Bytes& out) { return streamFinish(context_, finished_, out); }

// Differs from EncryptingStream::make in the direction given to the context, which stays fixed for
// the stream's life.
std::optional<DecryptingStream> DecryptingStream::make(Kind kind, ByteView key, ByteView iv) {
    EVP_CIPHER_CTX* ctx = streamContext(kind, key, iv, false);
    if (!ctx) return std::nullopt;
    std::optional<DecryptingStream> stream{DecryptingStream{}};
    stream->context_ = ctx;
    return stream;
}

DecryptingStream::DecryptingStream(DecryptingStream&& other) noexcept
    : context_(other.context_), finished_(other.finished_) {
    other.context_ = nullptr;
}

DecryptingStream::~DecryptingStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

// Plaintext goes into SecureBytes, where the encrypting side writes its ciphertext into plain
// Bytes.
bool DecryptingStream::update(ByteView data, SecureBytes& out) { return streamUpdate(context_, finished_, data, out); }

bool DecryptingStream::finish(SecureBytes& out) { return streamFinish(context_, finished_, out); }

}  // namespace tessaly::crypto
