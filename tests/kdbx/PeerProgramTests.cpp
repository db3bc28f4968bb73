/*
 * Decrypts databases made by keepassxc-cli, some stored as fixtures and one created while the test
 * runs. Both tests follow the same path: read the file, derive the key, decrypt with
 * readKDBX3Payload and search the XML for known text. The inner stream is not undone, so titles
 * and user names can be found but protected values cannot. The fresh database needs the installed
 * tool and is skipped without it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string fixture(const char* name) { return std::string(CALVENTO_FIXTURES_DIR) + "/kdbx/" + name; }

// This is a plain text search, so callers include the Value tags to match a complete value and not
// part of a longer one.
bool contains(const Bytes& xml, std::string_view text) {
    return std::string(xml.begin(), xml.end()).find(text) != std::string::npos;
}

// Made by scripts/make-kdbx-fixtures.sh with keepassxc-cli.
TEST(PeerProgramFixtures, PasswordAndKeyFileDatabasesDecrypt) {
    const auto withPassword = KDBXParser::readKDBX3Payload(readFile(fixture("CliPassword.kdbx")),
                                                           testing::passwordKey("correct horse"));
    EXPECT_TRUE(contains(withPassword.xml, "<Value>Mail</Value>"));
    EXPECT_TRUE(contains(withPassword.xml, "<Value>alice</Value>"));
    EXPECT_TRUE(contains(withPassword.xml, "Protected=\"True\""));
    EXPECT_FALSE(contains(withPassword.xml, "hunter2"));  // masked by the inner stream

    const Bytes keyFile = readFile(fixture("CliKeyFile.key"));
    const SymmetricKey key = KDBXCrypto::compositeKey("pw", ByteView(keyFile));
    const auto withKeyFile = KDBXParser::readKDBX3Payload(readFile(fixture("CliKeyFile.kdbx")), key.bytes());
    EXPECT_TRUE(contains(withKeyFile.xml, "<Value>Bank</Value>"));

    // The password is right but the key file is left out, so the derived key differs and the
    // decrypted start bytes do not match those in the header.
    try {
        KDBXParser::readKDBX3Payload(readFile(fixture("CliKeyFile.kdbx")), testing::passwordKey("pw"));
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_EQ(e.code(), ParseErrorCode::invalidStreamStartBytes);
    }
}

// A database the installed peer program makes now, not only the committed one.
TEST(PeerProgram, FreshDatabaseDecrypts) {
    if (access("/usr/bin/keepassxc-cli", X_OK) != 0) GTEST_SKIP() << "keepassxc-cli not installed";
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("calvento-kx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "fresh.kdbx").string();
    // The first printf sends the new password twice, to set and to repeat it. The second sends the
    // database password and then the password of the new entry. The && makes a failed creation
    // fail the whole command, which the ASSERT below then reports.
    const std::string command = "printf 'pass\\npass\\n' | keepassxc-cli db-create -q -p -t 100 '" + db +
                                "' && printf 'pass\\nzzz\\n' | keepassxc-cli add -q -p '" + db + "' Fresh";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto payload = KDBXParser::readKDBX3Payload(readFile(db), testing::passwordKey("pass"));
    EXPECT_TRUE(contains(payload.xml, "<Value>Fresh</Value>"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaly
