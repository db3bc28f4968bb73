/*
 * Checks what can be told about a database from its header alone: version, cipher, compression and
 * key derivation, both as values and as display text. The helper builds a KDBX 4 header from given
 * parameters, and each test reads it back without any key. A KDBX 3.1 file and a buffer of zeros
 * cover the older layout and the refusal of other data.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using Kind = KDBXFileSummary::KeyDerivation::Kind;
using namespace tessaly::testing;

// A KDBX 4 header alone: the summary reads nothing after it.
Bytes kdbx4Header(ByteView kdfParameters, std::uint32_t flags = 1, std::uint16_t minor = 1) {
    Bytes file = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};
    // The minor number comes before the major one because the version is a little-endian 32-bit
    // value with the major number in its upper half.
    appendUInt16(file, minor);
    appendUInt16(file, 4);
    appendField(file, 2, idBytes(KDBXIdentifiers::twofish));
    appendField(file, 3, le32(flags));
    // Empty parameters leave the field out altogether, which tests a missing field and not one of
    // zero length.
    if (!kdfParameters.empty()) appendField(file, 11, kdfParameters);
    appendField(file, 0, Bytes());
    return file;
}

TEST(FileSummary, Kdbx4KeyDerivations) {
    const Bytes argon2idUUID = idBytes(KDBXIdentifiers::argon2id);
    struct Case {
        const char* name;
        Bytes parameters;
        // Values the header lacks get defaults, such as 3 iterations, 1 thread and 67108864 bytes,
        // shown as 64 MB (67108864 / 1048576). Rounds stored with the 32-bit type are not accepted
        // and count as 0.
        KDBXFileSummary::KeyDerivation expected;
        std::optional<std::string> text;
    } cases[] = {
        {"argon2id", argon2Parameters(KDBXIdentifiers::argon2id, 2, 67108864, 2), {Kind::argon2id, 0, 2, 67108864, 2},
         "64 MB \u00B7 2 iterations \u00B7 2 threads"},
        {"argon2d without M", variantMap({{0x42, "$UUID", idBytes(KDBXIdentifiers::argon2d)}}),
         {Kind::argon2d, 0, 3, 67108864, 1}, "64 MB \u00B7 3 iterations \u00B7 1 threads"},
        {"aes-kdf", aesKdfParameters(60000), {Kind::aesKDF, 60000, 0, 0, 0}, "60,000 rounds"},
        {"aes-kdf with 32-bit rounds",
         variantMap({{0x42, "$UUID", idBytes(KDBXIdentifiers::aesKDF)}, {0x04, "R", le32(6000)}}),
         {Kind::aesKDF, 0, 0, 0, 0}, "0 rounds"},
        {"other uuid", variantMap({{0x42, "$UUID", Bytes(16, 9)}}), {}, std::nullopt},
        {"uuid as text", variantMap({{0x18, "$UUID", argon2idUUID}}), {}, std::nullopt},
        {"no parameters", Bytes(), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = KDBXFileSummary::read(kdbx4Header(c.parameters));
        EXPECT_EQ(summary.keyDerivation, c.expected);
        EXPECT_EQ(summary.keyDerivationText(), c.text);
        EXPECT_EQ(summary.cipher, KDBXOuterCipher::twofish256CBC);
        EXPECT_TRUE(summary.isCompressed);
    }
}

TEST(FileSummary, VersionTextCompressionAndErrors) {
    // Flag value 1 means compressed, so 2 must read as uncompressed.
    const auto v40 = KDBXFileSummary::read(kdbx4Header(Bytes(), 2, 0));
    EXPECT_EQ(v40.formatVersionText(), "KDBX 4.0");
    EXPECT_FALSE(v40.isCompressed);
    Kdbx31Layout legacy;
    legacy.rounds = 6000;
    // An unknown cipher leaves only the cipher empty; the version and the rounds are still
    // reported.
    legacy.cipherID = Bytes(16, 1);
    const auto v31 = KDBXFileSummary::read(buildKdbx31(legacy, passwordKey("x")));
    EXPECT_EQ(v31.formatVersionText(), "KDBX 3.1");
    EXPECT_FALSE(v31.cipher);
    EXPECT_EQ(v31.keyDerivation, (KDBXFileSummary::KeyDerivation{Kind::aesKDF, 6000, 0, 0, 0}));
    EXPECT_EQ(v31.keyDerivationText(), "6,000 rounds");
    // Twelve bytes are long enough for the signature and version, so it is their content that is
    // refused.
    EXPECT_THROW(KDBXFileSummary::read(Bytes(12, 0)), KDBXParser::ParseError);
}

}  // namespace
}  // namespace tessaly
