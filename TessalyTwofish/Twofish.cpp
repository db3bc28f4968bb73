#include "TessalyTwofish/Twofish.hpp"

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
    const std::size_t padding = 16 - data.size() % 16;
    SecureBytes plain(data.size() + padding, static_cast<std::uint8_t>(padding));
    if (!data.empty()) std::memcpy(plain.data(), data.data(), data.size());
    Bytes result;
    result.reserve(plain.size());
    Scratch s;
    std::memcpy(s.chain, iv.data(), 16);
    for (std::size_t offset = 0; offset < plain.size(); offset += 16) {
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

Bytes TwofishCBC::decrypt(ByteView data, ByteView key, ByteView iv) {
    checkKeyAndIV(key, iv);
    if (data.empty() || data.size() % 16 != 0) {
        throw TwofishError(TwofishErrorCode::invalidCiphertextLength, static_cast<std::int64_t>(data.size()));
    }
    Context context(key);
    Bytes result(data.size());
    Scratch s;
    std::memcpy(s.chain, iv.data(), 16);
    for (std::size_t offset = 0; offset < data.size(); offset += 16) {
        std::memcpy(s.in, data.data() + offset, 16);
        if (ts_twofish_decrypt_block(context.get(), s.in, s.out) != 1) {
            ts_twofish_secure_zero(result.data(), result.size());
            throw TwofishError(TwofishErrorCode::operationFailed);
        }
        for (int i = 0; i < 16; ++i) result[offset + i] = s.out[i] ^ s.chain[i];
        std::memcpy(s.chain, s.in, 16);
    }
    // Padding is checked over a fixed 16 positions so a wrong byte does not end it early.
    const std::uint8_t n = result.back();
    std::uint8_t bad = static_cast<std::uint8_t>((n == 0) | (n > 16));
    for (std::size_t k = 1; k <= 16; ++k) {
        const std::uint8_t inside = static_cast<std::uint8_t>(-(static_cast<int>(k <= n)));
        bad |= static_cast<std::uint8_t>((result[result.size() - k] ^ n) & inside);
    }
    if (bad != 0) {
        ts_twofish_secure_zero(result.data(), result.size());
        throw TwofishError(TwofishErrorCode::invalidPadding);
    }
    const auto padStart = result.end() - n;
    ts_twofish_secure_zero(&*padStart, n);
    result.erase(padStart, result.end());
    return result;
}

Bytes TwofishBlock::encrypt(ByteView block, ByteView key) { return oneBlock(block, key, true); }
Bytes TwofishBlock::decrypt(ByteView block, ByteView key) { return oneBlock(block, key, false); }

}  // namespace tessaly
