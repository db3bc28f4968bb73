// Seals the input as the decrypted payload of a valid file (a fixed password, a cheap
// key derivation done once for all inputs), so that mutations get past the header hash and the block HMACs and
// reach what follows decryption: the inner header, gzip and its fallbacks, the streamed
// and two-thread XML roads and the KDBX 3.1 inflate.
//
// The first byte chooses the road:
//   bit 0     KDBX 4 (the rest is inner header and XML) or KDBX 3.1 (the rest is XML)
//   bits 1-2  1: gzipped here, in stored blocks; 2: the compression flag set over the raw
//             bytes, which then reach inflate as they are; else none
//   bits 3-4  both set: thread thresholds lowered, so small inputs take the threaded roads
//             (a quarter of the roads); their inflate and XML threads are parked between
//             inputs and reused, since starting threads costs more than the rest of a run
//   bits 4-7  all set: the outer blocks are 64 bytes, so their boundaries fall inside the
//             payload
// Every road stays small: an input that grew to megabytes before it is read would cost as
// much as thousands of small ones. The real thresholds and block sizes are the tests' part.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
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

// One sealer per header and block size, made once: the key derivation, the header with
// its hash and HMAC and the blocks' HMAC keys are the same for every input, which only
// seals and reads.
template <class Sealer, class Layout>
Sealer& sealerFor(std::uint32_t flags, bool smallBlocks) {
    static std::optional<Sealer> made[2][2];
    std::optional<Sealer>& sealer = made[flags][smallBlocks ? 1 : 0];
    if (!sealer) {
        Layout layout;
        layout.compressionFlags = flags;
        layout.blockSize = smallBlocks ? 64 : std::size_t{1} << 20;
        sealer.emplace(layout, fuzzKey());
    }
    return *sealer;
}

// A gzip member of stored blocks: it inflates to the payload, as deflate's output would,
// without deflate's half a megabyte of state set up and wiped for every input.
Bytes storedGzip(ByteView payload) {
    Bytes out{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min<std::size_t>(payload.size() - offset, 0xFFFF);
        const bool last = offset + n == payload.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(~n));
        out.push_back(static_cast<std::uint8_t>(~n >> 8));
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    } while (offset < payload.size());
    const auto crc = static_cast<std::uint32_t>(crc32(0, payload.data(), static_cast<uInt>(payload.size())));
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (const std::uint32_t word : {crc, length})
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The inflate worker and the XML replay run at once: two threads serve every input.
    KDBXCrypto::PipeThread::keepParked(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t road = data[0];
    const bool legacy = road & 1;
    const unsigned compression = (road >> 1) & 3;
    const bool lowered = (road & 0x18) == 0x18;
    const bool smallBlocks = (road & 0xF0) == 0xF0;

    Bytes payload(data + 1, data + size);
    if (compression == 1) payload = storedGzip(payload);
    const std::uint32_t flags = compression == 1 || compression == 2 ? 1 : 0;

    KDBXCrypto::InflatePipe::setThreadThresholdForTesting(lowered ? 64 : KDBXCrypto::InflatePipe::defaultThreadThreshold);
    KDBXXMLParser::setTwoThreadThresholdForTesting(lowered ? 256 : KDBXXMLParser::defaultTwoThreadThreshold);
    try {
        if (legacy) {
            KDBXParser::parseKDBX3(sealerFor<Kdbx31Sealer, Kdbx31Layout>(flags, smallBlocks).seal(payload), fuzzKey(),
                                   sessionKey());
        } else {
            KDBXParser::parseKDBX4(sealerFor<Kdbx4Sealer, Kdbx4Layout>(flags, smallBlocks).seal(payload), fuzzKey(),
                                   sessionKey(), {16 << 20, 64 << 20, 4});
        }
    } catch (const Error&) {
        // Typed errors are the expected way out; anything else is a finding.
    }
    return 0;
}
