// Opens, searches and closes databases while every released heap block is searched for
// the secrets they hold: passwords, attachments and the document itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <tuple>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/GzipPipe.hpp"
#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/Error.hpp"
#include "kdbx/KdbxTestFiles.hpp"
#include "memory/ReleasedMemory.hpp"
#include "memory/ThreadedRoads.hpp"

namespace tessaly {
namespace {

using testing::ReleasedMemoryWatch;
using testing::ReleasedSecret;
using testing::ThreadedRoads;

// The passwords of tests/fixtures/memory/Secrets.xml, the short one as stored and the
// long one as stored and case-folded (the search folds it), and the end of the document.
constexpr std::string_view shortPassword = "QUARTZ-zebra-7";
constexpr std::string_view longPasswordPart = "MAGNOLIA-heron-41";
constexpr std::string_view foldedLongPasswordPart = "magnolia-heron-41";
constexpr std::string_view documentEnd = "</KeePassFile>";

std::string described(const std::vector<ReleasedSecret>& found) {
    std::string text;
    for (const auto& hit : found) text += "\n  \"" + hit.secret + "\" in a block of " + std::to_string(hit.blockSize);
    return text;
}

#define EXPECT_NOTHING_RELEASED(found) EXPECT_TRUE((found).empty()) << described(found)

class ReleasedSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ReleasedMemoryWatch::available()) GTEST_SKIP() << "released blocks cannot be seen in this build";
    }
};

const SymmetricKey& sessionKey() {
    static const SymmetricKey key(Bytes(32, 0x42));
    return key;
}

Bytes fixture(const char* name) {
    std::ifstream in(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "memory" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The watch itself: a secret planted in a block and released is seen, in every form the
// process releases memory, and nothing is reported once the block was wiped.
TEST_F(ReleasedSecrets, TheWatchSeesAPlantedSecret) {
    constexpr std::string_view planted = "PLANTED-osprey-63";
    constexpr std::string_view folded = "\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9-planted";
    // The optimiser may drop a block that is written and released unread: each escapes.
    const auto escape = [](const void* block) { asm volatile("" : : "r"(block) : "memory"); };
    const auto heapCopy = [&](std::string_view text) {
        auto* block = static_cast<char*>(std::malloc(256));
        std::memset(block, '.', 256);
        std::memcpy(block + 100, text.data(), text.size());
        escape(block);
        return block;
    };
    struct Case {
        const char* name;
        std::function<void()> release;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"free", [&] { std::free(heapCopy(planted)); }, {std::string(planted)}},
        {"operator delete of a string",
         [&] {
             std::string text(200, '.');
             text.replace(50, planted.size(), planted);
             escape(text.data());
         },
         {std::string(planted)}},
        {"a vector that grows",
         [&] {
             Bytes bytes(view(planted).begin(), view(planted).end());
             escape(bytes.data());
             bytes.resize(4096);
             escape(bytes.data());
         },
         {std::string(planted)}},
        {"realloc that moves the block",
         [&] {
             void* block = heapCopy(planted);
             void* moved = std::realloc(block, 1 << 20);
             escape(moved);
             secureZero(moved, 1 << 20);
             std::free(moved);
         },
         {std::string(planted)}},
        {"UTF-16, as ICU holds text",
         [&] {
             std::u16string text = u"..........\u00FCn\u00EFc\u00F6d\u00E9-planted..........";
             escape(text.data());
         },
         {std::string(folded)}},
        {"another thread", [&] { std::thread([&] { std::free(heapCopy(planted)); }).join(); }, {std::string(planted)}},
        {"wiped before release",
         [&] {
             char* block = heapCopy(planted);
             secureZero(block, 256);
             std::free(block);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleasedMemoryWatch watch{planted, folded};
        watch.start();
        c.release();
        const auto found = watch.stop();
        std::vector<std::string> names;
        for (const auto& hit : found) names.push_back(hit.secret);
        names.erase(std::unique(names.begin(), names.end()), names.end());
        EXPECT_EQ(names, c.expected) << described(found);
    }
    // Released after the watch stopped: not its business.
    ReleasedMemoryWatch watch{planted};
    watch.start();
    char* late = heapCopy(planted);
    EXPECT_TRUE(watch.stop().empty());
    std::free(late);
}

// A plaintext larger than zlib's window, with the secret throughout.
SecureBytes plaintextWith(std::string_view secret, std::size_t size) {
    SecureBytes text;
    text.reserve(size + secret.size() + 8);
    for (std::size_t n = 0; text.size() < size; ++n) {
        const std::string line = "<p>" + std::to_string(n * 7919 % 100003) + "</p>";
        text.insert(text.end(), line.begin(), line.end());
        if (n % 1000 == 0) text.insert(text.end(), secret.begin(), secret.end());
    }
    return text;
}

// Random bytes with the secret every 40000 bytes, beyond the reach of deflate's back-references:
// deflate stores such data as it is, so a compressed buffer holds the secret in the clear.
SecureBytes randomWith(std::string_view secret, std::size_t size) {
    SecureBytes bytes(size);
    EXPECT_EQ(crypto::randomFill(bytes), 0);
    for (std::size_t at = 1000; at + secret.size() <= size; at += 40000) {
        std::copy(secret.begin(), secret.end(), bytes.begin() + at);
    }
    return bytes;
}

// zlib's state holds the last 32 KiB it inflated or deflated, and its window is freed by
// inflateEnd and deflateEnd. Each road runs on text, which deflate shrinks past recognition,
// and on random bytes, which it keeps as they are: a compressed buffer released unwiped shows
// the secret only then.
TEST_F(ReleasedSecrets, ZlibReleasesNoPlaintext) {
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random bytes" : "text");
        const auto planted = [&](std::size_t size) {
            return random ? randomWith(shortPassword, size) : plaintextWith(shortPassword, size);
        };
        const SecureBytes plain = planted(300000);
        const Bytes packed = KDBXCrypto::gzipCompress(plain);
        {
            ReleasedMemoryWatch watch{shortPassword};
            watch.start();
            {
                Bytes unwiped = packed;
                asm volatile("" : : "r"(unwiped.data()) : "memory");
            }
            EXPECT_EQ(watch.stop().empty(), !random) << "the compressed form released unwiped";
        }
        {
            ReleasedMemoryWatch watch{shortPassword};
            watch.start();
            Bytes again = KDBXCrypto::gzipCompress(plain);
            const auto found = watch.stop();
            EXPECT_NOTHING_RELEASED(found);
            EXPECT_EQ(again, packed);
        }
        {
            ReleasedMemoryWatch watch{shortPassword};
            watch.start();
            Bytes inflated = KDBXCrypto::gzipDecompress(packed);
            const bool same = ByteView(inflated).size() == plain.size() &&
                              std::equal(inflated.begin(), inflated.end(), plain.begin());
            wipe(inflated);
            inflated = Bytes();
            const auto found = watch.stop();
            EXPECT_NOTHING_RELEASED(found);
            EXPECT_TRUE(same);
        }
        // zlib keeps a window only when the output spans more than one call: several pieces.
        const SecureBytes large = planted(5 * KDBXCrypto::InflatePipe::pieceSize / 2);
        const Bytes largePacked = KDBXCrypto::gzipCompress(large);
        for (const bool threaded : {false, true}) {
            SCOPED_TRACE(threaded ? "inflate pipe on its own thread" : "inflate pipe in place");
            KDBXCrypto::InflatePipe::setThreadThresholdForTesting(threaded ? 0 : largePacked.size() + 1);
            std::size_t total = 0;
            ReleasedMemoryWatch watch{shortPassword};
            watch.start();
            {
                KDBXCrypto::InflatePipe pipe(largePacked, KDBXCrypto::maxInflatedSize);
                for (;;) {
                    const auto piece = pipe.next();
                    total += piece.bytes.size();
                    if (piece.outcome != KDBXCrypto::InflatePipe::Outcome::more) break;
                }
            }
            const auto found = watch.stop();
            KDBXCrypto::InflatePipe::setThreadThresholdForTesting(KDBXCrypto::InflatePipe::defaultThreadThreshold);
            EXPECT_EQ(total, large.size());
            EXPECT_NOTHING_RELEASED(found);
        }
        // The save's deflate: blocks, their dictionaries and outputs, and each worker's stream.
        for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
            SCOPED_TRACE(std::to_string(workers) + " deflate workers");
            ReleasedMemoryWatch watch{shortPassword};
            watch.start();
            {
                KDBXCrypto::GzipPipe pipe(workers);
                for (std::size_t at = 0; at < large.size(); at += 1000000) {
                    pipe.write(ByteView(large).subspan(at, std::min<std::size_t>(1000000, large.size() - at)));
                }
                const SecureBytes member = pipe.finish();
                EXPECT_GT(member.size(), 0u);
            }
            const auto found = watch.stop();
            EXPECT_NOTHING_RELEASED(found);
        }
    }
}

// A KDBX 3.1 document without compression travels in the clear through the hashed blocks.
TEST_F(ReleasedSecrets, HashedBlockStreamReleasesNoPlaintext) {
    const SecureBytes plain = plaintextWith(documentEnd, 200000);
    Bytes blocks = testing::hashedBlocks(plain, 4096);
    Bytes altered = blocks;
    const WipeGuard wipeBlocks(blocks), wipeAltered(altered);
    altered[40 + 4096 + 10] ^= 1;  // the second block's hash no longer matches
    struct Case {
        const char* name;
        const Bytes& stream;
        bool valid;
    };
    for (const Case& c : {Case{"whole", blocks, true}, Case{"a block altered", altered, false}}) {
        SCOPED_TRACE(c.name);
        ReleasedMemoryWatch watch{documentEnd};
        watch.start();
        std::optional<Bytes> document;
        try {
            document = KDBXParser::readHashedBlockStream(c.stream);
        } catch (const KDBXParser::ParseError&) {
        }
        const auto found = watch.stop();
        EXPECT_NOTHING_RELEASED(found);
        ASSERT_EQ(document.has_value(), c.valid);
        if (document) {
            EXPECT_TRUE(std::equal(document->begin(), document->end(), plain.begin(), plain.end()));
            wipe(*document);
        }
    }
}

// The streamed road rereads the inner header as the inflated bytes grow: every attempt
// that stops at an attachment not yet complete copied the ones before it.
TEST_F(ReleasedSecrets, InnerHeaderAttemptsReleaseNoAttachment) {
    constexpr std::string_view attachmentSecret = "ATTACHMENT-lynx-88";
    Bytes first(attachmentSecret.begin(), attachmentSecret.end());
    first.insert(first.begin(), 0x00);  // the flags byte
    const Bytes second(3 * KDBXCrypto::InflatePipe::pieceSize, 0x00);
    Bytes payload = testing::innerHeader(0, {}, {first, second});
    const WipeGuard wipeFirst(first), wipePayload(payload);
    testing::append(payload, view("<KeePassFile><Root><Group><Name>R</Name></Group></Root></KeePassFile>"));
    testing::Kdbx4Layout layout;
    layout.compressionFlags = 1;
    layout.payload = KDBXCrypto::gzipCompress(payload);
    const SecureBytes composite = testing::passwordKey("attachments");
    const Bytes file = testing::buildKdbx4(layout, composite);

    ReleasedMemoryWatch watch{attachmentSecret};
    watch.start();
    auto database = KDBXParser::parseKDBX4(file, composite, sessionKey(), KDFExecutionPolicy::application());
    const auto found = watch.stop();
    EXPECT_NOTHING_RELEASED(found);
    EXPECT_EQ(database.header.innerHeaderBinaryFields, (std::vector<SecureBytes>{wipingCopy(first), wipingCopy(second)}));
}

// A save reads the header of the file it replaces: the document it decrypts on the way
// (inflated in part, or whole when the inner header cannot be found in its front) goes.
TEST_F(ReleasedSecrets, ReadingTheHeaderForASaveReleasesNoPlaintext) {
    constexpr std::string_view attachmentSecret = "ATTACHMENT-wren-12";
    const std::string document = "<KeePassFile><Root><Group><Name>R</Name></Group></Root>" + std::string(documentEnd);
    Bytes attachment(attachmentSecret.begin(), attachmentSecret.end());
    attachment.insert(attachment.begin(), 0x00);
    // The flags say gzip, but only the document is compressed: the front never inflates.
    testing::Kdbx4Layout layout;
    layout.compressionFlags = 1;
    layout.payload = testing::innerHeader(0, {}, {attachment});
    const Bytes packedDocument = KDBXCrypto::gzipCompress(view(document));
    testing::append(layout.payload, packedDocument);
    const WipeGuard wipeAttachment(attachment), wipePayload(layout.payload);
    const SecureBytes builtKey = testing::passwordKey("header");
    const Bytes built = testing::buildKdbx4(layout, builtKey);
    const SymmetricKey fixtureKey = KDBXCrypto::compositeKey("memory", std::nullopt);
    // An attachment larger than an inflation step: zlib keeps a window of what it inflated.
    SecureBytes large = plaintextWith(attachmentSecret, 200000);
    large.insert(large.begin(), 0x00);
    Bytes largePayload = testing::innerHeader(0, {}, {Bytes(large.begin(), large.end())});
    testing::append(largePayload, view(document));
    testing::Kdbx4Layout largeLayout;
    largeLayout.compressionFlags = 1;
    largeLayout.payload = KDBXCrypto::gzipCompress(largePayload);
    wipe(largePayload);
    const Bytes withLargeAttachment = testing::buildKdbx4(largeLayout, builtKey);

    struct Case {
        const char* name;
        Bytes file;
        ByteView key;
    };
    for (const Case& c : {Case{"Secrets4.kdbx, the front inflated", fixture("Secrets4.kdbx"), fixtureKey.bytes()},
                          Case{"the whole payload split", built, builtKey},
                          Case{"a large attachment inflated in steps", withLargeAttachment, builtKey}}) {
        SCOPED_TRACE(c.name);
        // A user name stands for the document's front, which the partial inflation reaches.
        ReleasedMemoryWatch watch{documentEnd, attachmentSecret, "short-user"};
        watch.start();
        std::size_t attachments = 0;
        {
            auto header = KDBXParser::readKDBX4Header(c.file, c.key, KDFExecutionPolicy::application());
            attachments = header.innerHeaderBinaryFields.size();
            for (auto& field : header.innerHeaderBinaryFields) wipe(field);
        }
        const auto found = watch.stop();
        EXPECT_NOTHING_RELEASED(found);
        EXPECT_EQ(attachments, c.file == fixture("Secrets4.kdbx") ? 0U : 1U);
    }
}

// A tree let go (at lock, after a merge) and an entry assigned over leave none of their
// texts behind: short ones live inside the entry itself, long ones in buffers of their own.
// The one-time-code fields are sealed: no plaintext of theirs is held at all.
TEST_F(ReleasedSecrets, ReleasedEntriesLeaveNoTexts) {
    constexpr std::string_view note = "NOTE-kestrel-5150 and the rest of a longer note";
    constexpr std::string_view user = "u-ibis-3";  // short enough to stay inside the string
    constexpr std::string_view custom = "CUSTOM-stoat-77";
    constexpr std::string_view otp = "otpauth://totp/x?secret=OTPSECRETGANNET";
    constexpr std::string_view keeOTP = "key=KEEOTPSECRETPUFFIN&step=30";
    constexpr std::string_view retained = "TIMEOTPSECRETSKUA";
    constexpr std::string_view tag = "TAG-vole";
    constexpr std::string_view window = "WINDOW-shrike and the rest of its title";
    constexpr std::string_view sequence = "{USERNAME}SEQ-vireo";
    constexpr std::string_view groupName = "GROUP-dunlin-40 with a name longer than a short string";
    const auto makeEntry = [&] {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.notes = note;
        entry.username = user;
        entry.tags = {std::string(tag)};
        entry.customFields["Recovery"] = custom;
        entry.otpURL = EncryptedValue::seal(otp, sessionKey());
        entry.retainedOTPFields = SealedFieldMap{{"TimeOtp-Secret-Base32", EncryptedValue::seal(retained, sessionKey())}};
        entry.autoType = KPAutoType{true, 0, std::string(sequence), {{std::string(window), std::string(sequence)}}};
        TOTPConfig config;
        config.keeOTPSource = SealedKeeOTPSource{"otp", EncryptedValue::seal(keeOTP, sessionKey())};
        entry.totpConfig = config;
        KPEntry older = entry;
        older.notes = std::string(note) + " (older)";
        entry.history.push_back(std::move(older));
        return entry;
    };
    const auto watch = [&](const std::function<void()>& release) {
        ReleasedMemoryWatch watcher{note,     user,   custom, "OTPSECRETGANNET", "KEEOTPSECRETPUFFIN", retained, tag,
                                    "GROUPNOTE-crane", "WINDOW-shrike", "SEQ-vireo", "GROUP-dunlin-40"};
        watcher.start();
        release();
        return watcher.stop();
    };
    {
        SCOPED_TRACE("a tree released");
        auto root = KPGroup::make(Uuid::random(), "Root");
        root->notes = "GROUPNOTE-crane";
        auto group = KPGroup::make(Uuid::random(), std::string(groupName));
        group->tags = {std::string(tag)};
        group->defaultAutoTypeSequence = std::string(sequence);
        root->groups.push_back(std::move(group));
        for (int i = 0; i < 3; ++i) root->entries.push_back(makeEntry());
        const auto found = watch([&] { root.reset(); });
        EXPECT_NOTHING_RELEASED(found);
    }
    {
        SCOPED_TRACE("entries assigned over, by copy and by move");
        KPEntry copied = makeEntry(), moved = makeEntry(), blank, blankToo;
        const auto found = watch([&] {
            copied = blank;
            moved = std::move(blankToo);
        });
        EXPECT_NOTHING_RELEASED(found);
    }
}

TEST_F(ReleasedSecrets, OpeningSearchingAndClosingAFileReleasesNoSecret) {
    struct Case {
        const char* file;
        bool threaded;
    };
    for (const Case& c : {Case{"Secrets4.kdbx", false}, Case{"Secrets4.kdbx", true}, Case{"Secrets31.kdbx", false},
                          Case{"Secrets31.kdbx", true}}) {
        SCOPED_TRACE(std::string(c.file) + (c.threaded ? " on the threaded roads" : ""));
        const Bytes file = fixture(c.file);
        const SymmetricKey composite = KDBXCrypto::compositeKey("memory", std::nullopt);
        const ThreadedRoads roads(c.threaded);
        std::optional<SecureString> byShort, byLong;

        ReleasedMemoryWatch watch{shortPassword, longPasswordPart, foldedLongPasswordPart, documentEnd};
        watch.start();
        {
            auto database = KDBXParser::detectVersion(file) == KDBXParser::FileVersion::kdbx3_1()
                                ? KDBXParser::parseKDBX3(file, composite.bytes(), sessionKey())
                                : KDBXParser::parseKDBX4(file, composite.bytes(), sessionKey(),
                                                         KDFExecutionPolicy::application());
            const auto resolver = FieldReferenceResolver::forTree(*database.root, sessionKey());
            byShort = resolver.resolve("{REF:U@P:zebra-7}");
            byLong = resolver.resolve("{REF:U@P:\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9-magnolia}");
        }
        const auto found = watch.stop();
        EXPECT_EQ(byShort, SecureString("short-user"));
        EXPECT_EQ(byLong, SecureString("long-user"));
        EXPECT_NOTHING_RELEASED(found);
    }
}

// An open that fails late, at a block or the padding after the document was decrypted,
// inflated and partly read, releases none of what it read on the way.
TEST_F(ReleasedSecrets, AnOpenFailingLateReleasesNoPlaintext) {
    constexpr std::string_view secret = "NOTES-plover-62";
    std::string xml = "<KeePassFile><Root><Group><Name>R</Name>";
    for (int i = 0; i < 400; ++i) {
        xml += "<Entry><String><Key>Title</Key><Value>entry " + std::to_string(i) +
               "</Value></String><String><Key>Notes</Key><Value>" + std::string(secret) + " " +
               std::string(200, static_cast<char>('a' + i % 26)) + "</Value></String></Entry>";
    }
    xml += "</Group></Root></KeePassFile>";
    const SecureBytes composite = testing::passwordKey("late");
    const auto kdbx4 = [&](bool gzip, bool badPadding) {
        testing::Kdbx4Layout layout;
        layout.compressionFlags = gzip ? 1 : 0;
        Bytes payload = testing::innerHeader(0, {});
        testing::append(payload, view(xml));
        layout.payload = gzip ? KDBXCrypto::gzipCompress(payload) : payload;
        wipe(payload);
        layout.blockSize = 1024;
        if (badPadding) layout.alterCiphertext = [](Bytes& encrypted) { encrypted[encrypted.size() - 17] ^= 0x01; };
        Bytes file = testing::buildKdbx4(layout, composite);
        wipe(layout.payload);
        // The last data block, before the closing empty one, altered.
        if (!badPadding) file[file.size() - 36 - 10] ^= 0x01;
        return file;
    };
    const auto kdbx31 = [&] {
        testing::Kdbx31Layout layout;
        layout.compressionFlags = 1;
        layout.xml = KDBXCrypto::gzipCompress(view(xml));
        layout.blockSize = 512;
        Bytes file = testing::buildKdbx31(layout, composite);
        // Ciphertext inside the last data block's bytes: that block fails its hash.
        file[file.size() - 16 * 8] ^= 0x01;
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
    };
    for (const Case& c : {Case{"KDBX 4, gzip, a late block altered", kdbx4(true, false)},
                          Case{"KDBX 4, plain, a late block altered", kdbx4(false, false)},
                          Case{"KDBX 4, gzip, bad padding", kdbx4(true, true)},
                          Case{"KDBX 3.1, gzip, a late block altered", kdbx31()}}) {
        for (const bool threaded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? " on the threaded roads" : ""));
            const ThreadedRoads roads(threaded);
            bool failed = false;
            ReleasedMemoryWatch watch{secret, "</KeePassFile>"};
            watch.start();
            try {
                if (KDBXParser::detectVersion(c.file) == KDBXParser::FileVersion::kdbx3_1()) {
                    KDBXParser::parseKDBX3(c.file, composite, sessionKey());
                } else {
                    KDBXParser::parseKDBX4(c.file, composite, sessionKey(), KDFExecutionPolicy::application());
                }
            } catch (const Error&) {
                failed = true;
            }
            const auto found = watch.stop();
            EXPECT_TRUE(failed);
            EXPECT_NOTHING_RELEASED(found);
        }
    }
}

// A whole session's road on a file holding one secret of each kind: open, search, edit,
// save, lock. Nothing released on the way holds one of them in the clear.
TEST_F(ReleasedSecrets, ASessionOnPlantedSecretsReleasesNone) {
    const Bytes file = fixture("Planted.kdbx");
    const SymmetricKey composite = KDBXCrypto::compositeKey("memory", std::nullopt);
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "on the threaded roads" : "in place");
        const ThreadedRoads roads(threaded);
        std::optional<SecureString> found;
        std::optional<SecureString> customAfterEdit;
        Bytes saved;

        ReleasedMemoryWatch watch{"PROTECTED-otter-23", "OTPSECRETPIPIT", "ATTACHMENT-badger-31",
                                  "GROUPNAME-marten-19", "WINDOW-finch-8", "SEQUENCE-wren-6",
                                  "PASSWORD-heron-5", "KEEOTPSECRETKITE", "KEEOTPSECRETLARK"};
        watch.start();
        {
            auto database = KDBXParser::parseKDBX4(file, composite.bytes(), sessionKey(),
                                                   KDFExecutionPolicy::application());
            // Search: a reference that looks through the other fields, the sealed ones too.
            found = FieldReferenceResolver::forTree(*database.root, sessionKey()).resolve("{REF:U@O:otter-23}");

            // Every entry is edited: the edit opens and seals each one-time-code form again.
            DatabaseDraft draft(database.root, database.meta, sessionKey());
            for (const KPEntry& planted : database.root->groups.at(0)->groups.at(0)->entries) {
                auto payload = EntryDraftPayload::fromEntry(planted, sessionKey());
                payload.notes = "edited";
                draft = draft.applying(EntryEdit::updateEntry(planted.id, std::move(payload)));
            }
            const KPEntry& edited = draft.currentRootGroupStorage()->groups.at(0)->groups.at(0)->entries[0];
            customAfterEdit = edited.customFieldValue("Recovery", sessionKey());

            saved = KDBXWriter::write(*draft.currentRootGroupStorage(), draft.currentMetaStorage(),
                                            composite.bytes(), sessionKey(), database.header,
                                            KDFExecutionPolicy::application());
            // The lock: the tree, the draft, the header with its attachments all go.
        }
        const auto released = watch.stop();
        EXPECT_NOTHING_RELEASED(released);
        EXPECT_EQ(found, SecureString("planted-user"));
        EXPECT_EQ(customAfterEdit, SecureString("PROTECTED-otter-23"));

        // The saved file holds every secret again.
        const auto reopened = KDBXParser::parseKDBX4(saved, composite.bytes(), sessionKey(),
                                                     KDFExecutionPolicy::application());
        const KPEntry& entry = reopened.root->groups.at(0)->groups.at(0)->entries[0];
        EXPECT_EQ(entry.notes, "edited");
        EXPECT_EQ(entry.customFieldValue("Recovery", sessionKey()), SecureString("PROTECTED-otter-23"));
        EXPECT_EQ(entry.otpText(sessionKey()), SecureString("otpauth://totp/x?secret=OTPSECRETPIPIT"));
        EXPECT_EQ(reopened.header.innerHeaderBinaryFields.size(), 1u);
        const auto& entries = reopened.root->groups.at(0)->groups.at(0)->entries;
        ASSERT_EQ(entries.size(), 3u);
        for (const auto& [index, field, query] : {std::tuple{1, "otp", "key=KEEOTPSECRETKITE&step=30"},
                                                  std::tuple{2, "OTP", "key=KEEOTPSECRETLARK&size=8"}}) {
            const auto& config = entries[index].totpConfig;
            ASSERT_TRUE(config && config->keeOTPSource) << field;
            EXPECT_EQ(config->keeOTPSource->opened(sessionKey()), (KeeOTPSource{field, query}));
        }
    }
}

}  // namespace
}  // namespace tessaly
