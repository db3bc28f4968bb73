#pragma once

// The inner random stream that masks protected values of the XML payload: one keystream
// for the whole document, consumed value by value in document order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

class ProtectedValueCipher {
public:
    enum class Mode { salsa20, chacha20, none };

    static constexpr std::uint32_t salsa20StreamID = 2;
    static constexpr std::uint32_t chacha20StreamID = 3;

    // Never fails: an identifier other than 2 or 3 masks nothing.
    ProtectedValueCipher(std::uint32_t streamID, ByteView innerStreamKey);
    ProtectedValueCipher(const ProtectedValueCipher&) = delete;
    ProtectedValueCipher& operator=(const ProtectedValueCipher&) = delete;
    ~ProtectedValueCipher();

    Mode mode() const noexcept { return mode_; }

    // XORs the next keystream bytes into the buffer and advances the stream by its length.
    void apply(std::uint8_t* data, std::size_t size) noexcept;
    SecureBytes apply(ByteView data);

    // Bytes of keystream consumed so far, whatever the mode.
    std::uint64_t position() const noexcept { return position_; }
    // Continues from a byte offset of the keystream, so that parts of one document can be
    // unmasked apart from each other.
    void seek(std::uint64_t offset) noexcept;

    // Salsa20/20 keystream block for a 64-bit block counter.
    static std::array<std::uint8_t, 64> salsa20Block(const std::array<std::uint32_t, 16>& state,
                                                     std::uint32_t counterLow, std::uint32_t counterHigh) noexcept;

private:
    Mode mode_ = Mode::none;
    std::array<std::uint32_t, 16> salsaState_{};
    std::uint32_t salsaCounterLow_ = 0;
    std::uint32_t salsaCounterHigh_ = 0;
    std::array<std::uint8_t, 64> keystreamBlock_{};
    std::size_t offset_ = 64;  // no block yet
    std::optional<KDBXCrypto::ChaCha20Keystream> chacha_;
    std::uint64_t position_ = 0;
};

}  // namespace tessaly
