#include <gtest/gtest.h>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/Error.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

const SecureBytes flipKey = passwordKey("flip");
const std::string flipXml = "<?xml version=\"1.0\"?><KeePassFile><Root/></KeePassFile>";

// What a read ends with: success, or the text of a typed error. Anything else escapes.
std::string flipOutcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// Every flipped bit of a KDBX 4 file is caught: the header by its hash, the rest by the
// HMACs, so nothing decrypts from a damaged file.
TEST(FlippedBytes, Kdbx4NeverReadsDamage) {
    Kdbx4Layout layout;
    Bytes payload = innerHeader(3, Bytes(64, 1));
    append(payload, view(flipXml));
    layout.payload = KDBXCrypto::gzipCompress(payload);
    layout.compressionFlags = 1;
    layout.blockSize = 32;
    layout.kdfParameters = aesKdfParameters(1);
    const Bytes file = buildKdbx4(layout, flipKey);
    const KDFExecutionPolicy policy = KDFExecutionPolicy::application();
    for (std::size_t at = 0; at < file.size(); ++at) {
        Bytes damaged = file;
        damaged[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        EXPECT_NE(flipOutcome([&] { KDBXParser::readKDBX4Payload(damaged, flipKey, policy); }), "") << at;
    }
}

// KDBX 3.1 does not authenticate its header here (its hash sits in the XML), so a flip in
// some header bytes may still read; every other flip is a typed error.
TEST(FlippedBytes, Kdbx31DamageOutsideTheHeaderIsAlwaysCaught) {
    Kdbx31Layout layout;
    layout.xml = KDBXCrypto::gzipCompress(toBytes(flipXml));
    layout.compressionFlags = 1;
    layout.blockSize = 16;
    layout.rounds = 3;
    const Bytes file = buildKdbx31(layout, flipKey);
    const std::size_t payloadOffset = KDBXParser::readLegacyHeader(file).payloadOffset;
    for (std::size_t at = 0; at < file.size(); ++at) {
        Bytes damaged = file;
        damaged[at] ^= 0x80;  // the high bit keeps a flipped round count out of range or small
        const std::string result = flipOutcome([&] { KDBXParser::readKDBX3Payload(damaged, flipKey); });
        // A changed compression flag hands on the gzip bytes, which the XML reader refuses.
        if (result.empty()) {
            EXPECT_LT(at, payloadOffset) << at;
        }
    }
}

}  // namespace
}  // namespace tessaly
