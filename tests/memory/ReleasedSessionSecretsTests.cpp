// The roads a user takes through an open database, driven through the session over real
// files and the real save, while every released heap block is searched for the database's
// secrets. The secrets are random, drawn afresh on every run: an attachment of random bytes
// stays itself even inside a compressed buffer, where a compressible text would not.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/ProtectedValueCipher.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "kdbx/KdbxTestFiles.hpp"
#include "memory/ReleasedMemory.hpp"
#include "memory/ThreadedRoads.hpp"
#include "model/ScriptedRandom.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;

constexpr std::size_t sliceSize = 32;

// Letters without capitals, so that a case-folded copy is caught by the same pattern.
std::string randomText(std::size_t size) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_.!#$%*+=?@^~";
    Bytes noise(size);
    EXPECT_EQ(crypto::randomFill(noise), 0);
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = alphabet[noise[i] % alphabet.size()];
    return text;
}

SecureBytes randomBytes(std::size_t size) {
    SecureBytes bytes(size);
    EXPECT_EQ(crypto::randomFill(bytes), 0);
    return bytes;
}

std::set<std::string> namesOf(const std::vector<ReleasedSecret>& found) {
    std::set<std::string> names;
    for (const auto& hit : found) names.insert(hit.secret);
    return names;
}

std::string described(const std::vector<ReleasedSecret>& found) {
    std::string text;
    for (const auto& hit : found) text += "\n  " + hit.secret + " in a block of " + std::to_string(hit.blockSize);
    return text;
}

#define EXPECT_NOTHING_RELEASED(found) EXPECT_TRUE((found).empty()) << described(found)

// One database's secrets: the master passwords before and after a change, the keys they
// make, the session key an unlock draws, an entry password, a long protected field and an
// attachment.
struct PlantedSecrets {
    SecureString masterPassword{randomText(40)};
    SecureString newMasterPassword{randomText(40)};
    SymmetricKey compositeKey = KDBXCrypto::compositeKey(std::string_view(masterPassword), std::nullopt);
    SymmetricKey newCompositeKey = KDBXCrypto::compositeKey(std::string_view(newMasterPassword), std::nullopt);
    // A key file of random bytes, which the key hashes; with the master password.
    SecureBytes keyFile = randomBytes(100);
    // Handed to the unlock by the random source (PlantedSessionKey): every entry value is
    // sealed under it, so a copy of it left behind opens them all.
    SecureBytes sessionKey = randomBytes(SymmetricKey::sessionKeySize);
    SymmetricKey keyFileCompositeKey = KDBXCrypto::compositeKey(std::string_view(masterPassword), ByteView(keyFile));
    SecureString password{randomText(48)};
    SecureString recovery{randomText(6000)};
    // Larger than an inflation step: zlib's window and the pipe's pieces hold parts of it.
    SecureBytes attachment = randomBytes(3 * KDBXCrypto::InflatePipe::pieceSize / 2);

    // What the watch looks for: the short ones whole, the long ones in slices spread over them.
    std::vector<NamedSecret> watched() const {
        std::vector<NamedSecret> secrets = {
            {"the master password", std::string(std::string_view(masterPassword))},
            {"the new master password", std::string(std::string_view(newMasterPassword))},
            {"the composite key", std::string(asChars(compositeKey.bytes())), true},
            {"the new composite key", std::string(asChars(newCompositeKey.bytes())), true},
            {"the key file", std::string(asChars(ByteView(keyFile).first(sliceSize))), true},
            {"the composite key with the key file", std::string(asChars(keyFileCompositeKey.bytes())), true},
            {"the session key", std::string(asChars(sessionKey)), true},
            {"the entry password", std::string(std::string_view(password))},
        };
        const std::string_view field(recovery);
        for (const std::size_t at : {std::size_t{0}, field.size() / 2, field.size() - sliceSize}) {
            secrets.push_back({"the protected field at " + std::to_string(at), std::string(field.substr(at, sliceSize))});
        }
        const std::string_view bytes = asChars(attachment);
        // Away from where deflate cuts its stored blocks, every 16 KiB or so.
        const auto inside = [](std::size_t at) { return at / 16384 * 16384 + 7000; };
        for (const std::size_t at : {std::size_t{0}, inside(bytes.size() / 3), inside(2 * bytes.size() / 3),
                                     bytes.size() - sliceSize}) {
            secrets.push_back(
                {"the attachment at " + std::to_string(at), std::string(bytes.substr(at, sliceSize)), true});
        }
        // KDBX 3.1 carries the attachment in the document, as base64 text.
        const std::string text = base64Encode(attachment);
        for (const std::size_t at : {std::size_t{0}, text.size() / 2 / 4 * 4}) {
            secrets.push_back({"base64 of the attachment at " + std::to_string(at), text.substr(at, sliceSize)});
        }
        return secrets;
    }

    static std::string_view asChars(ByteView bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

const Uuid plantedID = sessionUuid(40);
const Uuid autoFillID = sessionUuid(41);
const Uuid movedID = sessionUuid(42);

std::string base64Of(const Uuid& id) { return base64Encode(ByteView(id.bytes.data(), id.bytes.size())); }

std::string plainEntry(const Uuid& id, const std::string& title) {
    return "<Entry><UUID>" + base64Of(id) + "</UUID><String><Key>Title</Key><Value>" + title +
           "</Value></String></Entry>";
}

// The document, its protected values masked by the stream as a reader unmasks them; KDBX 3.1
// keeps the attachment in Meta, KDBX 4 in the inner header.
std::string plantedDocument(const PlantedSecrets& secrets, bool kdbx4, ProtectedValueCipher& masking,
                            const std::vector<std::pair<Uuid, std::string>>& extraEntries) {
    const auto masked = [&](std::string_view text) {
        return base64Encode(masking.apply(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    };
    // In document order: the keystream runs on from one value to the next.
    const std::string password = masked(std::string_view(secrets.password));
    const std::string recovery = masked(std::string_view(secrets.recovery));
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><KeePassFile><Meta>"
                      "<Generator>memory</Generator><DatabaseName>Roads</DatabaseName>";
    if (!kdbx4) xml += "<Binaries><Binary ID=\"0\">" + base64Encode(secrets.attachment) + "</Binary></Binaries>";
    xml += "</Meta><Root><Group><UUID>" + base64Of(sessionUuid(1)) + "</UUID><Name>Root</Name>";
    xml += "<Entry><UUID>" + base64Of(plantedID) + "</UUID>"
           "<String><Key>Title</Key><Value>Planted</Value></String>"
           "<String><Key>UserName</Key><Value>road-user</Value></String>"
           "<String><Key>Password</Key><Value Protected=\"True\">" + password +
           "</Value></String><String><Key>Recovery</Key><Value Protected=\"True\">" + recovery +
           "</Value></String><Binary><Key>noise.bin</Key><Value Ref=\"0\"/></Binary></Entry>";
    for (const auto& [id, title] : extraEntries) xml += plainEntry(id, title);
    xml += "</Group></Root></KeePassFile>";
    return xml;
}

// A gzip-compressed file under the master password, with fresh seeds each time: two calls
// never give the same bytes.
Bytes plantedFile(const PlantedSecrets& secrets, bool kdbx4,
                  const std::vector<std::pair<Uuid, std::string>>& extraEntries = {},
                  const SymmetricKey* key = nullptr) {
    const ByteView compositeKey = (key ? *key : secrets.compositeKey).bytes();
    if (kdbx4) {
        const SecureBytes streamKey = randomBytes(64);
        ProtectedValueCipher masking(ProtectedValueCipher::chacha20StreamID, streamKey);
        const std::string xml = plantedDocument(secrets, true, masking, extraEntries);
        // The flags byte says: protected in memory.
        Bytes field(secrets.attachment.size() + 1, 0x01);
        std::copy(secrets.attachment.begin(), secrets.attachment.end(), field.begin() + 1);
        Bytes payload = innerHeader(ProtectedValueCipher::chacha20StreamID, streamKey, {field});
        append(payload, view(xml));
        Kdbx4Layout layout;
        layout.compressionFlags = 1;
        const SecureBytes seed = randomBytes(32);
        layout.masterSeed = Bytes(seed.begin(), seed.end());
        layout.payload = KDBXCrypto::gzipCompress(payload);
        return buildKdbx4(layout, compositeKey);
    }
    // KDBX 3.1 files of this helper share their stream key: only the document differs.
    ProtectedValueCipher masking(ProtectedValueCipher::salsa20StreamID, Bytes(32, 0x87));
    const std::string xml = plantedDocument(secrets, false, masking, extraEntries);
    Kdbx31Layout layout;
    layout.compressionFlags = 1;
    layout.xml = KDBXCrypto::gzipCompress(view(xml));
    return buildKdbx31(layout, compositeKey);
}

// The process's random source while a test runs: seeded noise, except that the first
// key-sized draw once armed is the planted session key. Only the unlock draws one before it
// has opened the file; the test checks that the session got it.
class PlantedSessionKey {
public:
    explicit PlantedSessionKey(ByteView key)
        : source_([this, key = SecureBytes(key.begin(), key.end())](std::span<std::uint8_t> out) {
              std::lock_guard lock(mutex_);
              if (armed_ && out.size() == key.size()) {
                  armed_ = false;
                  std::copy(key.begin(), key.end(), out.begin());
                  return 0;
              }
              for (auto& b : out) b = static_cast<std::uint8_t>(noise_());
              return 0;
          }) {}

    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }

private:
    std::mutex mutex_;
    bool armed_ = false;
    std::mt19937_64 noise_{std::random_device{}()};
    ScopedRandomSource source_;
};

void writeFile(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ReleasedSessionSecrets : public ::testing::Test {
protected:
    SessionHarness harness;
    PlantedSecrets secrets;
    PlantedSessionKey plantedSessionKey{secrets.sessionKey};
    std::filesystem::path file;
    DatabaseReference reference;

    void SetUp() override {
        if (!ReleasedMemoryWatch::available()) GTEST_SKIP() << "released blocks cannot be seen in this build";
    }

    // The file in the user folder, listed as the user adding it does.
    void place(ByteView bytes) {
        file = harness.root / "user" / "Vault.kdbx";
        writeFile(file, bytes);
        reference = DatabaseListStore::add(file);
    }

    // What the road released that held a secret. The session is made, unlocked, used,
    // locked and let go inside it.
    std::vector<ReleasedSecret> watched(const std::function<void()>& road) {
        ReleasedMemoryWatch watch(secrets.watched());
        watch.start();
        road();
        return watch.stop();
    }

    std::shared_ptr<DatabaseViewModel> unlocked(std::optional<DatabaseViewModel::Operations> operations = {},
                                                std::optional<SecureBytes> keyFile = std::nullopt) {
        plantedSessionKey.arm();
        auto session = DatabaseViewModel::make(reference, harness.runtime(),
                                               operations ? std::move(*operations) : harness.operations());
        session->unlock(secrets.masterPassword, std::move(keyFile));
        harness.runAll();
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        EXPECT_TRUE(session->sessionKey() && std::ranges::equal(session->sessionKey()->bytes(), secrets.sessionKey))
            << "the unlock drew another key than the planted one";
        return session;
    }

    // The planted entry edited the way the entry editor saves it: every field opened into the
    // form and sealed again.
    void editPlanted(DatabaseViewModel& session, const std::string& notes) {
        const KPEntry* entry = session.entry(plantedID);
        ASSERT_NE(entry, nullptr);
        auto payload = EntryDraftPayload::fromEntry(*entry, *session.sessionKey());
        payload.notes = notes;
        session.applyEdit({EntryEdit::updateEntry(plantedID, std::move(payload))});
    }

    // The password as the user copies it.
    void revealPassword(DatabaseViewModel& session) {
        const KPEntry* entry = session.entry(plantedID);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(session.resolvedPassword(*entry) == secrets.password);
    }

    // A new entry whose password refers to the planted one's, found by a search and copied.
    void referToPlanted(DatabaseViewModel& session) {
        EntryDraftPayload payload;
        payload.title = "Reference";
        payload.password = SecureString("{REF:P@I:" + plantedID.string() + "}");
        session.applyEdit({EntryEdit::createEntry(*session.topLevelGroupID(), std::move(payload))});
        session.setSearchText("reference");
        ASSERT_EQ(session.searchResults().size(), 1u);
        EXPECT_TRUE(session.resolvedPassword(*session.searchResults()[0]) == secrets.password);
        session.setSearchText("");
    }

    // The attachment as the user opens it.
    void openAttachment(DatabaseViewModel& session) {
        const KPEntry* entry = session.entry(plantedID);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->attachments.size(), 1u);
        bool same = false;
        session.attachmentData(entry->attachments[0], [&](std::optional<SecureBytes> data) {
            same = data && *data == secrets.attachment;
        });
        harness.runAll();
        EXPECT_TRUE(same);
    }

    std::exception_ptr saved(DatabaseViewModel& session) {
        std::exception_ptr result = std::make_exception_ptr(std::logic_error("no completion"));
        session.save([&](std::exception_ptr error) { result = error; });
        harness.runAll();
        return result;
    }

    void lockAndRelease(std::shared_ptr<DatabaseViewModel>& session) {
        session->lock(true);
        harness.runAll();
        EXPECT_EQ(session->state().kind, Kind::locked);
        session.reset();
    }

    // The file at `path` opens under the key and still holds every secret; its entries' titles.
    std::vector<std::string> reopened(const std::filesystem::path& path, const SymmetricKey& key) const {
        const Bytes bytes = storage::readWholeFile(path);
        const SymmetricKey sessionKey = SymmetricKey::random();
        const auto database = KDBXParser::parseKDBX4(bytes, key.bytes(), sessionKey, KDFExecutionPolicy::application());
        std::vector<std::string> titles;
        for (const KPEntry& entry : database.root->allEntries()) {
            titles.push_back(entry.title);
            if (entry.id != plantedID) continue;
            // Compared without printing: the values are long and random.
            EXPECT_TRUE(entry.password.reveal(sessionKey) == secrets.password);
            EXPECT_TRUE(entry.customFieldValue("Recovery", sessionKey) == secrets.recovery);
            EXPECT_EQ(entry.attachments.size(), 1u);
        }
        EXPECT_EQ(database.header.innerHeaderBinaryFields.size(), 1u);
        if (!database.header.innerHeaderBinaryFields.empty()) {
            const auto& field = database.header.innerHeaderBinaryFields[0];
            EXPECT_TRUE(field.size() == secrets.attachment.size() + 1 &&
                        std::equal(field.begin() + 1, field.end(), secrets.attachment.begin()));
        }
        std::sort(titles.begin(), titles.end());
        return titles;
    }
};

// The watch over these secrets: each, released from a buffer nobody wiped, is seen, and so is
// the attachment inside its compressed form, which a text planted over and over never shows.
TEST_F(ReleasedSessionSecrets, TheWatchSeesEverySecretReleasedUnwiped) {
    const auto watchedSecrets = secrets.watched();
    for (const auto& secret : watchedSecrets) {
        SCOPED_TRACE(secret.name);
        ReleasedMemoryWatch watch(watchedSecrets);
        watch.start();
        {
            std::string copy(secret.bytes);
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        const auto found = watch.stop();
        EXPECT_EQ(namesOf(found), std::set<std::string>{secret.name}) << described(found);
    }
    ReleasedMemoryWatch watch(watchedSecrets);
    watch.start();
    {
        Bytes packed = KDBXCrypto::gzipCompress(secrets.attachment);
        asm volatile("" : : "r"(packed.data()) : "memory");
    }
    const auto found = watch.stop();
    std::set<std::string> slices;
    for (const auto& secret : watchedSecrets) {
        if (secret.name.starts_with("the attachment")) slices.insert(secret.name);
    }
    EXPECT_EQ(namesOf(found), slices) << "every slice of the attachment, stored as it is" << described(found);
}

// Unlock, copy the password, open the attachment, edit the entry, add one that refers to it,
// save through the real saver, lock.
TEST_F(ReleasedSessionSecrets, UnlockEditSaveAndLock) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "on the threaded roads" : "in place");
        const ThreadedRoads roads(threaded);
        place(plantedFile(secrets, true));
        const std::size_t runsBefore = KDBXXMLSerializer::entryRunsWrittenForTesting();
        const auto found = watched([&] {
            auto session = unlocked();
            revealPassword(*session);
            openAttachment(*session);
            editPlanted(*session, "edited");
            referToPlanted(*session);
            EXPECT_EQ(saved(*session), nullptr);
            EXPECT_EQ(session->draft(), nullptr);
            // A second save of a second edit writes over the file the first one wrote.
            editPlanted(*session, "edited again");
            EXPECT_EQ(saved(*session), nullptr);
            lockAndRelease(session);
        });
        EXPECT_NOTHING_RELEASED(found);
        // Both saves wrote the root group's two entries on threads.
        EXPECT_EQ(KDBXXMLSerializer::entryRunsWrittenForTesting() - runsBefore, threaded ? 2u : 0u);
        EXPECT_EQ(reopened(file, secrets.compositeKey), (std::vector<std::string>{"Planted", "Reference"}));
        DatabaseListStore::remove(reference.id);
    }
}

// KDBX 3.1 opens read-only: unlock, the password copied, an edit and a save refused, lock.
TEST_F(ReleasedSessionSecrets, AKdbx31DatabaseUnlockedReadAndLocked) {
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "on the threaded roads" : "in place");
        const ThreadedRoads roads(threaded);
        place(plantedFile(secrets, false));
        const auto before = storage::readWholeFile(file);
        const auto found = watched([&] {
            auto session = unlocked();
            EXPECT_EQ(session->openedFormatVersion(), KDBXParser::FileVersion::kdbx3_1());
            revealPassword(*session);
            editPlanted(*session, "edited");
            EXPECT_NE(saved(*session), nullptr);
            lockAndRelease(session);
        });
        EXPECT_NOTHING_RELEASED(found);
        EXPECT_EQ(storage::readWholeFile(file), before);
        DatabaseListStore::remove(reference.id);
    }
}

// The file changed underneath: the save meets a conflict, which the user resolves each way
// the alert offers. The other side wrote KDBX 4 or KDBX 3.1 (which a merge refuses).
TEST_F(ReleasedSessionSecrets, AConflictResolved) {
    enum class Resolution { copy, merge, discard };
    struct Case {
        const char* name;
        bool theirsKdbx4;
        Resolution resolution;
    };
    for (const Case& c : {Case{"saved as a copy, theirs KDBX 4", true, Resolution::copy},
                          Case{"saved as a copy, theirs KDBX 3.1", false, Resolution::copy},
                          Case{"merged, theirs KDBX 4", true, Resolution::merge},
                          Case{"merged, theirs KDBX 3.1", false, Resolution::merge},
                          Case{"mine discarded", true, Resolution::discard}}) {
        SCOPED_TRACE(c.name);
        place(plantedFile(secrets, true));
        const Bytes theirs = plantedFile(secrets, c.theirsKdbx4, {{movedID, "Theirs"}});
        const auto userFolder = file.parent_path();
        const auto found = watched([&] {
            auto session = unlocked();
            editPlanted(*session, "mine");
            writeFile(file, theirs);
            EXPECT_EQ(saved(*session), nullptr);
            ASSERT_TRUE(session->saveConflict().has_value());
            std::exception_ptr error = std::make_exception_ptr(std::logic_error("no completion"));
            const auto finished = [&](std::exception_ptr e) { error = e; };
            switch (c.resolution) {
            case Resolution::copy: session->saveConflictCopy(finished); break;
            case Resolution::merge: session->mergeConflict(finished); break;
            case Resolution::discard: session->reloadDiscardingDraft(finished); break;
            }
            harness.runAll();
            EXPECT_EQ(error, nullptr);
            // A merge that cannot read the other copy says so, and changes nothing.
            EXPECT_EQ(session->mergeFailure().has_value(), !c.theirsKdbx4 && c.resolution == Resolution::merge);
            lockAndRelease(session);
        });
        EXPECT_NOTHING_RELEASED(found);
        std::vector<std::filesystem::path> copies;
        for (const auto& item : std::filesystem::directory_iterator(userFolder)) {
            if (item.path() != file) copies.push_back(item.path());
        }
        ASSERT_EQ(copies.size(), c.resolution == Resolution::copy ? 1u : 0u);
        if (c.resolution == Resolution::copy) {
            EXPECT_EQ(reopened(copies[0], secrets.compositeKey), std::vector<std::string>{"Planted"});
            std::filesystem::remove(copies[0]);
        } else if (c.resolution == Resolution::merge && c.theirsKdbx4) {
            EXPECT_EQ(reopened(file, secrets.compositeKey), (std::vector<std::string>{"Planted", "Theirs"}));
        } else {
            EXPECT_EQ(storage::readWholeFile(file), theirs);
        }
        DatabaseListStore::remove(reference.id);
    }
}

// The master key changed, then the database locked: from the master password alone, and from
// the master password with a key file, which the change drops.
TEST_F(ReleasedSessionSecrets, TheMasterKeyChanged) {
    for (const bool withKeyFile : {false, true}) {
        SCOPED_TRACE(withKeyFile ? "with a key file" : "the master password alone");
        place(plantedFile(secrets, true, {}, withKeyFile ? &secrets.keyFileCompositeKey : nullptr));
        auto operations = harness.operations();
        operations.storedKeyPresenceCheck = [](const DatabaseReference&) { return false; };
        const auto found = watched([&] {
            auto session = unlocked(operations, withKeyFile ? std::optional(secrets.keyFile) : std::nullopt);
            editPlanted(*session, "before the change");
            EXPECT_EQ(saved(*session), nullptr);
            std::exception_ptr error = std::make_exception_ptr(std::logic_error("no completion"));
            session->rekey(secrets.newMasterPassword, std::nullopt, std::nullopt, std::nullopt,
                           [&](std::exception_ptr e) { error = e; });
            harness.runAll();
            EXPECT_EQ(error, nullptr);
            lockAndRelease(session);
        });
        EXPECT_NOTHING_RELEASED(found);
        EXPECT_EQ(reopened(file, secrets.newCompositeKey), std::vector<std::string>{"Planted"});
        DatabaseListStore::remove(reference.id);
    }
}

// The auto-lock falls due over unsaved edits: the user keeps editing, proving it with the
// master password, then saves and locks.
TEST_F(ReleasedSessionSecrets, KeepingOnEditingAfterAnAutomaticLock) {
    place(plantedFile(secrets, true));
    harness.ownerCheckAvailable = false;  // the typed master password is the proof
    const auto found = watched([&] {
        auto session = unlocked();
        editPlanted(*session, "edited");
        session->requestLock(false);
        ASSERT_TRUE(session->pendingLockRequest().has_value());
        session->keepEditing();
        ASSERT_EQ(harness.passwordPrompts.size(), 1u);
        harness.passwordPrompts.front()(secrets.masterPassword);
        harness.runAll();
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        EXPECT_EQ(saved(*session), nullptr);
        lockAndRelease(session);
    });
    EXPECT_NOTHING_RELEASED(found);
    EXPECT_EQ(reopened(file, secrets.compositeKey), std::vector<std::string>{"Planted"});
}

// The lock comes while the file is written, by a save or a master-key change: the write ends
// on its own, with nobody left to take its result.
TEST_F(ReleasedSessionSecrets, ALockWhileTheFileIsWritten) {
    for (const bool rekey : {false, true}) {
        SCOPED_TRACE(rekey ? "the master key changed" : "a save");
        place(plantedFile(secrets, true));
        auto operations = harness.operations();
        operations.storedKeyPresenceCheck = [](const DatabaseReference&) { return false; };
        const auto found = watched([&] {
            auto session = unlocked(operations);
            if (rekey) {
                session->rekey(secrets.newMasterPassword, std::nullopt, std::nullopt, std::nullopt, {});
            } else {
                editPlanted(*session, "edited");
                session->save();
            }
            ASSERT_TRUE(session->isSaving());
            session->lock(true);
            harness.runAll();
            EXPECT_FALSE(session->isSaving());
            lockAndRelease(session);
        });
        EXPECT_NOTHING_RELEASED(found);
        EXPECT_EQ(reopened(file, rekey ? secrets.newCompositeKey : secrets.compositeKey),
                  std::vector<std::string>{"Planted"});
        DatabaseListStore::remove(reference.id);
    }
}

// A change AutoFill saved against an older copy of the file is merged at unlock and saved.
TEST_F(ReleasedSessionSecrets, APendingUploadMergedAfterUnlock) {
    place(plantedFile(secrets, true, {{movedID, "Moved"}}));
    const Bytes payload = plantedFile(secrets, true, {{autoFillID, "From AutoFill"}});
    PendingUploadQueue::Marker marker;
    marker.databaseId = reference.id;
    marker.encryptedBytesCacheURL = "databases/autofill.kdbx";
    marker.openTimeSHA512 = crypto::sha512<Bytes>(payload);
    marker.createdAt = Date{1000};
    marker.isConflicted = true;
    PendingUploadQueue::preservePayload(payload, PendingUploadQueue::enqueue(marker, false));

    const auto found = watched([&] {
        auto session = unlocked();
        EXPECT_FALSE(session->isMergingPendingUploads());
        EXPECT_EQ(session->draft(), nullptr);
        ASSERT_TRUE(session->pendingUploadMergeNotice().has_value());
        EXPECT_NE(session->pendingUploadMergeNotice()->ifMerged(), nullptr);
        lockAndRelease(session);
    });
    EXPECT_NOTHING_RELEASED(found);
    EXPECT_TRUE(PendingUploadQueue::markers(reference.id).empty());
    EXPECT_EQ(reopened(file, secrets.compositeKey), (std::vector<std::string>{"From AutoFill", "Moved", "Planted"}));
}

}  // namespace
}  // namespace tessaly::testing
