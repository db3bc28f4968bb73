/*
 * Either parameter map can be passed as the kdf argument of the header builder, which yields a
 * KDBX 4 header without parsing a file.
 */
#pragma once

// Small key-derivation settings and headers for files written in tests.

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly::testing {

// The salt is fixed, so the same key and rounds derive the same result on each run.
inline KDBXParser::VariantMap aesKDFParameters(std::uint64_t rounds = 10) {
    return {{"$UUID", idBytes(KDBXIdentifiers::aesKDF)}, {"R", rounds}, {"S", Bytes(32, 0xAB)}};
}

inline KDBXParser::VariantMap argon2Parameters(const KDBXIdentifiers::UUIDBytes& id, Bytes salt = Bytes(32, 0xAB)) {
    return {{"$UUID", idBytes(id)},       {"I", std::uint64_t{1}}, {"M", std::uint64_t{65536}},
            {"P", std::uint32_t{1}},      {"V", std::uint32_t{0x13}}, {"S", std::move(salt)}};
}

inline KDBXParser::Header existingHeader(const KDBXIdentifiers::UUIDBytes& cipher, KDBXParser::VariantMap kdf,
                                         std::uint32_t compression = 1) {
    KDBXParser::Header header;
    header.formatVersion = KDBXParser::FileVersion::kdbx4(0);
    header.cipherID = idBytes(cipher);
    // 1 stands for gzip, 0 for an uncompressed payload.
    header.compressionFlags = compression;
    header.kdfParameters = std::move(kdf);
    header.innerStreamID = 3;
    return header;
}

}  // namespace tessaly::testing
