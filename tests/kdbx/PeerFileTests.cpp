/*
 * Opens KDBX databases from the peer fixtures folder and checks that they decrypt, or fail with
 * the expected error. A test that decrypts loads the bytes with peerFile, builds composite key
 * bytes with keyOf or testing::passwordKey, and hands both to the reader for that format. Success
 * is judged by a marker found in the decrypted text and by the parsed header, without building a
 * tree. The version and summary tests need no key, because they use only the file bytes. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using KDBXCrypto::CryptoError;
using KDBXParser::FileVersion;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

// EXPECT is used because ASSERT cannot return from a function that has a result. A missing file
// therefore yields empty bytes and the caller goes on, with the file name already in the report.
Bytes peerFile(const std::string& name) {
    std::ifstream in(std::string(CALVENTO_PEER_FIXTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An absent password is passed on as nullopt, not as an empty string, so a database locked by a
// key file alone gets no password part.
SecureBytes keyOf(std::optional<std::string_view> password, std::optional<std::string> keyFile = std::nullopt) {
    const Bytes data = keyFile ? peerFile(*keyFile) : Bytes();
    // The optional view points into data, which is why data is a local that outlives this call.
    const SymmetricKey key =
        KDBXCrypto::compositeKey(password, keyFile ? std::optional<ByteView>(data) : std::nullopt);
    // The bytes are copied out because key is destroyed on return.
    return SecureBytes(key.bytes().begin(), key.bytes().end());
}

std::string xmlOf(const KDBXParser::DecryptedPayload& payload) {
    return std::string(payload.xml.begin(), payload.xml.end());
}

TEST(PeerFiles, Kdbx31FilesDecryptToTheirXml) {
    struct Case {
        const char* file;
        SecureBytes key;
        const char* marker;
    };
    // The NonAscii password is three characters but six bytes of UTF-8, so it matches only if the
    // bytes are hashed unchanged.
    const Case cases[] = {
        {"NewDatabase.kdbx", keyOf("a"), "<KeePassFile>"},
        {"ProtectedStrings.kdbx", keyOf("masterpw"), "Protected=\"True\""},
        {"NonAscii.kdbx", keyOf("\xCE\x94\xC3\xB6\xD8\xB6"), "NonAsciiTest"},
        // Written with a password key of zero bytes, which this program's forms never make.
        {"Compressed.kdbx", testing::passwordKey(""), "<KeePassFile>"},
        {"RecycleBinWithData.kdbx", keyOf("123"), "<RecycleBinUUID>"},
        {"FileKeyXmlV2.kdbx", keyOf(std::nullopt, "FileKeyXmlV2.keyx"), "<KeePassFile>"},
        // Its header hash lives in the XML, which the XML reader checks; the container opens.
        {"BrokenHeaderHash.kdbx", testing::passwordKey(""), "<HeaderHash>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes file = peerFile(c.file);
        // ASSERT ends the whole test here, so later cases do not run once one file has the wrong
        // version.
        ASSERT_EQ(KDBXParser::detectVersion(file), FileVersion::kdbx3_1());
        const auto payload = KDBXParser::readKDBX3Payload(file, c.key);
        EXPECT_TRUE(KDBXParser::looksLikeXML(payload.xml));
        EXPECT_NE(xmlOf(payload).find(c.marker), std::string::npos);
        EXPECT_EQ(payload.header.formatVersion, FileVersion::kdbx3_1());
        EXPECT_EQ(payload.header.innerStreamID, 2u);  // Salsa20
        EXPECT_EQ(payload.header.innerStreamKey.size(), 32u);
        // KDBX 3.1 keeps its transform seed and rounds in header fields of their own; the
        // parameter map belongs to version 4.
        EXPECT_TRUE(payload.header.kdfParameters.empty());
    }
}

TEST(PeerFiles, Kdbx31WrongKeyIsTheStreamStartError) {
    for (const char* name : {"NewDatabase.kdbx", "NonAscii.kdbx"}) {
        try {
            KDBXParser::readKDBX3Payload(peerFile(name), keyOf("not it"));
            // FAIL returns from the test instead of throwing, so the handler below sees only
            // errors from the reader.
            FAIL() << name;
        } catch (const ParseError& e) {
            EXPECT_EQ(e.code(), ParseErrorCode::invalidStreamStartBytes) << name;
        }
    }
}

TEST(PeerFiles, Kdbx4FilesWithArgon2dDecrypt) {
    const auto policy = KDFExecutionPolicy::application();
    const auto format400 = KDBXParser::readKDBX4Payload(peerFile("Format400.kdbx"), keyOf("t"), policy);
    EXPECT_EQ(format400.header.formatVersion, FileVersion::kdbx4(0));
    EXPECT_EQ(outerCipherFromID(format400.header.cipherID), KDBXOuterCipher::chacha20);
    EXPECT_EQ(format400.header.innerStreamID, 3u);
    EXPECT_NE(xmlOf(format400).find("<KeePassFile>"), std::string::npos);

    const auto keyFile =
        KDBXParser::readKDBX4Payload(peerFile("KeyFileProtected.kdbx"), keyOf("a", "KeyFileProtected.key"), policy);
    EXPECT_EQ(outerCipherFromID(keyFile.header.cipherID), KDBXOuterCipher::aes256CBC);
    EXPECT_NE(xmlOf(keyFile).find("<KeePassFile>"), std::string::npos);

    // The same file opened above with password and key file, so the missing key file is the one
    // cause of this mismatch.
    try {
        KDBXParser::readKDBX4Payload(peerFile("KeyFileProtected.kdbx"), keyOf("a"), policy);
        FAIL();
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), KDBXCrypto::CryptoErrorCode::hmacMismatch);
    }
    // 128 MiB of Argon2 memory is more than this policy allows: refused before it runs.
    try {
        // The limit is 64 << 20, or 64 MiB, half of what the file asks for. The key lacks its key
        // file too, yet the error is about resources, which shows that the limit is tested before
        // the key.
        KDBXParser::readKDBX4Payload(peerFile("KeyFileProtected.kdbx"), keyOf("a"), {64 << 20, 1ULL << 40, 4});
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_EQ(e.code(), ParseErrorCode::kdfResourceLimitExceeded);
        // The error reports what the file demands, not the limit: 2 iterations and 128 << 20 =
        // 134,217,728 bytes.
        EXPECT_EQ(e.iterations(), 2u);
        EXPECT_EQ(e.memoryBytes(), 128u << 20);
    }
}

TEST(PeerFiles, OlderFormatIsRefused) {
    try {
        KDBXParser::detectVersion(peerFile("FileKeyHex.kdbx"));
        FAIL();
    } catch (const ParseError& e) {
        // Comparing the whole error also checks the version number it carries, not just its code.
        EXPECT_EQ(e, ParseError::unsupportedVersion(2));
    }
}

TEST(PeerFiles, Summaries) {
    const auto newDatabase = KDBXFileSummary::read(peerFile("NewDatabase.kdbx"));
    EXPECT_EQ(newDatabase.formatVersionText(), "KDBX 3.1");
    EXPECT_EQ(newDatabase.cipher, KDBXOuterCipher::aes256CBC);
    EXPECT_EQ(newDatabase.keyDerivationText(), "2,752,293 rounds");

    const auto format400 = KDBXFileSummary::read(peerFile("Format400.kdbx"));
    EXPECT_EQ(format400.formatVersionText(), "KDBX 4.0");
    EXPECT_EQ(format400.cipher, KDBXOuterCipher::chacha20);
    EXPECT_EQ(format400.keyDerivation.kind, KDBXFileSummary::KeyDerivation::Kind::argon2d);
    EXPECT_EQ(format400.keyDerivation.iterations, 2u);
    // Memory is given in bytes: 1 << 20 is 1,048,576, or 1 MiB.
    EXPECT_EQ(format400.keyDerivation.memoryBytes, 1u << 20);
}

}  // namespace
}  // namespace tessaly
