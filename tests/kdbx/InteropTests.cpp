/*
 * Passes databases back and forth between this code and keepassxc-cli, so that the format is
 * checked against a second implementation. Files are read with KDBXParser, written with KDBXWriter
 * into a temporary folder and handed to the command-line program, whose exit status and printed
 * text are then compared. Passwords in memory are sealed under one session key that parser, writer
 * and checks share. Tests that need the program skip themselves when it isn't installed; the KDBX
 * 3.1 refusal runs without it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <algorithm>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/support/PeerTool.hpp"
#include "kdbx/support/WriterFixtures.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

// Seals passwords while they are in memory and is separate from the composite key that opens a
// file. Parsing, writing and revealing must all get this same value, or a sealed password can't be
// read back.
const SymmetricKey kSessionKey(Bytes(32, 0x61));
const KDFExecutionPolicy kPolicy = KDFExecutionPolicy::application();

// A path that can't be opened gives empty bytes, not an error, so a missing fixture shows up only
// in the code that uses the bytes.
Bytes readPeerFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the peer program opens the file.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// An empty password is passed on as no password, so that only the key file, if there is one, goes
// into the key.
SecureBytes compositeKeyOf(std::string_view password, const std::optional<std::filesystem::path>& keyFile) {
    const std::optional<std::string_view> text = password.empty() ? std::nullopt : std::optional(password);
    // The view points into a temporary that lives until the end of this statement, so the file
    // bytes have to be used up within the call.
    const SymmetricKey key = keyFile ? KDBXCrypto::compositeKey(text, ByteView(readPeerFile(*keyFile)))
                                     : KDBXCrypto::compositeKey(text, std::nullopt);
    return SecureBytes(key.bytes().begin(), key.bytes().end());
}

KDBXParser::ParsedDatabase openFile(const Bytes& file, ByteView compositeKey) {
    return KDBXParser::parseKDBX4(file, compositeKey, kSessionKey, kPolicy);
}

// The process id in the name keeps test programs that run side by side apart. Two objects alive in
// one process would share the folder, and the first one destroyed would delete it for both, so
// each test holds just one.
class TemporaryFolder {
public:
    TemporaryFolder()
        : path_(std::filesystem::temp_directory_path() / ("interop-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The database path comes last, so a caller can append an entry path after it. The password is not
// part of the arguments and goes to runPeerTool on its own. Single quotes shield spaces and "&"
// from the shell, so a path must not contain a single quote itself.
std::string peerArguments(const std::string& command, const std::filesystem::path& file,
                          const std::optional<std::filesystem::path>& keyFile) {
    std::string arguments = command + " -q";
    if (keyFile) arguments += " -k '" + keyFile->string() + "'";
    return arguments + " '" + file.string() + "'";
}

// The peer's export with what a writer may change taken out: the peer stamps the export
// time into "_LAST_MODIFIED", and keeps custom data in no fixed order.
std::string normalisedExport(std::string xml) {
    for (std::size_t key = xml.find("<Key>_LAST_MODIFIED</Key>"); key != std::string::npos;
         key = xml.find("<Key>_LAST_MODIFIED</Key>", key + 1)) {
        const std::size_t value = xml.find("<Value>", key);
        const std::size_t end = xml.find("</Value>", key);
        if (value != std::string::npos && end != std::string::npos && value < end) {
            // Seven is the length of "<Value>". With the tag at 100 and "</Value>" at 120, 13
            // characters are erased from 107 on, which leaves an empty element in place.
            xml.erase(value + 7, end - value - 7);
        }
    }
    std::string out;
    std::size_t copied = 0;
    // Each block is rebuilt as its opening tag followed by its sorted items. Items "b" and "a"
    // come out as "a", "b", and whitespace between them is dropped, so layout can't cause a
    // difference either.
    for (std::size_t start = xml.find("<CustomData>"); start != std::string::npos;
         start = xml.find("<CustomData>", copied)) {
        const std::size_t end = xml.find("</CustomData>", start);
        if (end == std::string::npos) break;
        std::vector<std::string> items;
        // The bound on the block's end keeps items of a later CustomData block from being pulled
        // into this one.
        for (std::size_t item = xml.find("<Item>", start); item != std::string::npos && item < end;) {
            const std::size_t next = xml.find("</Item>", item) + 7;
            items.push_back(xml.substr(item, next - item));
            item = xml.find("<Item>", next);
        }
        std::sort(items.begin(), items.end());
        out += xml.substr(copied, start - copied) + "<CustomData>";
        for (const auto& item : items) out += item;
        // Copying resumes at the closing tag, not after it, so "</CustomData>" reaches the output
        // with the next stretch of text or with the final remainder.
        copied = end;
    }
    return out + xml.substr(copied);
}

}  // namespace

TEST(Interop, PeerKdbx4FilesWrittenAgainExportTheSame) {
    if (!peerToolInstalled()) GTEST_SKIP() << "keepassxc-cli is not installed";
    const std::filesystem::path peers = CALVENTO_PEER_FIXTURES_DIR;
    struct Case {
        std::string file;
        std::string password;
        std::optional<std::filesystem::path> keyFile;
    };
    // One file opens with a password alone, the other needs password and key file together, so
    // both ways of building the composite key are covered.
    const Case cases[] = {
        {"Format400.kdbx", "t", std::nullopt},
        {"KeyFileProtected.kdbx", "a", peers / "KeyFileProtected.key"},
    };
    TemporaryFolder folder;
    for (const auto& c : cases) {
        const SecureBytes key = compositeKeyOf(c.password, c.keyFile);
        const auto opened = openFile(readPeerFile(peers / c.file), key);
        // The header that was read goes back into the writer, so the new file follows the settings
        // of its source.
        const Bytes written = KDBXWriter::write(*opened.root, opened.meta, key, kSessionKey,
                                                opened.header, kPolicy);
        const auto rewritten = folder / c.file;
        writeFile(rewritten, written);

        const auto original = runPeerTool(peerArguments("export -f xml", peers / c.file, c.keyFile), c.password);
        const auto ours = runPeerTool(peerArguments("export -f xml", rewritten, c.keyFile), c.password);
        ASSERT_EQ(original.status, 0) << c.file;
        ASSERT_EQ(ours.status, 0) << c.file;
        // Two empty or nearly empty exports would compare equal, so the original has to have real
        // content first.
        EXPECT_GT(original.output.size(), 1000u);
        EXPECT_EQ(normalisedExport(ours.output), normalisedExport(original.output)) << c.file;
    }
}

TEST(Interop, Kdbx31SourcesAreRefusedByTheWriter) {
    const std::filesystem::path peers = CALVENTO_PEER_FIXTURES_DIR;
    const SecureBytes key = compositeKeyOf("a", std::nullopt);
    const auto tree = KDBXParser::parseKDBX3(readPeerFile(peers / "NewDatabase.kdbx"), key, kSessionKey);
    try {
        KDBXWriter::write(*tree.root, tree.meta, key, kSessionKey, tree.header, kPolicy);
        // Reached only if the writer didn't throw. An exception of another type isn't caught here
        // and fails the test through the framework.
        ADD_FAILURE() << "a KDBX 3.1 source was written";
    } catch (const KDBXWriter::WriteError& error) {
        EXPECT_EQ(error.code(), KDBXWriter::WriteErrorCode::unsupportedSourceFormat);
    }
}

// Every cipher, key derivation and compression written here opens in the peer program
// with the entry intact.
TEST(Interop, WriterMatrixOpensInThePeerProgram) {
    if (!peerToolInstalled()) GTEST_SKIP() << "keepassxc-cli is not installed";
    const std::pair<const char*, KDBXIdentifiers::UUIDBytes> ciphers[] = {
        {"aes256", KDBXIdentifiers::aes256}, {"chacha20", KDBXIdentifiers::chacha20},
        {"twofish", KDBXIdentifiers::twofish}};
    const std::pair<const char*, KDBXParser::VariantMap> kdfs[] = {
        {"aes", aesKDFParameters(10)},
        {"argon2d", argon2Parameters(KDBXIdentifiers::argon2d)},
        {"argon2id", argon2Parameters(KDBXIdentifiers::argon2id)}};
    TemporaryFolder folder;
    const std::string password = "matrix";
    const SecureBytes key = compositeKeyOf(password, std::nullopt);

    auto top = KPGroup::make(Uuid::random(), "Root");
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = "Mail & more";
    entry.username = "me";
    // The two-byte UTF-8 letter and the angle brackets show that text is encoded and escaped
    // properly on its way through the XML; the "&" in the title does the same.
    entry.password = EncryptedValue::seal(std::string_view("p\xC3\xA4ss<word>"), kSessionKey);
    top->entries.push_back(entry);
    // This outer group is only a container: the database's own top group is its first child, which
    // is also where the parsed trees below are looked up.
    KPGroup root;
    root.groups.push_back(top);

    // Three ciphers, three key derivations and two compression settings make 18 files, each named
    // after its combination so that a failure tells which one it was.
    for (const auto& [cipherName, cipher] : ciphers) {
        for (const auto& [kdfName, kdf] : kdfs) {
            for (const std::uint32_t compression : {0u, 1u}) {
                const std::string name = std::string(cipherName) + "-" + kdfName + "-" +
                                         (compression ? "gzip" : "none") + ".kdbx";
                const auto path = folder / name;
                writeFile(path, KDBXWriter::write(root, KPMeta{}, key, kSessionKey,
                                                  existingHeader(cipher, kdf, compression), kPolicy));
                // The -s option makes the program print the protected password, which the check
                // below needs in clear text.
                const auto shown =
                    runPeerTool(peerArguments("show -s", path, std::nullopt) + " '/Mail & more'", password);
                EXPECT_EQ(shown.status, 0) << name;
                EXPECT_NE(shown.output.find("Password: p\xC3\xA4ss<word>"), std::string::npos) << name << shown.output;
                EXPECT_NE(shown.output.find("UserName: me"), std::string::npos) << name;
            }
        }
    }
}

// A file the peer program created, and one of ours that it edited, open here with their content.
TEST(Interop, FilesThePeerCreatesOrEditsOpenHere) {
    if (!peerToolInstalled()) GTEST_SKIP() << "keepassxc-cli is not installed";
    TemporaryFolder folder;
    const std::string password = "peer";
    const SecureBytes key = compositeKeyOf(password, std::nullopt);

    const auto created = folder / "created.kdbx";
    // The password is sent twice because creating a database asks for it and for its confirmation;
    // the later commands only unlock the file and take it once.
    ASSERT_EQ(runPeerTool("db-create -q -p -t 100 '" + created.string() + "'", password + "\n" + password).status, 0);
    ASSERT_EQ(runPeerTool("add -q -u alice '" + created.string() + "' '/From peer'", password).status, 0);
    // The created file is read with the KDBX 3 parser, while the edited one further down stays
    // KDBX 4.
    const auto createdTree = KDBXParser::parseKDBX3(readPeerFile(created), key, kSessionKey);
    ASSERT_EQ(createdTree.root->groups.size(), 1u);
    ASSERT_EQ(createdTree.root->groups[0]->entries.size(), 1u);
    EXPECT_EQ(createdTree.root->groups[0]->entries[0].title, "From peer");
    EXPECT_EQ(createdTree.root->groups[0]->entries[0].username, "alice");

    auto top = KPGroup::make(Uuid::random(), "Ours");
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = "Written here";
    entry.password = EncryptedValue::seal(std::string_view("kept"), kSessionKey);
    // An element kept as raw XML must also survive the peer program loading and saving the file.
    entry.unknownXML = {{{}, 2, "<ForegroundColor>#112233</ForegroundColor>"}};
    top->entries.push_back(entry);
    KPGroup root;
    root.groups.push_back(top);
    const auto edited = folder / "edited.kdbx";
    writeFile(edited, KDBXWriter::write(root, KPMeta{}, key, kSessionKey,
                                        existingHeader(KDBXIdentifiers::chacha20, aesKDFParameters()), kPolicy));
    ASSERT_EQ(runPeerTool("add -q -u bob '" + edited.string() + "' '/Added by peer'", password).status, 0);

    const auto opened = openFile(readPeerFile(edited), key);
    const auto& entries = opened.root->groups.at(0)->entries;
    // The size is asserted before indexing, since a missing entry would otherwise be read out of
    // bounds.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "Written here");
    EXPECT_EQ(std::string(entries[0].password.reveal(kSessionKey)), "kept");
    EXPECT_EQ(entries[0].unknownXML.at(0).xml, "<ForegroundColor>#112233</ForegroundColor>");
    EXPECT_EQ(entries[1].title, "Added by peer");
    EXPECT_EQ(entries[1].username, "bob");
}

// A tree large enough for the document to be written on threads and compressed in several
// blocks, framed in small HMAC blocks: the peer program reads it with the same content as
// the file written on one thread, protected values included.
TEST(Interop, FileWrittenOnThreadsAndInSmallBlocksExportsAsTheOneThreadFile) {
    if (!peerToolInstalled()) GTEST_SKIP() << "keepassxc-cli is not installed";
    auto top = KPGroup::make(Uuid::random(), "Many");
    for (int n = 0; n < 1500; ++n) {
        KPEntry entry;
        // Ids are drawn once, before either file is written, so both files carry the same ones and
        // their exports can be compared.
        entry.id = Uuid::random();
        entry.title = "Entry " + std::to_string(n);
        entry.username = "user" + std::to_string(n) + "@example.org";
        entry.password = EncryptedValue::seal("pw-" + std::to_string(n * 7919) + "-\xE2\x82\xAC", kSessionKey);
        entry.notes = std::string(static_cast<std::size_t>(n % 400), 'x') + " notes " + std::to_string(n);
        // The copy is taken while the entry's history is still empty, so histories don't nest.
        // Every third entry gets one, 500 in all.
        if (n % 3 == 0) entry.history.push_back(entry);
        top->entries.push_back(entry);
    }
    KPGroup root;
    root.groups.push_back(top);
    const std::string password = "threads";
    const SecureBytes key = compositeKeyOf(password, std::nullopt);
    TemporaryFolder folder;
    std::string exports[2];
    // The value doubles as the index of the export: 0 for the default workers, 1 for a run with
    // none.
    for (const int oneThread : {0, 1}) {
        KDBXWriter::WriteOptions options;
        options.hmacBlockSize = 4096;
        if (oneThread) options.workers = 0;
        const auto path = folder / (oneThread ? "one.kdbx" : "threads.kdbx");
        const Bytes file = KDBXWriter::write(root, KPMeta{}, key, kSessionKey,
                                             existingHeader(KDBXIdentifiers::aes256, aesKDFParameters(10), 1), kPolicy,
                                             options);
        // More than 20 * 4096 = 81920 bytes must remain after compression, which proves that the
        // file really spans many blocks.
        EXPECT_GT(file.size(), 20 * options.hmacBlockSize);
        writeFile(path, file);
        const auto exported = runPeerTool(peerArguments("export -f xml", path, std::nullopt), password);
        ASSERT_EQ(exported.status, 0);
        exports[oneThread] = normalisedExport(exported.output);
    }
    // The tree has no times: the peer gives its entries and its settings the time it read
    // them at.
    for (auto& text : exports) {
        std::string kept;
        // Whole lines are dropped if they hold a time element. Without a last newline the search
        // gives npos, which the minimum turns into the text's end, so the loop still finishes.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line(text.data() + at, end - at);
            if (line.find("Time>") == std::string_view::npos && line.find("Changed>") == std::string_view::npos)
                kept.append(line).push_back('\n');
            at = end + 1;
        }
        text = std::move(kept);
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing both very long documents.
    EXPECT_TRUE(exports[0] == exports[1]);
    // Equal exports could still be equally wrong, so the first, a middle and the last password are
    // looked up: for 777 the text is "pw-6153063-" and a euro sign.
    for (const int n : {0, 777, 1499}) {
        EXPECT_NE(exports[0].find("\">pw-" + std::to_string(n * 7919) + "-\xE2\x82\xAC</Value>"), std::string::npos)
            << n;
    }
}
