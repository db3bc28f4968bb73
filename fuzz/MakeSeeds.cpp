// Writes the fuzzers' seed corpora: small files of each version, cipher and compression
// for the container target, and road-prefixed payloads for the sealed-payload target.

#include <fstream>
#include <iostream>
#include <string>

#include "Tessaly/kdbx/Gzip.hpp"
#include "kdbx/KdbxTestFiles.hpp"

using namespace tessaly;
using namespace tessaly::testing;

int main(int argc, char** argv) {
    // Both directories must be given, and a wrong count ends with 2 before a file is written. They
    // must exist already, since an ofstream creates files but no folders.
    if (argc != 3) {
        std::cerr << "usage: kdbx_fuzz_seeds CONTAINER_DIRECTORY PAYLOAD_DIRECTORY\n";
        return 2;
    }
    std::string dir = argv[1];
    const SecureBytes key = passwordKey("fuzz");
    const std::string xml = "<?xml version=\"1.0\"?><KeePassFile><Root/></KeePassFile>";
    // The inner header and the XML are joined into one KDBX 4 payload here. The second half of
    // main cuts the 55 XML bytes off again to get the bare header.
    Bytes payload = innerHeader(3, Bytes(64, 1), {Bytes{1, 'x'}});
    append(payload, view(xml));
    int n = 0;
    // Captures dir and n by reference, so changing them later redirects it: after dir = argv[2]
    // and n = 0 the numbering restarts at seed0 in the other directory.
    auto write = [&](const Bytes& file) {
        std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    };
    for (auto cipher : {KDBXOuterCipher::aes256CBC, KDBXOuterCipher::chacha20, KDBXOuterCipher::twofish256CBC}) {
        Kdbx4Layout layout;
        layout.cipher = cipher;
        layout.payload = payload;
        // Smaller than the payload, so the content spans several blocks.
        layout.blockSize = 32;
        write(buildKdbx4(layout, key));
    }
    Kdbx4Layout compressed;
    compressed.compressionFlags = 1;
    compressed.payload = KDBXCrypto::gzipCompress(payload);
    compressed.kdfParameters = argon2Parameters(KDBXIdentifiers::argon2d, 1, 65536, 1);
    write(buildKdbx4(compressed, key));
    Kdbx31Layout legacy;
    legacy.xml = toBytes(xml);
    legacy.blockSize = 16;
    write(buildKdbx31(legacy, key));
    // The same layout again, still with 16-byte blocks. The flag and the gzipped XML must change
    // together, or the header would contradict the content.
    legacy.compressionFlags = 1;
    legacy.xml = KDBXCrypto::gzipCompress(toBytes(xml));
    write(buildKdbx31(legacy, key));
    // Two bare structures without a container around them, a parameter map and a run of hashed
    // blocks, become seed6 and seed7.
    write(variantMap({{0x42, "$UUID", Bytes(16, 2)}, {0x05, "R", le64(6)}, {0x18, "t", toBytes("x")}}));
    write(hashedBlocks(toBytes(xml), 8));

    // The payload target's first byte picks the road (see KdbxPayloadFuzz.cpp).
    dir = argv[2];
    n = 0;
    const std::string entries =
        "<?xml version=\"1.0\"?><KeePassFile><Meta><Binaries><Binary ID=\"0\" Compressed=\"True\">"
        "H4sIAAAAAAACAytJLS4BAAx+f9gEAAAA</Binary></Binaries></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>"
        "<Name>G</Name><Entry><UUID>AQEBAQEBAQEBAQEBAQEBAQ==</UUID><String><Key>Title</Key><Value>t</Value></String>"
        "<String><Key>Password</Key><Value Protected=\"True\">AAECAw==</Value></String><Binary><Key>a</Key>"
        "<Value Ref=\"0\"/></Binary><History/></Entry><Entry><UUID>AgICAgICAgICAgICAgICAg==</UUID>"
        "<String><Key>Notes</Key><Value>n &amp; m</Value></String></Entry></Group></Root></KeePassFile>";
    for (const std::uint8_t road : {0, 1, 2, 3, 4, 5, 6, 7, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0xF0, 0xF1}) {
        const bool legacy = road & 1;
        Bytes body = legacy ? Bytes() : payload;
        // Drops the short XML from the end and keeps the inner header, so that the fuller document
        // can follow it. Odd roads carry no inner header.
        if (!legacy) body.resize(body.size() - xml.size());
        append(body, view(entries));
        // Bits 1 and 2 of the road choose the compression: 4 >> 1 is 2, so roads 4, 5, 0x1C and
        // 0x1D are gzipped.
        if (((road >> 1) & 3) == 2) body = KDBXCrypto::gzipCompress(body);
        Bytes seed{road};
        append(seed, body);
        write(seed);
    }
    return 0;
}
