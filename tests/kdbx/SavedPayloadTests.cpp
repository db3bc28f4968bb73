// Whole files written with the document deflated in blocks on several threads: every size
// from nothing to many blocks reads back through our reader with the same tree, the
// decrypted member inflates with plain zlib to exactly the inner header and the document,
// and the peer program opens a large one with the same content.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/GzipPipe.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "kdbx/XMLParserSupport.hpp"
#include "kdbx/support/PeerTool.hpp"
#include "kdbx/support/PlainZlib.hpp"
#include "kdbx/support/WriterFixtures.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

// Writing and reading share one policy, so a cost accepted on save is judged by the same limits on
// opening.
const KDFExecutionPolicy kSavePolicy = KDFExecutionPolicy::application();

// The first four id bytes hold n, lowest byte first, so every entry gets its own UUID: n = 300
// gives 2C 01 00 00 and then twelve bytes of 0x20. The title carries an escaped ampersand and a
// two-byte character to exercise escaping and UTF-8. Notes are inserted without escaping, so
// callers must pass text without markup characters.
std::string sizedEntryXML(int n, std::string_view notes, bool attachment) {
    Bytes id(16, 0x20);
    for (int k = 0; k < 4; ++k) id[k] = static_cast<std::uint8_t>(n >> (8 * k));
    const std::string number = std::to_string(n);
    return "<Entry><UUID>" + base64Encode(id) + "</UUID><IconID>" + std::to_string(n % 69) + "</IconID>" +
           "<String><Key>Title</Key><Value>Entry " + number + " &amp; caf\xC3\xA9</Value></String>"
           "<String><Key>UserName</Key><Value>user" + number + "@example.org</Value></String>"
           "<String><Key>Password</Key><Value Protected=\"True\">" +
           base64Encode(view("pw-" + number + "-\xE2\x82\xAC")) + "</Value></String>"
           "<String><Key>URL</Key><Value>https://site" + number + ".example/login</Value></String>"
           "<String><Key>Notes</Key><Value>" + std::string(notes) + "</Value></String>" +
           (attachment ? "<Binary><Key>big.bin</Key><Value Ref=\"0\"/></Binary>" : "") + "</Entry>";
}

// Only the first entry takes the requested note length, which lets one entry fill a block. Only
// the last entry refers to the attachment, so with no entries nothing refers to it.
std::string treeXML(int entries, std::size_t notesOfFirst, bool attachment) {
    std::string body;
    for (int n = 0; n < entries; ++n) {
        std::string notes = n == 0 ? std::string(notesOfFirst, 'n') : "line " + std::to_string(n) + "\nsecond line";
        body += sizedEntryXML(n, notes, attachment && n == entries - 1);
    }
    return document("<Group><UUID>" + uuidText(1) + "</UUID><Name>Top</Name>" + body + "</Group>",
                    "<Generator>Calvento</Generator><DatabaseName>Sizes</DatabaseName>");
}

// The seed is fixed and the standard defines the output of mt19937, so the bytes are the same on
// every run. Noise hardly compresses, so the attachment stays large after deflating too.
Bytes attachmentNoise(std::size_t size) {
    std::mt19937 random(7);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Protected values are masked with innerKey in document order, so two results can be compared only
// when both were made with the same key.
std::string serializeTree(const KPGroup& root, const KPMeta& meta, ByteView innerKey) {
    KDBXXMLSerializer serializer(root, meta, innerKey, testSessionKey());
    const Bytes bytes = serializer.serialize();
    return std::string(bytes.begin(), bytes.end());
}

struct SavedSize {
    const char* name;
    int entries;
    std::size_t notesOfFirst;
    // Size in bytes; zero means that no binary field and no reference are written.
    std::size_t attachment;
    // The inflated payload's bounds, so that each case is what its name says.
    std::size_t atLeast;
    // Exclusive, while atLeast is inclusive.
    std::size_t below;
};

// Taken from the pipe itself, so the cases below keep their meaning if the block size changes.
constexpr std::size_t kPipeBlock = KDBXCrypto::GzipPipe::blockSize;

// In the case just over one block, the notes are 600 bytes short of a block, so the XML and inner
// header around them must add 601 to 1199 bytes to land within the bounds. With the large
// attachment, everything else must stay below 65,536 bytes.
const SavedSize kSavedSizes[] = {
    {"empty", 0, 0, 0, 0, 4096},
    {"one entry", 1, 0, 0, 0, 4096},
    {"just over one block", 1, kPipeBlock - 600, 0, kPipeBlock + 1, kPipeBlock + 600},
    {"many blocks", 9000, 0, 0, 8 * kPipeBlock, 64 * kPipeBlock},
    {"large attachment", 40, 0, 3'000'000, 3'000'000, 3'000'000 + 64 * 1024},
};

}  // namespace

TEST(SavedPayload, EverySizeReadsBackAndInflatesWithPlainZlib) {
    const Bytes compositeKey(32, 0x44);
    for (const SavedSize& size : kSavedSizes) {
        SCOPED_TRACE(size.name);
        const auto tree = parseXML(treeXML(size.entries, size.notesOfFirst, size.attachment > 0));
        auto source = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters());
        if (size.attachment > 0) {
            // A binary field starts with one flags byte, and the content follows it.
            SecureBytes binary{0x01};
            const Bytes content = attachmentNoise(size.attachment);
            binary.insert(binary.end(), content.begin(), content.end());
            source.innerHeaderBinaryFields = {binary};
        }
        const Bytes file =
            KDBXWriter::write(*tree.root, tree.meta, compositeKey, testSessionKey(), source, kSavePolicy);

        const auto payload = KDBXParser::readKDBX4Payload(file, compositeKey, kSavePolicy);
        // decryptKDBX4 stops before inflating, so plain zlib gets the compressed member itself and
        // its result does not depend on our own inflater.
        const auto plain = plainInflate(KDBXParser::decryptKDBX4(file, compositeKey, kSavePolicy).payload);
        ASSERT_TRUE(plain) << "plain zlib refused the member";
        EXPECT_GE(plain->size(), size.atLeast);
        EXPECT_LT(plain->size(), size.below);
        // The expected bytes use the header read back from the file, because the passwords in the
        // document were masked with the stream key stored there. Another key would give different
        // text.
        const SecureBytes innerHeader = KDBXWriter::writeInnerHeader(payload.header);
        std::string expected(innerHeader.begin(), innerHeader.end());
        expected += serializeTree(*tree.root, tree.meta, payload.header.innerStreamKey);
        // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure message.
        EXPECT_TRUE(std::string(plain->begin(), plain->end()) == expected) << "inflated payload differs";

        KDBXXMLParser parser(payload.xml, payload.header.innerStreamKey, payload.header.innerStreamID,
                             testSessionKey());
        const auto reread = parser.parse();
        // Masking both trees again with one fixed key leaves only real differences in content to
        // show up.
        const Bytes fixedKey(64, 0x42);
        EXPECT_TRUE(serializeTree(*reread.root, reread.meta, fixedKey) == serializeTree(*tree.root, tree.meta, fixedKey));
        EXPECT_EQ(payload.header.innerHeaderBinaryFields, source.innerHeaderBinaryFields);
    }
}

// The peer program opens a file of many blocks with an attachment beyond them: the first and
// last entries with their passwords, the entry count and the attachment's bytes.
TEST(SavedPayload, PeerProgramOpensAManyBlockFileWithItsContent) {
    if (!peerToolInstalled()) GTEST_SKIP() << "keepassxc-cli is not installed";
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("saved-payload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The destructor removes the folder even when an ASSERT leaves the test early.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};

    const std::string password = "blocks";
    const SymmetricKey key = KDBXCrypto::compositeKey(std::string_view(password), std::nullopt);
    const int entries = 6000;
    const auto tree = parseXML(treeXML(entries, 0, true));
    auto source = existingHeader(KDBXIdentifiers::chacha20, aesKDFParameters());
    const Bytes content = attachmentNoise(1'500'000);
    SecureBytes binary{0x00};
    binary.insert(binary.end(), content.begin(), content.end());
    source.innerHeaderBinaryFields = {binary};
    const auto path = folder / "blocks.kdbx";
    {
        const Bytes file = KDBXWriter::write(*tree.root, tree.meta, key.bytes(), testSessionKey(), source, kSavePolicy);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the peer program reads the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::string db = "'" + path.string() + "'";

    const auto listed = runPeerTool("ls -q -f " + db, password);
    ASSERT_EQ(listed.status, 0);
    std::size_t lines = 0;
    // The flattened listing prints one line per entry, and the comparison adds 1 for each newline.
    for (const char c : listed.output) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<std::size_t>(entries));

    // Entries 0, 3000 and 5999. The inner stream runs through all protected values in order, so
    // the last password comes out right only if every value before it was masked in its place.
    for (const int n : {0, entries / 2, entries - 1}) {
        const std::string number = std::to_string(n);
        // The title is given with a plain ampersand, since the tool matches parsed text and not
        // the XML escape. The single quotes keep the shell from reading it as an operator.
        const auto shown = runPeerTool("show -q -s " + db + " '/Entry " + number + " & caf\xC3\xA9'", password);
        EXPECT_EQ(shown.status, 0) << n;
        EXPECT_NE(shown.output.find("Password: pw-" + number + "-\xE2\x82\xAC"), std::string::npos) << shown.output;
        EXPECT_NE(shown.output.find("UserName: user" + number + "@example.org"), std::string::npos) << shown.output;
    }

    const auto exported = folder / "big.bin";
    // treeXML puts the attachment reference on the last entry, so the export must name that one.
    const std::string last = "'/Entry " + std::to_string(entries - 1) + " & caf\xC3\xA9'";
    ASSERT_EQ(runPeerTool("attachment-export -q " + db + " " + last + " big.bin '" + exported.string() + "'", password)
                  .status,
              0);
    std::ifstream in(exported, std::ios::binary);
    // The extra parentheses around the first argument stop this line from being parsed as a
    // function declaration.
    const Bytes read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(read == content) << read.size() << " bytes exported";
}
