/*
 * Derives a keystream from the inner stream key and XORs it over protected values, with Salsa20 or
 * ChaCha20 as the stream identifier chooses. After construction, apply() consumes keystream in
 * order and keeps the unused rest of a Salsa20 block for the next call, so values must come in the
 * order they were masked unless seek() places the stream first. Masking and unmasking are the same
 * operation. With no usable cipher, data passes through unchanged and only the position moves.
 */
#include "Tessaly/kdbx/ProtectedValueCipher.hpp"

#include <openssl/crypto.h>

#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

std::uint32_t loadLE(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// n must be 1 to 31: a shift by 32 is undefined for a 32-bit value.
constexpr std::uint32_t rotl(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

// The fixed Salsa20 nonce of the KeePass format.
constexpr std::uint8_t salsaNonce[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};

}  // namespace

ProtectedValueCipher::ProtectedValueCipher(std::uint32_t streamID, ByteView innerStreamKey) {
    if (streamID == salsa20StreamID) {
        // The 32-byte hash is the Salsa20 key: its first half fills words 1 to 4, its second words
        // 11 to 14. Words 8 and 9 stay zero here because salsa20Block() puts the counter there.
        auto k = crypto::sha256<SecureBytes>(innerStreamKey);
        salsaState_[0] = 0x61707865;
        for (int i = 0; i < 4; ++i) salsaState_[1 + i] = loadLE(k.data() + 4 * i);
        salsaState_[5] = 0x3320646E;
        salsaState_[6] = loadLE(salsaNonce);
        salsaState_[7] = loadLE(salsaNonce + 4);
        salsaState_[10] = 0x79622D32;
        for (int i = 0; i < 4; ++i) salsaState_[11 + i] = loadLE(k.data() + 16 + 4 * i);
        salsaState_[15] = 0x6B206574;
        mode_ = Mode::salsa20;
    } else if (streamID == chacha20StreamID) {
        auto h = crypto::sha512<SecureBytes>(innerStreamKey);
        // Bytes 0 to 31 of the 64-byte hash are the key and 32 to 43 the nonce; the last 20 are
        // unused.
        chacha_ = KDBXCrypto::ChaCha20Keystream::make(ByteView(h.data(), 32), ByteView(h.data() + 32, 12));
        mode_ = chacha_ ? Mode::chacha20 : Mode::none;
    }
}

ProtectedValueCipher::~ProtectedValueCipher() {
    OPENSSL_cleanse(salsaState_.data(), sizeof salsaState_);
    OPENSSL_cleanse(keystreamBlock_.data(), keystreamBlock_.size());
}

std::array<std::uint8_t, 64> ProtectedValueCipher::salsa20Block(const std::array<std::uint32_t, 16>& state,
                                                                std::uint32_t counterLow,
                                                                std::uint32_t counterHigh) noexcept {
    std::array<std::uint32_t, 16> input = state;
    input[8] = counterLow;
    input[9] = counterHigh;
    std::array<std::uint32_t, 16> x = input;
    auto quarter = [&x](int a, int b, int c, int d) {
        // Each step reads the word the step before it wrote, so these four lines cannot be
        // reordered.
        x[b] ^= rotl(x[a] + x[d], 7);
        x[c] ^= rotl(x[b] + x[a], 9);
        x[d] ^= rotl(x[c] + x[b], 13);
        x[a] ^= rotl(x[d] + x[c], 18);
    };
    // Ten passes, each a column round and a row round, make the 20 rounds.
    for (int round = 0; round < 10; ++round) {
        quarter(0, 4, 8, 12);
        quarter(5, 9, 13, 1);
        quarter(10, 14, 2, 6);
        quarter(15, 3, 7, 11);
        quarter(0, 1, 2, 3);
        quarter(5, 6, 7, 4);
        quarter(10, 11, 8, 9);
        quarter(15, 12, 13, 14);
    }
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t v = x[i] + input[i];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    OPENSSL_cleanse(x.data(), sizeof x);
    OPENSSL_cleanse(input.data(), sizeof input);
    return out;
}

void ProtectedValueCipher::apply(std::uint8_t* data, std::size_t size) noexcept {
    if (size == 0) return;
    position_ += size;
    switch (mode_) {
    case Mode::none:
        return;
    case Mode::chacha20:
        chacha_->apply(data, size);
        return;
    case Mode::salsa20:
        for (std::size_t i = 0; i < size; ++i) {
            if (offset_ >= keystreamBlock_.size()) {
                keystreamBlock_ = salsa20Block(salsaState_, salsaCounterLow_, salsaCounterHigh_);
                // The counter is 64 bits in two words: after 0xFFFFFFFF the low word wraps to 0
                // and carries into the high one.
                if (++salsaCounterLow_ == 0) ++salsaCounterHigh_;
                offset_ = 0;
            }
            data[i] ^= keystreamBlock_[offset_++];
        }
        return;
    }
}

void ProtectedValueCipher::seek(std::uint64_t offset) noexcept {
    position_ = offset;
    switch (mode_) {
    case Mode::none:
        return;
    case Mode::chacha20:
        chacha_->seek(offset);
        return;
    case Mode::salsa20: {
        const std::uint64_t block = offset / 64;
        salsaCounterLow_ = static_cast<std::uint32_t>(block);
        salsaCounterHigh_ = static_cast<std::uint32_t>(block >> 32);
        // Offset 128 is block 2 with remainder 0: the full offset_ makes apply() compute the block
        // when it is first needed. Offset 130 has remainder 2, so block 2 is computed now, the
        // counter moves to 3 and reading starts at byte 2.
        offset_ = keystreamBlock_.size();
        if (offset % 64 != 0) {
            keystreamBlock_ = salsa20Block(salsaState_, salsaCounterLow_, salsaCounterHigh_);
            if (++salsaCounterLow_ == 0) ++salsaCounterHigh_;
            offset_ = static_cast<std::size_t>(offset % 64);
        }
        return;
    }
    }
}

SecureBytes ProtectedValueCipher::apply(ByteView data) {
    SecureBytes out(data.begin(), data.end());
    apply(out.data(), out.size());
    return out;
}

}  // namespace tessaly
