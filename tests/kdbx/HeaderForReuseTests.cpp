/*
 * Checks that KDBXParser::readKDBX4Header gives the same header as readKDBX4Payload, which serves
 * as the reference. The tests build KDBX 4 files in memory with one shared key, read each of them
 * through both calls and compare the results. Where a file can be read, expectSameHeader goes
 * field by field; where it cannot, both calls must fail in the same way.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

const SecureBytes reuseKey = passwordKey("reuse");
const KDFExecutionPolicy reusePolicy = KDFExecutionPolicy::application();

void expectSameHeader(const KDBXParser::Header& quick, const KDBXParser::Header& full) {
    EXPECT_EQ(quick.cipherID, full.cipherID);
    EXPECT_EQ(quick.compressionFlags, full.compressionFlags);
    EXPECT_EQ(quick.kdfParameters, full.kdfParameters);
    EXPECT_EQ(quick.headerData, full.headerData);
    EXPECT_EQ(quick.innerStreamID, full.innerStreamID);
    EXPECT_EQ(quick.innerStreamKey, full.innerStreamKey);
    EXPECT_EQ(quick.innerHeaderBinaryFields, full.innerHeaderBinaryFields);
    EXPECT_EQ(quick.unknownInnerHeaderFields, full.unknownInnerHeaderFields);
}

// The header read for writing the file again equals the one a full read gives, whatever
// the cipher, compression, block size and attachment size.
TEST(HeaderForReuse, MatchesTheFullRead) {
    const Bytes xml = toBytes("<?xml version=\"1.0\"?><KeePassFile><Meta/><Root/></KeePassFile>");
    // The i >> 7 term shifts the pattern every 128 bytes, so the attachment is not just one
    // 256-byte run repeated.
    Bytes big(50000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
    const std::vector<Bytes> binaries = {Bytes{1, 'a', 'b'}, big};
    for (auto cipher : {KDBXOuterCipher::aes256CBC, KDBXOuterCipher::chacha20, KDBXOuterCipher::twofish256CBC}) {
        for (std::uint32_t flags : {0u, 1u}) {
            // Uncompressed, the 50,000-byte attachment alone spans over 780 blocks of 64 bytes,
            // while one block of 1 MiB holds the whole payload.
            for (std::size_t blockSize : {std::size_t{64}, std::size_t{1} << 20}) {
                SCOPED_TRACE(::testing::Message() << static_cast<int>(cipher) << " flags " << flags << " block " << blockSize);
                Kdbx4Layout layout;
                layout.cipher = cipher;
                layout.compressionFlags = flags;
                layout.blockSize = blockSize;
                Bytes payload = innerHeader(3, Bytes(64, 0x42), binaries);
                payload.insert(payload.end(), xml.begin(), xml.end());
                // With flag 1 the inner header and the XML are compressed together as one stream,
                // unlike the layout in the next test.
                layout.payload = flags == 1 ? KDBXCrypto::gzipCompress(payload) : payload;
                const Bytes file = buildKdbx4(layout, reuseKey);
                expectSameHeader(KDBXParser::readKDBX4Header(file, reuseKey, reusePolicy),
                                 KDBXParser::readKDBX4Payload(file, reuseKey, reusePolicy).header);
            }
        }
    }
}

// Layouts the quick road cannot read end on the full read's answer.
TEST(HeaderForReuse, OddLayoutsAndFailuresFollowTheFullRead) {
    const Bytes xml = toBytes("<?xml version=\"1.0\"?><KeePassFile/>");
    Kdbx4Layout layout;
    layout.compressionFlags = 1;
    layout.blockSize = 32;
    // An uncompressed inner header before a compressed document.
    layout.payload = innerHeader(3, Bytes(64, 7));
    const Bytes compressed = KDBXCrypto::gzipCompress(xml);
    layout.payload.insert(layout.payload.end(), compressed.begin(), compressed.end());
    const Bytes file = buildKdbx4(layout, reuseKey);
    expectSameHeader(KDBXParser::readKDBX4Header(file, reuseKey, reusePolicy), KDBXParser::readKDBX4Payload(file, reuseKey, reusePolicy).header);

    EXPECT_EQ(outcome([&] { KDBXParser::readKDBX4Header(file, passwordKey("wrong"), reusePolicy); }),
              outcome([&] { KDBXParser::readKDBX4Payload(file, passwordKey("wrong"), reusePolicy); }));
    // A KDBX 4 file closes with an empty block of 36 bytes, a 32-byte HMAC and a 4-byte length, so
    // 40 bytes from the end lies before it, far behind the inner header. A header read that
    // stopped once it had its fields would miss this damage and differ from the full read.
    Bytes damaged = file;
    damaged[damaged.size() - 40] ^= 1;
    EXPECT_EQ(outcome([&] { KDBXParser::readKDBX4Header(damaged, reuseKey, reusePolicy); }),
              outcome([&] { KDBXParser::readKDBX4Payload(damaged, reuseKey, reusePolicy); }));
}

}  // namespace
}  // namespace tessaly
