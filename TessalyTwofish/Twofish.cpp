/*
 * Builds CBC encryption with padding, and single-block operations, on a shim that handles 16 bytes
 * at a time. Whole-buffer decryption runs through the streaming Decryptor, so both share one
 * chaining loop and one padding check; encryption has its own loop. Each operation checks its
 * lengths, then takes a Context for the key schedule and a Scratch for the working blocks, and
 * both clean up when an exception leaves the function. A shim result other than 1 becomes a
 * TwofishError.
 */
#include "TessalyTwofish/Twofish.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "TessalyTwofish/ts_twofish.h"

namespace tessaly {

namespace {

const char* caseName(TwofishErrorCode code) {
    switch (code) {
        case TwofishErrorCode::invalidKeyLength: return "invalidKeyLength";
        case TwofishErrorCode::invalidIVLength: return "invalidIVLength";
        case TwofishErrorCode::invalidBlockLength: return "invalidBlockLength";
        case TwofishErrorCode::invalidCiphertextLength: return "invalidCiphertextLength";
        case TwofishErrorCode::initializationFailed: return "initializationFailed";
        case TwofishErrorCode::contextCreationFailed: return "contextCreationFailed";
        case TwofishErrorCode::operationFailed: return "operationFailed";
        case TwofishErrorCode::invalidPadding: return "invalidPadding";
    }
    return "";
}

// Threads that arrive together wait for a single initialisation. Its result is kept for the life
// of the process, so a failure is not retried.
bool initialized() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = ts_twofish_initialize() == 1; });
    return ok;
}

// Owns one key schedule for the length of a public operation.
class Context {
public:
    explicit Context(ByteView key) {
        if (!initialized()) throw TwofishError(TwofishErrorCode::initializationFailed);
        // A throwing constructor skips the destructor, but nothing leaks: the shim hands out a
        // context only on success.
        if (ts_twofish_context_create(key.data(), key.size(), &context_) != 1 || context_ == nullptr) {
            throw TwofishError(TwofishErrorCode::contextCreationFailed);
        }
    }
    ~Context() { ts_twofish_context_destroy(context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ts_twofish_context* get() const noexcept { return context_; }

private:
    ts_twofish_context* context_ = nullptr;
};

// Zeroes the working buffers on every way out.
struct Scratch {
    std::uint8_t chain[16] = {};
    std::uint8_t in[16] = {};
    std::uint8_t out[16] = {};
    ~Scratch() {
        ts_twofish_secure_zero(chain, sizeof chain);
        ts_twofish_secure_zero(in, sizeof in);
        ts_twofish_secure_zero(out, sizeof out);
    }
};

void checkKeyAndIV(ByteView key, ByteView iv) {
    if (key.size() != 32) throw TwofishError(TwofishErrorCode::invalidKeyLength, static_cast<std::int64_t>(key.size()));
    if (iv.size() != 16) throw TwofishError(TwofishErrorCode::invalidIVLength, static_cast<std::int64_t>(iv.size()));
}

Bytes oneBlock(ByteView block, ByteView key, bool encrypt) {
    if (block.size() != 16) throw TwofishError(TwofishErrorCode::invalidBlockLength, static_cast<std::int64_t>(block.size()));
    // A 24-byte key passes here but has no algorithm in the shim, so it fails in Context as
    // contextCreationFailed.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        throw TwofishError(TwofishErrorCode::invalidKeyLength, static_cast<std::int64_t>(key.size()));
    }
    Context context(key);
    Scratch s;
    std::memcpy(s.in, block.data(), 16);
    int ok = encrypt ? ts_twofish_encrypt_block(context.get(), s.in, s.out)
                     : ts_twofish_decrypt_block(context.get(), s.in, s.out);
    if (ok != 1) throw TwofishError(TwofishErrorCode::operationFailed);
    return Bytes(s.out, s.out + 16);
}

}  // namespace

TwofishError::TwofishError(TwofishErrorCode code, std::int64_t actual)
    : TypedError(code, caseName(code)), actual_(actual) {}

Bytes TwofishCBC::encrypt(ByteView data, ByteView key, ByteView iv) {
    checkKeyAndIV(key, iv);
    Context context(key);
    // Ranges from 1 to 16 and is never 0, so decryption always finds padding to remove: 20 bytes
    // get 12 more, while 32 bytes or none get a whole block of 16.
    const std::size_t padding = 16 - data.size() % 16;
    // The buffer starts out filled with the padding value and the data then overwrites its front.
    // For 20 bytes that leaves 32, the last 12 of them holding 12.
    SecureBytes plain(data.size() + padding, static_cast<std::uint8_t>(padding));
    if (!data.empty()) std::memcpy(plain.data(), data.data(), data.size());
    Bytes result;
    result.reserve(plain.size());
    Scratch s;
    std::memcpy(s.chain, iv.data(), 16);
    for (std::size_t offset = 0; offset < plain.size(); offset += 16) {
        // Each block is mixed with the ciphertext block before it, the first one with the IV.
        for (int i = 0; i < 16; ++i) s.in[i] = plain[offset + i] ^ s.chain[i];
        if (ts_twofish_encrypt_block(context.get(), s.in, s.out) != 1) {
            ts_twofish_secure_zero(result.data(), result.size());
            throw TwofishError(TwofishErrorCode::operationFailed);
        }
        result.insert(result.end(), s.out, s.out + 16);
        std::memcpy(s.chain, s.out, 16);
    }
    return result;
}

// Everything that must survive between update() calls. s.chain holds the previous ciphertext
// block, at first the IV; total counts all input so that finish() can judge its length.
struct TwofishCBC::Decryptor::State {
    explicit State(ByteView key) : context(key) {}
    ~State() {
        ts_twofish_secure_zero(partial, sizeof partial);
        ts_twofish_secure_zero(held, sizeof held);
    }
    Context context;
    Scratch s;
    // Ciphertext bytes of a block not yet complete.
    std::uint8_t partial[16] = {};
    std::size_t partialLength = 0;
    // The last block decrypted, kept from the output until it is known not to be the last.
    std::uint8_t held[16] = {};
    bool holding = false;
    std::uint64_t total = 0;
    bool finished = false;
};

TwofishCBC::Decryptor::Decryptor(ByteView key, ByteView iv) {
    checkKeyAndIV(key, iv);
    state_ = std::make_unique<State>(key);
    std::memcpy(state_->s.chain, iv.data(), 16);
}

TwofishCBC::Decryptor::~Decryptor() = default;

// Gathers input into blocks and writes each decrypted block only when the next one is complete.
// Fed 20 bytes and then 12, the first call writes nothing and keeps 4 bytes; the second completes
// block two and writes block one.
std::size_t TwofishCBC::Decryptor::update(ByteView data, std::uint8_t* out) {
    State& st = *state_;
    if (st.finished) throw TwofishError(TwofishErrorCode::operationFailed);
    st.total += data.size();
    std::size_t written = 0;
    while (!data.empty()) {
        const std::size_t take = std::min<std::size_t>(16 - st.partialLength, data.size());
        std::memcpy(st.partial + st.partialLength, data.data(), take);
        st.partialLength += take;
        data = data.subspan(take);
        if (st.partialLength < 16) break;
        st.partialLength = 0;
        if (st.holding) {
            std::memcpy(out + written, st.held, 16);
            written += 16;
        }
        std::memcpy(st.s.in, st.partial, 16);
        if (ts_twofish_decrypt_block(st.context.get(), st.s.in, st.s.out) != 1) {
            // Wipes what this call has already written, and the decryptor refuses further use
            // because its chain is no longer complete.
            ts_twofish_secure_zero(out, written);
            st.finished = true;
            throw TwofishError(TwofishErrorCode::operationFailed);
        }
        for (int i = 0; i < 16; ++i) st.held[i] = st.s.out[i] ^ st.s.chain[i];
        st.holding = true;
        // The next block needs this ciphertext, so the chain moves on only after the XOR above has
        // used the old value.
        std::memcpy(st.s.chain, st.s.in, 16);
    }
    return written;
}

std::size_t TwofishCBC::Decryptor::finish(std::uint8_t* out) {
    State& st = *state_;
    if (st.finished) throw TwofishError(TwofishErrorCode::operationFailed);
    // Set before the checks, so a finish() that fails cannot be repeated.
    st.finished = true;
    // A non-zero multiple of 16 also guarantees that held contains a decrypted block and partial
    // has nothing waiting.
    if (st.total == 0 || st.total % 16 != 0) {
        throw TwofishError(TwofishErrorCode::invalidCiphertextLength, static_cast<std::int64_t>(st.total));
    }
    // Padding is checked over a fixed 16 positions so a wrong byte does not end it early.
    const std::uint8_t n = st.held[15];
    std::uint8_t bad = static_cast<std::uint8_t>((n == 0) | (n > 16));
    for (std::size_t k = 1; k <= 16; ++k) {
        // The mask is 0xFF for positions inside the padding and 0 outside. With n = 3, the last
        // three bytes are compared with 3 and the other 13 differences are masked away.
        const std::uint8_t inside = static_cast<std::uint8_t>(-(static_cast<int>(k <= n)));
        bad |= static_cast<std::uint8_t>((st.held[16 - k] ^ n) & inside);
    }
    if (bad != 0) throw TwofishError(TwofishErrorCode::invalidPadding);
    // Copies 0 to 15 bytes; a block made up of padding alone adds nothing.
    std::memcpy(out, st.held, 16u - n);
    return 16u - n;
}

Bytes TwofishCBC::decrypt(ByteView data, ByteView key, ByteView iv) {
    checkKeyAndIV(key, iv);
    if (data.empty() || data.size() % 16 != 0) {
        throw TwofishError(TwofishErrorCode::invalidCiphertextLength, static_cast<std::int64_t>(data.size()));
    }
    Decryptor decryptor(key, iv);
    // All but the last block come out of update(); the room it asks for past them is there.
    Bytes result(data.size() + 16);
    try {
        std::size_t written = decryptor.update(data, result.data());
        written += decryptor.finish(result.data() + written);
        // For 32 bytes of input with 3 of padding, 16 + 13 = 29 bytes are kept and the other 19 of
        // the 48 are wiped first, because shrinking the vector does not clear them.
        ts_twofish_secure_zero(result.data() + written, result.size() - written);
        result.resize(written);
    } catch (...) {
        // When the padding turns out wrong, the earlier blocks are already here in plain form, so
        // they are wiped before the error goes on.
        ts_twofish_secure_zero(result.data(), result.size());
        throw;
    }
    return result;
}

Bytes TwofishBlock::encrypt(ByteView block, ByteView key) { return oneBlock(block, key, true); }
Bytes TwofishBlock::decrypt(ByteView block, ByteView key) { return oneBlock(block, key, false); }

}  // namespace tessaly
