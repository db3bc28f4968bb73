#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"

namespace tessaly {
namespace {

Bytes readFixture(const char* name) {
    std::ifstream in(std::string(CALVENTO_FIXTURES_DIR) + "/keyfiles/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A DOCTYPE used to make the key file count as binary and hash to another key, so a
// database that keepassxc-cli opens with this file did not open here.
TEST(KeyFilePeers, ADoctypeKeyFileOpensWhatThePeerProgramOpens) {
    const Bytes keyFile = readFixture("DoctypeKeyFile.keyx");
    const SymmetricKey key = KDBXCrypto::compositeKey("pw", ByteView(keyFile));
    const auto payload = KDBXParser::readKDBX3Payload(readFixture("DoctypeKeyFile.kdbx"), key.bytes());
    const std::string xml(payload.xml.begin(), payload.xml.end());
    EXPECT_NE(xml.find("<Value>Bank</Value>"), std::string::npos);
}

}  // namespace
}  // namespace tessaly
