// Writes the fuzzer's seed corpus: small files of each version, cipher and compression.

#include <fstream>
#include <iostream>
#include <string>

#include "Tessaly/kdbx/Gzip.hpp"
#include "kdbx/KdbxTestFiles.hpp"

using namespace tessaly;
using namespace tessaly::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kdbx_fuzz_seeds DIRECTORY\n";
        return 2;
    }
    const std::string dir = argv[1];
    const SecureBytes key = passwordKey("fuzz");
    const std::string xml = "<?xml version=\"1.0\"?><KeePassFile><Root/></KeePassFile>";
    Bytes payload = innerHeader(3, Bytes(64, 1), {Bytes{1, 'x'}});
    append(payload, view(xml));
    int n = 0;
    auto write = [&](const Bytes& file) {
        std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    };
    for (auto cipher : {KDBXOuterCipher::aes256CBC, KDBXOuterCipher::chacha20, KDBXOuterCipher::twofish256CBC}) {
        Kdbx4Layout layout;
        layout.cipher = cipher;
        layout.payload = payload;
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
    legacy.compressionFlags = 1;
    legacy.xml = KDBXCrypto::gzipCompress(toBytes(xml));
    write(buildKdbx31(legacy, key));
    write(variantMap({{0x42, "$UUID", Bytes(16, 2)}, {0x05, "R", le64(6)}, {0x18, "t", toBytes("x")}}));
    write(hashedBlocks(toBytes(xml), 8));
    return 0;
}
