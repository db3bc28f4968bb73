/*
 * Hands whole key files, built in memory or read from disk, to keyMaterial and checks which of
 * three outcomes follows. The result is either a known 32-byte key, the SHA-256 of the entire
 * file, or a KeyFileError whose code errorOf extracts. Byte results are compared as lower-case
 * hex, so material and digestOf can be set against each other and against keyHex. The tests turn
 * on where the line runs between input that falls back to the digest and input that is recognised
 * as a key file but refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Tessaly/model/KeyFileProcessor.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "platform/TempFolder.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using KeyFileProcessor::KeyFileError;
using KeyFileProcessor::KeyFileErrorCode;
using testing::fromHex;
using testing::toHex;

// Lower case matters here: the tests compare this text directly with the output of toHex.
const std::string keyHex = "a7007945d07d54ba28df64341b4500fc9750dfb1d36ada2d9c32dc194c7ab01b";
// Base64 of the 32 bytes above.
const std::string keyBase64 = "pwB5RdB9VLoo32Q0G0UA/JdQ37HTatotnDLcGUx6sBs=";

std::string material(std::string_view file) {
    return toHex(KeyFileProcessor::keyMaterial(view(file)));
}

// The digest covers the file's bytes exactly as given, a trailing line break included, and is the
// expected value wherever a file is not taken as a key.
std::string digestOf(std::string_view file) { return toHex(crypto::sha256(view(file))); }

// An empty version leaves out the whole Meta element rather than writing an empty Version. The
// data element goes in unescaped, so a caller can supply attributes, CDATA or broken content.
std::string xmlKeyFile(std::string_view version, std::string_view dataElement) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n";
    if (!version.empty()) out += "  <Meta><Version>" + std::string(version) + "</Version></Meta>\n";
    out += "  <Key>" + std::string(dataElement) + "</Key>\n</KeyFile>\n";
    return out;
}

// The code returned at the end only satisfies the return type. By then ADD_FAILURE has failed the
// test, so even a caller that expects emptyKeyFile cannot pass by way of it.
KeyFileErrorCode errorOf(std::string_view file) {
    try {
        KeyFileProcessor::keyMaterial(view(file));
    } catch (const KeyFileError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no error for: " << file;
    return KeyFileErrorCode::emptyKeyFile;
}

// Binary mode keeps line breaks and zero bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so callers check the size or emptiness first.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(KeyFileProcessorTests, ErrorsCarryTheirUserTexts) {
    EXPECT_STREQ(KeyFileError(KeyFileErrorCode::emptyKeyFile).what(), "Key file is empty");
    EXPECT_STREQ(KeyFileError(KeyFileErrorCode::xmlKeyDataInvalid).what(),
                 "Key file XML contains invalid key data");
    EXPECT_STREQ(KeyFileError(KeyFileErrorCode::xmlHashMismatch).what(),
                 "Key file hash verification failed \xE2\x80\x94 file may be corrupted");
    // An empty file is an error and does not get the digest of zero bytes.
    EXPECT_EQ(errorOf(""), KeyFileErrorCode::emptyKeyFile);
}

TEST(KeyFileProcessorTests, RawAndHexForms) {
    // 26 lower-case letters and 6 capitals make 32 bytes, the length at which a file is itself the
    // key. The XML text below reaches the same length as 21 + 10 + 1, so its trailing space is
    // needed.
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEF";
    EXPECT_EQ(material(letters), toHex(letters));
    // 32 bytes that happen to be XML stay raw.
    EXPECT_EQ(material("<?xml version=\"1.0\"?><KeyFile/> "), toHex(std::string("<?xml version=\"1.0\"?><KeyFile/> ")));

    std::string upper = keyHex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::string mixed = keyHex;
    // Raising each third character mixes the cases within one text: the "a" at index 15 becomes
    // "A" while the "d" at index 8 stays small.
    for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    for (const auto& hex : {keyHex, upper, mixed}) EXPECT_EQ(material(hex), keyHex) << hex;

    // Near misses fall through to the digest, never an error.
    std::string oneBad = keyHex;
    // The length stays 64, so only the check of the digits can turn this one down.
    oneBad[40] = 'g';
    // Dropping one digit for the line break keeps the length at 64. A reader that trimmed white
    // space would be left with 63 digits; the file must be hashed with the break included.
    std::string leadingBreak = "\n" + keyHex.substr(1);
    std::string trailingBreak = keyHex.substr(1) + "\n";
    for (const auto& file : {keyHex + "\n", oneBad, leadingBreak, trailingBreak}) {
        EXPECT_EQ(material(file), digestOf(file)) << file;
    }
}

TEST(KeyFileProcessorTests, XmlVersion1ReadsStrictBase64) {
    EXPECT_EQ(material(xmlKeyFile("1.0", "<Data>" + keyBase64 + "</Data>")), keyHex);
    // With no version the data is still Base64, and white space around it is allowed.
    EXPECT_EQ(material(xmlKeyFile("", "<Data>\n  " + keyBase64 + "\n</Data>")), keyHex);
    // The version is compared as text: "2.00" is not "2.0", so the data is read as Base64 and not
    // as hex.
    EXPECT_EQ(material(xmlKeyFile("2.00", "<Data>" + keyBase64 + "</Data>")), keyHex);

    // The 31-byte key also encodes to 44 characters, since 31 and 32 bytes both fill 11 groups of
    // four. Only the decoded length tells them apart. The line break after character 20 is refused
    // although breaks around the data are accepted above.
    const std::string invalid[] = {
        "<Data>" + std::string("pwB5RdB9VLoo32Q0G0UA/JdQ37HTatotnDLcGUx6sA==") + "</Data>",  // 31 bytes
        "<Data></Data>",
        "<Data>" + keyBase64.substr(0, 20) + "\n" + keyBase64.substr(20) + "</Data>",
        "<Data>" + keyBase64.substr(0, keyBase64.size() - 1) + "</Data>",  // unpadded
        "<Data><![CDATA[" + keyBase64 + "]]></Data>",  // CDATA text is not key data
    };
    for (const auto& data : invalid) {
        // Once the file is recognised as an XML key file, bad data is an error. Falling back to
        // the digest would yield a key the user never meant.
        EXPECT_EQ(errorOf(xmlKeyFile("1.0", data)), KeyFileErrorCode::xmlKeyDataInvalid) << data;
    }
}

TEST(KeyFileProcessorTests, XmlVersion2ChecksTheHash) {
    // Eight groups of eight digits make the 64, with a tab, spaces and line breaks between them
    // that the version 2.0 reader has to skip.
    const std::string grouped = "\n  A7007945 D07D54BA 28DF6434 1B4500FC\n\t9750DFB1 D36ADA2D 9C32DC19 4C7AB01B\n";
    auto digest = toHex(crypto::sha256(fromHex(keyHex)));
    // The hash is taken over the 32 key bytes, not over their hex text, and its first 4 bytes give
    // the 8 digits of the attribute.
    const std::string goodHash = digest.substr(0, 8);

    // A missing and an empty Hash both mean that nothing is checked. The full 64-digit digest is
    // accepted as well as its first 8 digits.
    for (const auto& hashAttribute : {" Hash=\"" + goodHash + "\"", std::string(), std::string(" Hash=\"\""),
                                      " Hash=\"" + digest + "\""}) {
        EXPECT_EQ(material(xmlKeyFile("2.0", "<Data" + hashAttribute + ">" + grouped + "</Data>")), keyHex)
            << hashAttribute;
    }
    // Seven correct digits, a leading space and a digest with one byte too many are mismatches,
    // just like plainly wrong digits. The attribute is neither trimmed nor cut to length.
    const std::string mismatched[] = {"00000000", goodHash.substr(0, 7), " " + goodHash, digest + "00"};
    for (const auto& hash : mismatched) {
        EXPECT_EQ(errorOf(xmlKeyFile("2.0", "<Data Hash=\"" + hash + "\">" + grouped + "</Data>")),
                  KeyFileErrorCode::xmlHashMismatch)
            << hash;
    }
    // Taking off two digits leaves 62, which is 31 bytes. The next case keeps 64 characters but
    // ends in one that is not a hex digit.
    EXPECT_EQ(errorOf(xmlKeyFile("2.0", "<Data>" + keyHex.substr(2) + "</Data>")), KeyFileErrorCode::xmlKeyDataInvalid);
    EXPECT_EQ(errorOf(xmlKeyFile("2.0", "<Data>" + keyHex.substr(1) + "x</Data>")), KeyFileErrorCode::xmlKeyDataInvalid);
    // An invalid key wins over a wrong hash.
    EXPECT_EQ(errorOf(xmlKeyFile("2.0", "<Data Hash=\"00\">zz</Data>")), KeyFileErrorCode::xmlKeyDataInvalid);
}

TEST(KeyFileProcessorTests, KeyFilesMadeByPeerPrograms) {
    auto file = readFile(std::string(CALVENTO_PEER_FIXTURES_DIR) + "/FileKeyXmlV2.keyx");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(material(file), keyHex);

    auto hexFile = readFile(std::string(CALVENTO_PEER_FIXTURES_DIR) + "/FileKeyHex.key");
    // Exactly 64 bytes means no final line break. If one were added to the fixture, the file would
    // be hashed instead of read as hex.
    ASSERT_EQ(hexFile.size(), 64u);
    // Decoding and encoding again brings the expected text to lower case, whichever case the
    // fixture uses.
    EXPECT_EQ(material(hexFile), toHex(fromHex(hexFile)));

    auto binary = readFile(std::string(CALVENTO_PEER_FIXTURES_DIR) + "/KeyFileProtected.key");
    // 128 bytes is neither the raw length of 32 nor the hex length of 64, so the digest applies.
    ASSERT_EQ(binary.size(), 128u);
    EXPECT_EQ(material(binary), digestOf(binary));
}

TEST(KeyFileProcessorTests, KeyFileFreshlyMadeByKeePassXC) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli not installed";
    TempFolder folder;
    auto keyFile = folder.path() / "made.keyx";
    // The quotes keep a path with spaces in one piece, and input from /dev/null keeps the command
    // from waiting at a terminal.
    std::string command = "keepassxc-cli db-create -q -t 100 --set-key-file '" + keyFile.string() + "' '" +
                          (folder.path() / "db.kdbx").string() + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto file = readFile(keyFile.string());
    // Its Data element holds the key as grouped hex digits.
    auto start = file.find('>', file.find("<Data")) + 1;
    // The expected key is cut out by plain text search, independently of the reader under test.
    // The search for ">" starts at "<Data", so a Hash attribute inside the tag is passed over.
    auto hex = toHex(fromHex(file.substr(start, file.find("</Data>") - start)));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(material(file), hex);
}

TEST(KeyFileProcessorTests, FilesThatAreNoXmlKeyFileAreHashed) {
    // A well-formed key file whose two-byte character straddles byte 256.
    std::string straddling = "<?xml version=\"1.0\"?><KeyFile><!--";
    // Padding to 255 bytes puts 0xC3 at index 255 and 0xA9 at index 256. The first 256 bytes
    // therefore end in half a character, and the file is hashed although its XML is well formed.
    straddling += std::string(255 - straddling.size(), 'x') + "\xC3\xA9--><Key><Data>" + keyBase64 +
                  "</Data></Key></KeyFile>";
    std::string utf16;
    // A zero after each ASCII byte gives UTF-16 in little-endian order, matching the mark 0xFF
    // 0xFE put in front of it below.
    for (char c : xmlKeyFile("1.0", "<Data>" + keyBase64 + "</Data>")) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::string files[] = {
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>",
        "<?xml version=\"1.0\"?><KeyFile><Key><Data>" + keyBase64 + "</Data></Key>",  // unclosed
        "<KeyFile><Data>" + keyBase64 + "</Data></KeyFile>",                          // Data outside Key
        "\xFF\xFE" + utf16,
        straddling,
        "just some text that is longer than sixty-four bytes, so it is hashed as it stands",
    };
    for (const auto& file : files) EXPECT_EQ(material(file), digestOf(file)) << file;

    // Version outside Meta is not a version: hex data is then read as Base64 and refused.
    EXPECT_EQ(errorOf("<?xml version=\"1.0\"?><KeyFile><Version>2.0</Version><Key><Data>" + keyHex +
                      "</Data></Key></KeyFile>"),
              KeyFileErrorCode::xmlKeyDataInvalid);
}

// Other programs read past a DOCTYPE; its DTD changes nothing, not even attribute defaults.
TEST(KeyFileProcessorTests, ADoctypeIsReadPastAndItsDtdIgnored) {
    const std::string body = "<KeyFile><Meta><Version>2.0</Version></Meta><Key><Data>" + keyHex + "</Data></Key></KeyFile>";
    const std::string doctypes[] = {
        "<!DOCTYPE KeyFile>",
        "<!DOCTYPE KeyFile SYSTEM \"http://127.0.0.1:1/keyfile.dtd\">",
        "<!DOCTYPE KeyFile PUBLIC \"-//Example//Key File//EN\" \"keyfile.dtd\">",
        "<!DOCTYPE KeyFile [<!ELEMENT KeyFile (Meta, Key)><!-- a note -->]>",
        // A defaulted Hash that would fail the check if it were applied.
        "<!DOCTYPE KeyFile [<!ATTLIST Data Hash CDATA \"00000000\">]>",
    };
    // Each DOCTYPE is tried with and without an XML declaration before it, so a file that opens
    // directly with the DOCTYPE must be recognised too.
    for (const auto& doctype : doctypes) {
        EXPECT_EQ(material("<?xml version=\"1.0\"?>\n" + doctype + "\n" + body), keyHex) << doctype;
        EXPECT_EQ(material(doctype + body), keyHex) << doctype;
    }
}

TEST(KeyFileProcessorTests, EntitiesAreNeverExpanded) {
    // Entity a is 10 characters, and each following one is ten references to the one before: b is
    // 100, c is 1000. The last, j, would expand to 10 to the power of 10 characters.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyFile [\n<!ENTITY a \"aaaaaaaaaa\">\n";
    for (int i = 1; i < 10; ++i) {
        std::string prev(1, static_cast<char>('a' + i - 1));
        laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"" + std::string() +
                  "&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev + ";&" + prev +
                  ";&" + prev + ";&" + prev + ";&" + prev + ";\">\n";
    }
    laughs += "]>\n<KeyFile><Key><Data>&j;</Data></Key></KeyFile>\n";

    const std::string files[] = {
        laughs,
        // The entity would make a valid key if it were expanded.
        "<?xml version=\"1.0\"?><!DOCTYPE KeyFile [<!ENTITY k \"" + keyBase64 +
            "\">]><KeyFile><Key><Data>&k;</Data></Key></KeyFile>",
        "<?xml version=\"1.0\"?><!DOCTYPE KeyFile [<!ENTITY k SYSTEM \"file:///etc/hostname\">]>"
        "<KeyFile><Key><Data>&k;</Data></Key></KeyFile>",
        "<?xml version=\"1.0\"?><!DOCTYPE KeyFile SYSTEM \"http://127.0.0.1:1/k.dtd\">"
        "<KeyFile><Key><Data>&k;</Data></Key></KeyFile>",
        // A parameter entity, even one never used.
        "<?xml version=\"1.0\"?><!DOCTYPE KeyFile [<!ENTITY % p \"x\">]><KeyFile><Key><Data>" + keyBase64 +
            "</Data></Key></KeyFile>",
    };
    // The failure message is cut to 80 characters, because the nested entities make a long file.
    for (const auto& file : files) EXPECT_EQ(material(file), digestOf(file)) << file.substr(0, 80);
}

}  // namespace
}  // namespace tessaly
