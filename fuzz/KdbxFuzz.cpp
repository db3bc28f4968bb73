// Feeds one input to every reader of the container format. Only typed errors may
// come out; anything else (a crash, a sanitizer report, a stray exception) is a finding.

#include <cstddef>
#include <cstdint>

#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

using namespace tessaly;

namespace {

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const Error&) {
    }
}

const SecureBytes& fuzzKey() {
    // The seeds are written for the password "fuzz".
    static const SecureBytes key = crypto::sha256<SecureBytes>(crypto::sha256(view("fuzz")));
    return key;
}

const SymmetricKey& sessionKey() {
    static const SymmetricKey key(Bytes(32, 0x5A));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    guarded([&] { KDBXParser::detectVersion(input); });
    guarded([&] {
        KDBXParser::ByteReader reader(input);
        KDBXParser::readSignatureAndVersion(reader);
        KDBXParser::readOuterHeader(reader);
    });
    guarded([&] { KDBXParser::readVariantMap(input); });
    guarded([&] {
        const auto summary = KDBXFileSummary::read(input);
        summary.keyDerivationText();
    });
    guarded([&] {
        KDBXParser::ByteReader reader(input);
        KDBXParser::readInnerHeader(reader);
    });
    guarded([&] { KDBXParser::readHashedBlockStream(input); });
    // Small limits keep each run short: a mutated header cannot ask for much work.
    guarded([&] { KDBXParser::parseKDBX4(input, fuzzKey(), sessionKey(), {16 << 20, 64 << 20, 4}); });
    guarded([&] {
        const auto legacy = KDBXParser::readLegacyHeader(input);
        if (legacy.transformRounds <= 1000) KDBXParser::parseKDBX3(input, fuzzKey(), sessionKey());
    });
    // The input as an XML payload, unmasked without a stream and with each stream cipher.
    for (std::uint32_t streamID : {0u, 2u, 3u}) {
        guarded([&] {
            KDBXXMLParser parser(input, view("fuzz"), streamID, sessionKey());
            parser.parse();
        });
    }
    return 0;
}
