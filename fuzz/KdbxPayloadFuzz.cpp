// Seals the input as the decrypted payload of a valid file (a fixed password, a cheap
// key derivation), so that mutations get past the header hash and the block HMACs and
// reach what follows decryption: the inner header, gzip and its fallbacks, the streamed
// and two-thread XML roads and the KDBX 3.1 inflate.
//
// The first byte chooses the road:
//   bit 0     KDBX 4 (the rest is inner header and XML) or KDBX 3.1 (the rest is XML)
//   bits 1-2  1: gzipped here; 2: the compression flag set over the raw bytes; else none
//             (the inflate ring's zeroed megabytes make gzip inputs the slow ones)
//   bit 3     thread thresholds lowered, so small inputs take the threaded roads
//   bits 4-7  all set: the middle third is repeated past the two-thread threshold (slow,
//             so kept rare)

#include <cstddef>
#include <cstdint>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/platform/Error.hpp"
#include "kdbx/KdbxTestFiles.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

const SecureBytes& fuzzKey() {
    static const SecureBytes key = passwordKey("fuzz");
    return key;
}

const SymmetricKey& sessionKey() {
    static const SymmetricKey key(Bytes(32, 0x5A));
    return key;
}

// A B C becomes A B B ... B C, just past the size at which the XML gets a second thread.
Bytes expanded(ByteView payload) {
    const std::size_t target = KDBXXMLParser::defaultTwoThreadThreshold + 1024;
    const std::size_t from = payload.size() / 3, to = 2 * payload.size() / 3;
    if (from == to) return Bytes(payload.begin(), payload.end());
    Bytes out(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(to));
    out.reserve(target + payload.size());
    while (out.size() + (payload.size() - to) < target)
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(from),
                   payload.begin() + static_cast<std::ptrdiff_t>(to));
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(to), payload.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t road = data[0];
    const bool legacy = road & 1;
    const unsigned compression = (road >> 1) & 3;
    const bool lowered = road & 8;
    const bool expand = (road & 0xF0) == 0xF0;

    Bytes payload = expand ? expanded(ByteView(data + 1, size - 1)) : Bytes(data + 1, data + size);
    if (compression == 1) payload = KDBXCrypto::gzipCompress(payload);
    const std::uint32_t flags = compression == 1 || compression == 2 ? 1 : 0;

    KDBXCrypto::InflatePipe::setThreadThresholdForTesting(lowered ? 64 : KDBXCrypto::InflatePipe::defaultThreadThreshold);
    KDBXXMLParser::setTwoThreadThresholdForTesting(lowered ? 256 : KDBXXMLParser::defaultTwoThreadThreshold);
    try {
        if (legacy) {
            Kdbx31Layout layout;
            layout.compressionFlags = flags;
            layout.xml = std::move(payload);
            KDBXParser::parseKDBX3(buildKdbx31(layout, fuzzKey()), fuzzKey(), sessionKey());
        } else {
            Kdbx4Layout layout;
            layout.compressionFlags = flags;
            layout.payload = std::move(payload);
            KDBXParser::parseKDBX4(buildKdbx4(layout, fuzzKey()), fuzzKey(), sessionKey(),
                                   {16 << 20, 64 << 20, 4});
        }
    } catch (const Error&) {
        // Typed errors are the expected way out; anything else is a finding.
    }
    return 0;
}
