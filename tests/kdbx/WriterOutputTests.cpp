#include <gtest/gtest.h>

#include <random>

#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/XMLParserSupport.hpp"
#include "kdbx/support/WriterFixtures.hpp"
#include "model/ScriptedRandom.hpp"
#include "support/Hex.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

std::string outputB64(std::string_view text) { return base64Encode(view(text)); }

// One entry as a peer writes it: preserved elements beside and inside Times, text that
// needs escaping, non-ASCII text, a protected custom field, an attachment and one
// history version.
std::string entryXML(int n, std::string_view notes) {
    const std::string number = std::to_string(n);
    const auto uuid = [&](int salt) {
        Bytes bytes(16, static_cast<std::uint8_t>(0x10 + salt));
        for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(n >> (8 * k));
        return base64Encode(bytes);
    };
    const std::string times =
        "<Times><CreationTime>gL/hsQ4AAAA=</CreationTime><LastModificationTime>gL/hsQ4AAAA=</LastModificationTime>"
        "<LastAccessTime>gL/hsQ4AAAA=</LastAccessTime><ExpiryTime>gL/hsQ4AAAA=</ExpiryTime><Expires>False</Expires>"
        "<UsageCount>" + number + "</UsageCount><LocationChanged>gL/hsQ4AAAA=</LocationChanged></Times>";
    const std::string strings =
        "<String><Key>Title</Key><Value>Entry " + number + " &amp; &lt;co&gt; caf\xC3\xA9</Value></String>"
        "<String><Key>UserName</Key><Value>user" + number + "@example.org</Value></String>"
        "<String><Key>Password</Key><Value Protected=\"True\">" + outputB64("pw-" + number + "-\xE2\x82\xAC") +
        "</Value></String><String><Key>URL</Key><Value>https://site" + number + ".example/login?a=1&amp;b=2</Value>"
        "</String><String><Key>Notes</Key><Value>" + std::string(notes) + "</Value></String>";
    const std::string history = "<History><Entry><UUID>" + uuid(1) + "</UUID><IconID>0</IconID>" + times + strings +
                                "</Entry></History>";
    return "<Entry><UUID>" + uuid(0) + "</UUID><IconID>" + std::to_string(n % 60) +
           "</IconID><ForegroundColor>#00FF00</ForegroundColor><BackgroundColor/><OverrideURL/>"
           "<Tags>t" + std::to_string(n % 7) + "</Tags>" + times + strings +
           "<String><Key>PIN</Key><Value Protected=\"True\">" + outputB64(std::to_string(n * 7919)) + "</Value></String>"
           "<Binary><Key>file.txt</Key><Value Ref=\"" + std::to_string(n % 2) + "\"/></Binary>"
           "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation></AutoType>" +
           history + "</Entry>";
}

// Large enough for the payload to span several 1 MiB pieces and blocks, with one entry
// bigger than a piece on its own and preserved XML (protected values included) in Meta,
// groups and Root.
std::string richDocument() {
    std::string entries;
    for (int n = 0; n < 2500; ++n) entries += entryXML(n, n % 3 ? "line one\nline two" : "");
    std::string longNotes;
    for (int n = 0; longNotes.size() < 1300000; ++n) longNotes += "word" + std::to_string(n) + (n % 9 ? " " : "\n");
    entries += entryXML(9999, longNotes);
    const std::string group =
        "<Group><UUID>" + uuidText(1) + "</UUID><Name>Top</Name><Notes>g &amp; n</Notes><IconID>48</IconID>"
        "<IsExpanded>True</IsExpanded><Times><LastModificationTime>gL/hsQ4AAAA=</LastModificationTime>"
        "<Expires>False</Expires></Times><Tags>a,b</Tags><Extension x=\"1\"><Item Protected=\"True\">x</Item>"
        "<Value Protected=\"True\">" + outputB64("fragment secret") + "</Value></Extension>" + entries +
        "<Group><UUID>" + uuidText(2) + "</UUID><Name>Sub</Name><IconID>0</IconID><IsExpanded>False</IsExpanded>"
        "</Group></Group>";
    const std::string meta =
        "<Generator>KeePassXC</Generator><DatabaseName>DB</DatabaseName><RecycleBinUUID>" + uuidText(0) +
        "</RecycleBinUUID><HistoryMaxItems>10</HistoryMaxItems><CustomData><Item><Key>k</Key>"
        "<Value Protected=\"True\">" + outputB64("meta secret") + "</Value></Item></CustomData>";
    return document(group + "<DeletedObjects><DeletedObject><UUID>" + uuidText(7) +
                        "</UUID><DeletionTime>gL/hsQ4AAAA=</DeletionTime></DeletedObject></DeletedObjects>",
                    meta);
}

}  // namespace

// The exact bytes of files written under a fixed random source. The digests were taken
// from the writer as it stood when it built the whole document, compressed it in one
// call and encrypted it; any later way of producing the file must give the same bytes
// (with the same zlib: deflate's output is only fixed for one library version). The
// compressed files' digests were taken again when the deflate came to be cut into blocks
// compressed apart: their bytes still depend on nothing but the input, not on the number
// of workers or the pieces the document comes in.
TEST(WriterOutput, BytesUnchangedForEveryPayloadPath) {
    struct Case {
        KDBXIdentifiers::UUIDBytes cipher;
        std::uint32_t compression;
        std::uint32_t innerStreamID;
        const char* sha256;
    };
    const Case cases[] = {
        {KDBXIdentifiers::aes256, 1, 3, "6f1d82afc34c5f1618c4f4a1aca9fd6851548ecd88218b3b6febb89b287ac718"},
        {KDBXIdentifiers::aes256, 0, 0, "37064ef6b691299b038910bb436a5c5a7f8938bab23d1a64626c7be2c8f255ea"},
        {KDBXIdentifiers::chacha20, 0, 3, "cca7df4f673544452f98f58395768e9c61e6b4709f61465a0a5df209fa529d9a"},
        {KDBXIdentifiers::twofish, 1, 0, "9bc1d9b6e72930faf726a5e66db20a9bf30d8a44defa8668dd21f28e65c5083c"},
    };
    const auto parsed = parseXML(richDocument());
    const Bytes compositeKey(32, 0x33);
    for (const auto& c : cases) {
        KDBXParser::Header source = existingHeader(c.cipher, aesKDFParameters(), c.compression);
        source.innerStreamID = c.innerStreamID;
        source.innerHeaderBinaryFields = {SecureBytes{0x01, 'h', 'i'}, SecureBytes(70000, 0x00)};
        source.unknownInnerHeaderFields = {{7, SecureBytes{1, 2, 3}}};
        // Threads or none, room taken ahead or not: the same bytes.
        KDBXWriter::WriteOptions oneThread;
        oneThread.workers = 0;
        KDBXWriter::WriteOptions sized;
        sized.expectedSize = 100000;
        for (const auto& options : {KDBXWriter::WriteOptions{}, oneThread, sized}) {
            const ScopedRandomSource random(seededSource(c.compression * 10 + c.innerStreamID));
            const Bytes file = KDBXWriter::write(*parsed.root, parsed.meta, compositeKey, testSessionKey(), source,
                                                 KDFExecutionPolicy::application(), options);
            EXPECT_EQ(toHex(crypto::sha256(file)), c.sha256)
                << "compression " << c.compression << ", inner stream " << c.innerStreamID << ", " << file.size()
                << " bytes, " << (options.workers ? "one thread" : "threads");
        }
    }
}

// The payload is encrypted and framed as it is made, whether the key derivation ends
// before the first compressed bytes (a large tree, a quick derivation) or after the last
// (a small tree, a slow one), and with blocks of any size: the file opens with its content
// and its blocks are cut at the size asked for.
TEST(WriterOutput, FramedAsItComesWhateverTheKeysTiming) {
    const auto parsed = parseXML(richDocument());
    KPGroup small;
    small.entries.push_back(parsed.root->groups.at(0)->entries.front());
    const Bytes compositeKey(32, 0x33);
    const SymmetricKey readKey(Bytes(32, 0x44));
    struct Case {
        const KPGroup* tree;
        std::uint64_t rounds;
        KDBXIdentifiers::UUIDBytes cipher;
        std::size_t blockSize;
        std::optional<std::size_t> workers;
    };
    const Case cases[] = {
        {parsed.root.get(), 10, KDBXIdentifiers::aes256, 1000, std::nullopt},
        {parsed.root.get(), 10, KDBXIdentifiers::chacha20, 65536, 0},
        {&small, 3000000, KDBXIdentifiers::aes256, 100, std::nullopt},
        {&small, 3000000, KDBXIdentifiers::chacha20, 1048576, 0},
        {&small, 10, KDBXIdentifiers::twofish, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        KDBXWriter::WriteOptions options;
        options.hmacBlockSize = c.blockSize;
        options.workers = c.workers;
        auto source = existingHeader(c.cipher, aesKDFParameters(c.rounds), 1);
        source.innerHeaderBinaryFields = {SecureBytes{0x01, 'h', 'i'}, SecureBytes{0x01, 'x'}};
        const Bytes file = KDBXWriter::write(*c.tree, parsed.meta, compositeKey, testSessionKey(), source,
                                             KDFExecutionPolicy::application(), options);
        const auto opened = KDBXParser::parseKDBX4(file, compositeKey, readKey, KDFExecutionPolicy::application());
        const auto& entries = c.tree == &small ? opened.root->entries : opened.root->groups.at(0)->entries;
        const auto& expected = c.tree == &small ? small.entries : parsed.root->groups.at(0)->entries;
        ASSERT_EQ(entries.size(), expected.size()) << c.blockSize;
        EXPECT_EQ(entries.back().title, expected.back().title);
        EXPECT_EQ(std::string(entries.back().password.reveal(readKey)),
                  std::string(expected.back().password.reveal(testSessionKey())));

        // The blocks after the headers: every one full but the last with data and the empty end.
        std::size_t at = KDBXWriter::writeOuterHeader(KDBXWriter::prepareHeader(source, 0)).size() + 64;
        ASSERT_LT(at, file.size());
        std::vector<std::size_t> lengths;
        while (at + 36 <= file.size()) {
            const std::size_t length = file[at + 32] | file[at + 33] << 8 | file[at + 34] << 16 |
                                       static_cast<std::size_t>(file[at + 35]) << 24;
            lengths.push_back(length);
            at += 36 + length;
        }
        EXPECT_EQ(at, file.size());
        ASSERT_GE(lengths.size(), 2u);
        EXPECT_EQ(lengths.back(), 0u);
        for (std::size_t i = 0; i + 2 < lengths.size(); ++i) EXPECT_EQ(lengths[i], c.blockSize) << i;
        EXPECT_GT(lengths[lengths.size() - 2], 0u);
        EXPECT_LE(lengths[lengths.size() - 2], c.blockSize);
    }
}

// A value that does not open fails the save part-way through the document, while the
// compressor and the key derivation work beside it: the error comes out unchanged, with
// both payload forms. When the key derivation fails too, its error is the one reported,
// as when it ran before the document.
TEST(WriterOutput, ErrorsOfTheStagesThatRunTogether) {
    auto parsed = parseXML(richDocument());
    KPEntry broken;
    broken.password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey(Bytes(32, 0x99)));
    parsed.root->groups.at(0)->entries.push_back(broken);
    const Bytes compositeKey(32, 0x33);
    const auto policy = KDFExecutionPolicy::application();
    for (std::uint32_t compression : {0u, 1u}) {
        const auto source = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters(), compression);
        EXPECT_THROW(KDBXWriter::write(*parsed.root, parsed.meta, compositeKey, testSessionKey(), source, policy),
                     crypto::PrimitiveError);

        auto tooLarge = argon2Parameters(KDBXIdentifiers::argon2d);
        tooLarge["M"] = std::uint64_t{1} << 40;
        std::string expected;
        try {
            KDBXCrypto::deriveKey(compositeKey, tooLarge, policy);
        } catch (const std::exception& error) {
            expected = error.what();
        }
        ASSERT_FALSE(expected.empty());
        // The rich tree fails in its document too; the empty one writes its document whole.
        const KPGroup empty;
        for (const KPGroup* tree : {static_cast<const KPGroup*>(parsed.root.get()), &empty}) {
            try {
                KDBXWriter::write(*tree, parsed.meta, compositeKey, testSessionKey(),
                                  existingHeader(KDBXIdentifiers::aes256, tooLarge, compression), policy);
                ADD_FAILURE() << "the key derivation was refused";
            } catch (const KDBXParser::ParseError& error) {
                EXPECT_EQ(std::string(error.what()), expected);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
}

// A file written over one whose inner header comes late (its key derivation still runs)
// carries that header's binaries and unknown fields, in every payload path, and what
// fetching it throws is the write's error, ahead of the sink's.
TEST(WriterOutput, InnerHeaderGivenLate) {
    const auto parsed = parseXML(richDocument());
    const Bytes compositeKey(32, 0x33);
    const auto policy = KDFExecutionPolicy::application();
    // Incompressible, so that it reaches past the payload's first mebibyte.
    Bytes big(3 << 20);
    std::mt19937 noise(7);
    for (auto& byte : big) byte = static_cast<std::uint8_t>(noise());
    for (std::uint32_t compression : {0u, 1u}) {
        for (std::size_t workers : {std::size_t{0}, std::size_t{2}}) {
            SCOPED_TRACE(::testing::Message() << "compression " << compression << ", workers " << workers);
            const auto outer = existingHeader(KDBXIdentifiers::chacha20, aesKDFParameters(), compression);
            auto old = outer;
            old.innerHeaderBinaryFields = {SecureBytes{1, 'a'}, SecureBytes(big.begin(), big.end())};
            old.unknownInnerHeaderFields = {{9, SecureBytes{1, 2, 3}}};
            KDBXWriter::WriteOptions options;
            options.workers = workers;
            int fetched = 0;
            options.innerHeaderLater = [&] {
                ++fetched;
                return old;
            };
            const Bytes file =
                KDBXWriter::write(*parsed.root, parsed.meta, compositeKey, testSessionKey(), outer, policy, options);
            EXPECT_EQ(fetched, 1);
            const auto read = KDBXParser::readKDBX4Payload(file, compositeKey, policy);
            EXPECT_EQ(read.header.innerHeaderBinaryFields, old.innerHeaderBinaryFields);
            EXPECT_EQ(read.header.unknownInnerHeaderFields, old.unknownInnerHeaderFields);
            const auto reopened = parseXML(std::string(read.xml.begin(), read.xml.end()));
            EXPECT_EQ(reopened.root->groups.at(0)->entries.size(), parsed.root->groups.at(0)->entries.size());

            options.innerHeaderLater = [] () -> KDBXParser::Header { throw std::runtime_error("the old file"); };
            const KDBXWriter::Sink full = [](ByteView) { throw std::runtime_error("the disk"); };
            try {
                KDBXWriter::write(*parsed.root, parsed.meta, compositeKey, testSessionKey(), outer, policy, full,
                                  options);
                ADD_FAILURE() << "the fetch failed";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "the old file");
            }

            options.innerHeaderLater = [&] {
                auto salsa = old;
                salsa.innerStreamID = 2;
                return salsa;
            };
            try {
                KDBXWriter::write(*parsed.root, parsed.meta, compositeKey, testSessionKey(), outer, policy, options);
                ADD_FAILURE() << "a Salsa20 inner stream is not written over";
            } catch (const KDBXWriter::WriteError& error) {
                EXPECT_EQ(error.code(), KDBXWriter::WriteErrorCode::unsupportedInnerRandomStream);
            }
        }
    }
}
