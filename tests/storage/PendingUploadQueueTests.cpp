/*
 * Tests the on-disk queue of uploads that wait to be sent, from the JSON text of a single marker
 * up to notifications between processes. Enqueue writes one marker file per change into a folder
 * named after the database; markers lists them by date, update and updateAll rewrite them, and
 * drop removes a marker with its payload copy. File access goes through an Environment of
 * replaceable functions, which the tests swap to count calls or force errors. Some tests fork a
 * child, either to lower a process-wide limit or to enqueue from another process. An observer then
 * turns the enqueue signal into a call on the main queue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "StorageTestSupport.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

using namespace tessaly;
using Queue = PendingUploadQueue;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The digest is computed from the payload text, so different texts give distinguishable markers.
// The database id is the same throughout, which puts all samples into one queue folder unless a
// test changes it.
Queue::Marker sampleMarker(std::string_view payload = "queued bytes", double createdAt = 700000000.5) {
    Queue::Marker m;
    m.databaseId = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    m.encryptedBytesCacheURL = "databases/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.kdbx";
    m.openTimeSHA512 = crypto::sha512<Bytes>(bytesOf(payload));
    m.createdAt = Date{createdAt};
    return m;
}

}  // namespace

// Starts from the live environment and replaces only the functions being counted, so markers and
// payloads still reach the disk. The lambdas hold this, so an environment must not outlive its
// test.
class PendingUploadQueueTest : public StorageTest {
protected:
    // The live record, counting posts and payload writes.
    Queue::Environment counted() {
        auto env = Queue::Environment::live();
        env.postDarwinNotification = [this] { ++posts; };
        // The live function is copied out before being replaced; calling through env inside the
        // lambda would make it call itself.
        auto write = env.writePayloadCopyAtomically;
        env.writePayloadCopyAtomically = [this, write](ByteView b, const fs::path& url) {
            ++payloadWrites;
            write(b, url);
        };
        return env;
    }
    int posts = 0;
    int payloadWrites = 0;
};

TEST(PendingUploadMarkerForm, WritesSortedPrettyKeysAndOmitsAbsentOptionals) {
    auto m = sampleMarker();
    const std::string digest = base64Encode(m.openTimeSHA512);
    // The text is compared as a whole, so key order, the two-space indent, the lack of a final
    // newline and the absence of unset optionals are all fixed here.
    EXPECT_EQ(textOf(encodePendingUploadMarker(m)),
              "{\n"
              "  \"createdAt\": 700000000.5,\n"
              "  \"databaseId\": \"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9\",\n"
              "  \"encryptedBytesCacheURL\": \"databases/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.kdbx\",\n"
              "  \"isConflicted\": false,\n"
              "  \"openTimeSHA512\": \"" + digest + "\"\n"
              "}");

    m.expectedRev = "r1";
    m.baseRev = "r0";
    m.baseSHA512 = crypto::sha512<Bytes>(bytesOf("base"));
    m.isConflicted = true;
    const auto full = nlohmann::json::parse(textOf(encodePendingUploadMarker(m)));
    std::vector<std::string> keys;
    // The parsed object sorts its keys by itself, so this proves which keys are present, not their
    // order in the text.
    for (const auto& [key, value] : full.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"baseRev", "baseSHA512", "createdAt", "databaseId", "encryptedBytesCacheURL",
                                              "expectedRev", "isConflicted", "openTimeSHA512"}));
    EXPECT_EQ(decodePendingUploadMarker(encodePendingUploadMarker(m)), m);
}

TEST(PendingUploadMarkerForm, ReadsToleratingMissingAndNullOptionals) {
    const auto m = sampleMarker();
    const std::string digest = base64Encode(m.openTimeSHA512);
    // Compact, unknown key, nulls, no "isConflicted", an escaped slash.
    const std::string stored = R"({"databaseId":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","extra":[1],"expectedRev":null,)"
                               R"("baseSHA512":null,"encryptedBytesCacheURL":"databases\/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.kdbx",)"
                               R"("openTimeSHA512":")" + digest + R"(","createdAt":700000000.5})";
    // The id is stored in lower case here and the slash is escaped, yet the result must equal the
    // marker built from the upper-case form.
    const auto read = decodePendingUploadMarker(bytesOf(stored));
    EXPECT_EQ(read, m);
    EXPECT_FALSE(read.isConflicted);
    const auto again = textOf(encodePendingUploadMarker(read));
    EXPECT_NE(again.find("\"isConflicted\": false"), std::string::npos);
    // Nulls that were read are not written back as nulls; the keys disappear, while the absent
    // isConflicted returns as an explicit false.
    for (const char* optional : {"expectedRev", "baseRev", "baseSHA512"}) EXPECT_EQ(again.find(optional), std::string::npos);
}

TEST(PendingUploadMarkerForm, WrongTypesAndMissingKeysAreUnreadable) {
    const auto good = nlohmann::json::parse(textOf(encodePendingUploadMarker(sampleMarker())));
    const std::vector<std::pair<std::string, nlohmann::json>> cases = {
        {"databaseId", 3},
        {"databaseId", "not a uuid"},
        {"databaseId", nullptr},
        {"openTimeSHA512", "***"},
        {"createdAt", "yesterday"},
        {"isConflicted", "no"},
        {"expectedRev", 7},
        {"baseSHA512", true},
        {"encryptedBytesCacheURL", false},
    };
    for (const auto& [key, value] : cases) {
        // Starts from a valid marker and changes one key at a time, so each refusal can only come
        // from that key. Optional keys tolerate null or absence, but not a value of the wrong
        // type.
        auto j = good;
        j[key] = value;
        const auto text = j.dump();
        EXPECT_ANY_THROW(decodePendingUploadMarker(bytesOf(text))) << text;
    }
    for (const char* required : {"databaseId", "encryptedBytesCacheURL", "openTimeSHA512", "createdAt"}) {
        auto j = good;
        j.erase(required);
        EXPECT_ANY_THROW(decodePendingUploadMarker(bytesOf(j.dump()))) << required;
    }
    EXPECT_ANY_THROW(decodePendingUploadMarker(bytesOf("[]")));
    EXPECT_ANY_THROW(decodePendingUploadMarker(bytesOf("{\"databaseId\":")));
}

// The stored form is written and read without a document; both must say what the document
// says, whatever the layout another writer chose.
TEST(PendingUploadMarkerForm, DirectFormAgreesWithTheDocument) {
    auto plain = sampleMarker();
    auto full = sampleMarker();
    // Holds a quote, a backslash, a newline, a control character, DEL and a two-byte UTF-8 letter,
    // to check that escaping matches the JSON library character by character.
    full.expectedRev = "r\"1\\\n\x01\x7f caf\xc3\xa9";
    full.baseRev = "/";
    full.baseSHA512 = crypto::sha512<Bytes>(bytesOf("base"));
    full.isConflicted = true;
    full.encryptedBytesCacheURL = "databases/\xe2\x82\xac \t.kdbx";
    for (auto m : {plain, full}) {
        // Covers a fraction, a whole number, a negative value, one large enough for exponent form,
        // one with no exact binary form and one with more digits than a double keeps. The text
        // must match the library's, and reading must restore the same double.
        for (const double date : {700000000.5, 700000000.0, -1.25, 1e20, 0.1, 123456789.123456789}) {
            m.createdAt = Date{date};
            EXPECT_EQ(textOf(encodePendingUploadMarker(m)), toJSON(m).dump(2)) << date;
            EXPECT_EQ(decodePendingUploadMarker(encodePendingUploadMarker(m)), m) << date;
        }
    }
    auto invalid = sampleMarker();
    // A lone 0xff byte is not valid UTF-8. The library refuses to write it, so the direct writer
    // has to refuse as well.
    invalid.expectedRev = "\xff";
    EXPECT_ANY_THROW(toJSON(invalid).dump());
    EXPECT_ANY_THROW(encodePendingUploadMarker(invalid));

    const std::string id = sampleMarker().databaseId.string();
    const std::string digest = base64Encode(sampleMarker().openTimeSHA512);
    const std::string rest = R"("encryptedBytesCacheURL":"a\/b\u00e9","openTimeSHA512":")" + digest + "\"";
    const std::vector<std::string> layouts = {
        // A repeated key: the last one counts, a null included.
        R"({"databaseId":"00000000-0000-4000-8000-000000000000","databaseId":")" + id + R"(","createdAt":1,)" + rest + "}",
        R"({"databaseId":")" + id + R"(","expectedRev":"r1","expectedRev":null,"createdAt":5,)" + rest + "}",
        R"({"databaseId":")" + id + R"(","isConflicted":false,"isConflicted":true,"createdAt":-3,)" + rest + "}",
        // The same names deeper down are no members of the marker.
        R"({"extra":{"databaseId":"x","createdAt":"y","baseRev":7},"list":[{"expectedRev":1}],"databaseId":")" + id +
            R"(","createdAt":18446744073709551615,)" + rest + "}",
        " \n{ \"createdAt\" : 2.5e3 , \"databaseId\" : \"" + id + "\", " + rest + ", \"baseRev\": \"b\" }\n",
    };
    // The library's parse is the yardstick: the direct reader must give the same marker for
    // repeated keys, nested look-alikes, odd spacing and a createdAt of 18446744073709551615, the
    // largest unsigned 64-bit integer.
    for (const auto& layout : layouts) {
        const auto document = pendingUploadMarkerFromJSON(nlohmann::json::parse(layout));
        EXPECT_EQ(decodePendingUploadMarker(bytesOf(layout)), document) << layout;
    }
    // In order: the members sit one level too deep, a second value follows the object, a number is
    // given for a boolean, an object for a string, and the marker is wrapped in an array.
    for (const std::string& unreadable : {
             R"({"extra":{"databaseId":")" + id + R"(","createdAt":1,)" + rest + "}}",
             R"({"databaseId":")" + id + R"(","createdAt":1,)" + rest + "} []",
             R"({"databaseId":")" + id + R"(","createdAt":1,"isConflicted":0,)" + rest + "}",
             R"({"databaseId":")" + id + R"(","createdAt":1,"baseRev":{},)" + rest + "}",
             R"([{"databaseId":")" + id + R"(","createdAt":1,)" + rest + "}]",
         })
        EXPECT_ANY_THROW(decodePendingUploadMarker(bytesOf(unreadable))) << unreadable;
}

// A queue long enough to be read on several threads: every readable marker once, in order,
// the unreadable ones left out.
TEST_F(PendingUploadQueueTest, ListsALongQueueInOrder) {
    auto env = counted();
    std::vector<Queue::StoredMarker> stored;
    for (int i = 0; i < 300; ++i) {
        // Dates fall as i grows, so the listing must be the reverse of the enqueue order. Odd
        // numbers go to a second database, which makes the listing merge two folders.
        auto m = sampleMarker("bytes " + std::to_string(i), 1000.0 - i);
        if (i % 2) m.databaseId = *Uuid::parse("1A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
        stored.push_back(Queue::enqueue(m, false, env));
    }
    // Cuts off the markers 0, 50, 100, 150, 200 and 250. These are six even numbers, so 294 of the
    // 300 remain, and 150 - 6 = 144 for the first database.
    for (int i = 0; i < 300; i += 50) writeFile(stored[i].fileURL, "{\"databaseId\": ");
    // A folder that is named like a marker must be passed over too, not read or reported.
    fs::create_directory(stored[0].fileURL.parent_path() / (Uuid::random().string() + ".json"));

    const auto listed = Queue::markers(std::nullopt, env);
    ASSERT_EQ(listed.size(), 294u);
    auto expected = stored.rbegin();  // the latest queued is the oldest by date
    for (const auto& m : listed) {
        // Turns the reverse iterator back into an index: at the start 300 - 0 - 1 = 299. On
        // reaching 250 it steps on to 249. One step is enough, as damaged markers are never
        // neighbours.
        if ((stored.rend() - expected - 1) % 50 == 0) ++expected;
        EXPECT_EQ(m.fileURL, expected->fileURL);
        EXPECT_EQ(m.marker, expected->marker);
        ++expected;
    }
    EXPECT_EQ(Queue::markers(sampleMarker().databaseId, env).size(), 144u);
}

TEST_F(PendingUploadQueueTest, ListsOnlyReadableMarkersOldestFirstTiesByFileName) {
    auto env = counted();
    EXPECT_TRUE(Queue::markers(std::nullopt, env).empty());  // no queue folder yet

    const auto late = Queue::enqueue(sampleMarker("a", 30), false, env);
    // Both have date 10, and their file names are random, so which comes first is worked out from
    // the names further down.
    const auto tieA = Queue::enqueue(sampleMarker("b", 10), false, env);
    const auto tieB = Queue::enqueue(sampleMarker("c", 10), false, env);
    const auto folder = late.fileURL.parent_path();
    EXPECT_EQ(folder, container / "pending-uploads" / sampleMarker().databaseId.string());
    EXPECT_EQ(late.fileURL.filename(), late.id.string() + ".json");
    // Things that share the folder but are not markers.
    writeFile(folder / "not-a-uuid.json", textOf(encodePendingUploadMarker(sampleMarker())));
    writeFile(folder / ("." + Uuid::random().string() + ".tmp"), "partial");
    writeFile(folder / (Uuid::random().string() + ".payload"), "bytes");
    // The extension is matched by case, so a valid marker in a .JSON file does not count, while
    // the UUID part may be in either case.
    writeFile(folder / (Uuid::random().string() + ".JSON"), textOf(encodePendingUploadMarker(sampleMarker())));
    writeFile(folder / (Uuid::random().string() + ".json"), "{\"databaseId\": 3}");
    // A lower-case UUID name is still a marker.
    auto lower = Uuid::random().string();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    writeFile(folder / (lower + ".json"), textOf(encodePendingUploadMarker(sampleMarker("d", 40))));

    const auto listed = Queue::markers(sampleMarker().databaseId, env);
    // Three enqueued markers plus the one with the lower-case name. The expected dates run 10, 10,
    // 30, 40.
    ASSERT_EQ(listed.size(), 4u);
    const auto& [first, second] = tieA.fileURL.filename() < tieB.fileURL.filename() ? std::pair{tieA, tieB} : std::pair{tieB, tieA};
    EXPECT_EQ(listed[0].fileURL, first.fileURL);
    EXPECT_EQ(listed[0].id, first.id);
    EXPECT_EQ(listed[1].fileURL, second.fileURL);
    EXPECT_EQ(listed[2].marker, late.marker);
    EXPECT_EQ(listed[3].marker.createdAt, Date{40});
    EXPECT_EQ(Queue::markers(std::nullopt, env).size(), 4u);
    EXPECT_TRUE(Queue::markers(Uuid::random(), env).empty());
    // All of these were enqueued with the notification flag off.
    EXPECT_EQ(posts, 0);
}

TEST_F(PendingUploadQueueTest, EnqueueUpdateAndDropFollowTheMarkerFile) {
    auto env = counted();
    // The notification comes only after the marker is on disk.
    env.postDarwinNotification = [&] {
        ++posts;
        EXPECT_EQ(Queue::markers(std::nullopt, env).size(), 1u);
    };
    auto stored = Queue::enqueue(sampleMarker(), true, env);
    EXPECT_EQ(posts, 1);
    // Only the owner may read or write a marker file.
    EXPECT_EQ(fs::status(stored.fileURL).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    stored.marker.isConflicted = true;
    stored.marker.openTimeSHA512 = crypto::sha512<Bytes>(bytesOf("finished"));
    EXPECT_EQ(Queue::update(stored, env).fileURL, stored.fileURL);
    EXPECT_EQ(Queue::markers(std::nullopt, env).at(0).marker, stored.marker);

    writeFile(stored.payloadURL(), "payload");
    Queue::drop(stored, env);
    EXPECT_FALSE(fs::exists(stored.fileURL));
    EXPECT_FALSE(fs::exists(stored.payloadURL()));
    EXPECT_NO_THROW(Queue::drop(stored, env));  // already gone

    try {
        // An update must not bring a dropped marker back, or an upload that was already dealt with
        // would be queued again. The check after the catch confirms that no file was created.
        Queue::update(stored, env);
        FAIL() << "update of a dropped marker";
    } catch (const Queue::UpdateError& e) {
        EXPECT_EQ(e.code(), Queue::UpdateErrorCode::markerNoLongerExists);
    }
    EXPECT_FALSE(fs::exists(stored.fileURL));
    EXPECT_TRUE(fs::is_directory(stored.fileURL.parent_path()));  // folders stay
}

// Rewriting several markers together: each is rewritten or left whole, a dropped one stays
// gone, one that cannot be written fails alone, and no scratch file is left behind.
TEST_F(PendingUploadQueueTest, UpdateAllRewritesEachOrLeavesItWhole) {
    auto env = counted();
    std::vector<Queue::StoredMarker> stored;
    for (int i = 0; i < 4; ++i) stored.push_back(Queue::enqueue(sampleMarker("bytes " + std::to_string(i)), false, env));
    // Keeps the markers as they are on disk, to compare with the one whose rewrite fails.
    const auto before = stored;
    for (auto& s : stored) s.marker.isConflicted = true;
    stored[1].marker.expectedRev = "r2";
    Queue::drop(stored[2], env);
    // Too long for the file size limit the child below sets: only this one fails.
    stored[3].marker.encryptedBytesCacheURL = std::string(3000, 'x');

    const pid_t pid = ::fork();
    // The limit is set in a child because it holds for the whole process and would hit the test
    // runner too. With SIGXFSZ ignored, an oversized write returns an error instead of killing the
    // child. Leaving through _exit keeps the child from running on into the remaining tests.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2000, 2000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The result has one entry per input in the same order; an empty entry means success,
        // otherwise it holds the exception for that marker alone.
        const auto outcome = Queue::updateAll(stored, env);
        // Each kind of failure sets its own bit: 1 for a marker that should have been written, 2
        // or 4 for the dropped one, 8 or 16 for the oversized one. An exit status of 10 would thus
        // mean wrong codes for both of the latter.
        int code = 0;
        for (int i : {0, 1}) code |= outcome[i] ? 1 : 0;
        try {
            std::rethrow_exception(outcome[2]);
        } catch (const Queue::UpdateError& e) {
            code |= e.code() == Queue::UpdateErrorCode::markerNoLongerExists ? 0 : 2;
        } catch (...) {
            code |= 4;
        }
        try {
            std::rethrow_exception(outcome[3]);
        } catch (const storage::FileError& e) {
            code |= e.errorNumber() == EIO ? 0 : 8;
        } catch (...) {
            code |= 16;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto listed = Queue::markers(std::nullopt, env);
    ASSERT_EQ(listed.size(), 3u);
    std::map<Uuid, Queue::Marker> byID;
    for (const auto& m : listed) byID[m.id] = m.marker;
    EXPECT_EQ(byID.at(stored[0].id), stored[0].marker);
    EXPECT_EQ(byID.at(stored[1].id), stored[1].marker);
    // The 3000-character path does not fit into 2000 bytes, so this marker must still read as it
    // did before the batch.
    EXPECT_EQ(byID.at(stored[3].id), before[3].marker);
    EXPECT_FALSE(fs::exists(stored[2].fileURL));
    // The listing ignores scratch files, so the folder itself is searched for leftovers.
    for (const auto& entry : fs::directory_iterator(stored[0].fileURL.parent_path()))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

TEST_F(PendingUploadQueueTest, FailedEnqueueThrowsAndPostsNothing) {
    auto env = counted();
    // A regular file in the folder's place makes creating the folder fail even for root, which a
    // permission change would not.
    writeFile(container / "pending-uploads", "a file where the queue folder must be");
    EXPECT_THROW(Queue::enqueue(sampleMarker(), true, env), storage::FileError);
    EXPECT_EQ(posts, 0);
    // Listing treats the unusable queue folder as an empty queue instead of throwing.
    EXPECT_TRUE(Queue::markers(std::nullopt, env).empty());
}

TEST_F(PendingUploadQueueTest, DropKeepsThePayloadWhenTheMarkerCannotBeRemoved) {
    auto env = counted();
    const auto stored = Queue::enqueue(sampleMarker(), false, env);
    writeFile(stored.payloadURL(), "payload");
    // Refuses every removal, the marker's included. The payload has to outlive a marker that
    // stays, since it holds the bytes that marker stands for, so drop must not delete it first.
    env.removeItem = [](const fs::path& url) { throw storage::FileError::fromErrno("remove", url, EBUSY); };
    EXPECT_THROW(Queue::drop(stored, env), storage::FileError);
    EXPECT_TRUE(fs::exists(stored.payloadURL()));
}

TEST_F(PendingUploadQueueTest, PreservePayloadKeepsOnlyTheMarkersBytesOnce) {
    auto env = counted();
    const auto stored = Queue::enqueue(sampleMarker("queued bytes"), false, env);

    // These bytes do not have the marker's digest, so no copy may be made of them.
    Queue::preservePayload(bytesOf("other bytes"), stored, env);
    EXPECT_FALSE(fs::exists(stored.payloadURL()));

    Queue::preservePayload(bytesOf("queued bytes"), stored, env);
    Queue::preservePayload(bytesOf("queued bytes"), stored, env);
    // The second call finds a copy with the right digest and writes nothing.
    EXPECT_EQ(payloadWrites, 1);
    EXPECT_EQ(readText(stored.payloadURL()), "queued bytes");

    // A damaged copy is replaced.
    writeFile(stored.payloadURL(), "torn");
    // The file exists, but its content no longer matches the digest; checking for existence alone
    // would leave the torn copy in place.
    Queue::preservePayload(bytesOf("queued bytes"), stored, env);
    EXPECT_EQ(payloadWrites, 2);
    EXPECT_EQ(readText(stored.payloadURL()), "queued bytes");

    // The marker dropped while the copy was written: no orphan copy stays.
    fs::remove(stored.payloadURL());
    // Removes the marker just before the real write, which imitates a drop by someone else in
    // between. preservePayload must therefore look for the marker again after writing and delete
    // its own copy.
    auto write = env.writePayloadCopyAtomically;
    env.writePayloadCopyAtomically = [&](ByteView b, const fs::path& url) {
        fs::remove(stored.fileURL);
        write(b, url);
    };
    Queue::preservePayload(bytesOf("queued bytes"), stored, env);
    EXPECT_FALSE(fs::exists(stored.payloadURL()));
}

TEST_F(PendingUploadQueueTest, EnsureInsideContainerGivesRelativePathsOrRefuses) {
    const auto env = Queue::Environment::live();
    // The container itself gives a single dot, with or without a trailing slash, and dot segments
    // are resolved first: a/./b/../c.kdbx becomes a/c.kdbx.
    const std::vector<std::pair<fs::path, std::string>> inside = {
        {container, "."},
        {container / "", "."},
        {container / "databases" / "X.kdbx", "databases/X.kdbx"},
        {container / "a" / "." / "b" / ".." / "c.kdbx", "a/c.kdbx"},
    };
    for (const auto& [url, relative] : inside) EXPECT_EQ(Queue::ensureInsideContainer(url, env), relative) << url;

    // The sibling folder begins with the same characters as the container, so comparing plain
    // string prefixes would let it in; the comparison has to go by path components.
    for (const fs::path& url : {fs::path(container.string() + "-sibling") / "x.kdbx", container / ".." / "x.kdbx", root,
                                fs::path("/etc/passwd")}) {
        try {
            Queue::ensureInsideContainer(url, env);
            ADD_FAILURE() << url << " accepted";
        } catch (const storage::FileError& e) {
            EXPECT_EQ(e.code(), storage::FileErrorCode::readInvalidFileName) << url;
        }
    }
}

TEST_F(PendingUploadQueueTest, AtomicWriteReplacesWholeOrLeavesTheOldFile) {
    const auto folder = container / "w";
    const auto target = folder / "m.json";
    // The test does not create the folder w beforehand; the write is expected to do it.
    Queue::writeAtomically(bytesOf("old"), target);
    EXPECT_EQ(readText(target), "old");

    // Both failures below are expected as EIO, whatever error number the system call itself gave.
    const auto expectEIO = [](const auto& write) {
        try {
            write();
            ADD_FAILURE() << "the write succeeded";
        } catch (const storage::FileError& e) {
            EXPECT_EQ(e.errorNumber(), EIO);
        }
    };
    const auto onlyTarget = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    };

    // The rename fails: a folder (with content) stands where the file goes.
    const auto blocked = folder / "blocked.json";
    writeFile(blocked / "inside", "x");
    expectEIO([&] { Queue::writeAtomically(bytesOf("new"), blocked); });
    EXPECT_TRUE(fs::is_directory(blocked));

    // The write fails part-way (works as root, unlike permissions).
    const pid_t pid = ::fork();
    // Four bytes are fewer than the new content needs, so the write breaks off part-way. The child
    // exits with 0 for EIO, 2 for another error number and 1 if nothing was thrown.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            Queue::writeAtomically(bytesOf("much longer than four bytes"), target);
        } catch (const storage::FileError& e) {
            ::_exit(e.errorNumber() == EIO ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readText(target), "old");
    // The two entries are m.json and the folder blocked.json; a third would be a scratch file from
    // one of the failed writes.
    EXPECT_EQ(onlyTarget().size(), 2u) << "a temporary file was left behind";

    // A file where the folder must be fails as the system reports it.
    EXPECT_THROW(Queue::writeAtomically(bytesOf("x"), target / "below.json"), storage::FileError);
}

TEST_F(PendingUploadQueueTest, NotificationReachesTheMainQueueFromAnotherProcess) {
    ManualMainQueue main;
    int heard = 0;
    // Created before the writes below, so that they happen while it is already watching the
    // container.
    pendingupload::EnqueuedObserver observer(container, main, [&] { ++heard; });

    // Other writes in the container are not the signal.
    writeFile(container / "databases" / "x.kdbx", "bytes");
    writeFile(container / "unrelated", "bytes");
    EXPECT_FALSE(observer.pump(0));

    // The signal has to cross a process boundary, so a real second process enqueues with the
    // default environment. It ends through _exit and never runs the destructor of its copy of the
    // observer.
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            Queue::enqueue(sampleMarker(), true);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(observer.pump(10000));
    // pump only notices the signal and posts the callback; the callback itself waits until the
    // main queue is run.
    EXPECT_EQ(heard, 0) << "delivered off the main queue";
    main.runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(Queue::markers().size(), 1u);
}

TEST_F(PendingUploadQueueTest, WatchingThreadDeliversUntilDestroyed) {
    // The promise and the main queue are declared outside the inner block, so they outlive the
    // observer whose callback uses them. A promise can be set only once, so a second delivery
    // would throw.
    std::promise<void> heard;
    auto future = heard.get_future();
    ThreadMainQueue main;
    {
        pendingupload::EnqueuedObserver observer(container, main, [&] {
            // The observer watches on a thread of its own, but the callback must arrive on the
            // main queue's thread.
            EXPECT_TRUE(main.isCurrentThread());
            heard.set_value();
        });
        observer.start();
        pendingupload::postEnqueued(container);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

namespace {

// Dates the file or folder `seconds` back, as a file nobody has written for that long.
void age(const fs::path& path, double seconds) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Both access and modification time are moved back. The call below does not follow links, so a
    // link would be dated itself and its target left alone.
    struct timespec times[2] = {now, now};
    times[0].tv_sec -= static_cast<time_t>(seconds);
    times[1].tv_sec -= static_cast<time_t>(seconds);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// A flag written over a marker the AutoFill process finished after it was listed would
// bring back the old digest and lose the change: the rewrite goes only over what was listed.
TEST_F(PendingUploadQueueTest, UpdateAllLeavesAMarkerRewrittenSinceItWasListed) {
    auto env = counted();
    auto provisional = Queue::enqueue(sampleMarker("started from"), false, env);
    auto untouched = Queue::enqueue(sampleMarker("other"), false, env);
    // The state as a drain would have listed it. Handing it to updateAll lets each file be
    // compared with it before being overwritten.
    const std::vector<Queue::Marker> listed = {provisional.marker, untouched.marker};

    auto finished = provisional;
    finished.marker.openTimeSHA512 = crypto::sha512<Bytes>(bytesOf("written by autofill"));
    Queue::update(finished, env);

    // Built from the outdated listing on purpose: the first entry still has the digest from before
    // the change was finished.
    auto flagged = std::vector<Queue::StoredMarker>{provisional, untouched};
    for (auto& s : flagged) s.marker.isConflicted = true;
    const auto outcome = Queue::updateAll(flagged, env, listed);
    try {
        std::rethrow_exception(outcome.at(0));
    } catch (const Queue::UpdateError& e) {
        EXPECT_EQ(e.code(), Queue::UpdateErrorCode::markerChanged);
    }
    // The conflict in the first entry must not stop the second, which is unchanged since the
    // listing and gets its flag.
    EXPECT_FALSE(outcome.at(1));

    std::map<Uuid, Queue::Marker> byID;
    for (const auto& m : Queue::markers(std::nullopt, env)) byID[m.id] = m.marker;
    EXPECT_EQ(byID.at(provisional.id), finished.marker);
    EXPECT_EQ(byID.at(untouched.id), flagged[1].marker);
}

// Markers are under a kilobyte; one huge file must not make every listing read it.
TEST_F(PendingUploadQueueTest, OversizedMarkerFilesAreSkippedUnreadAndLogged) {
    std::vector<std::string> logged;
    // The sink is global and writes into a local vector, so it is reset right after the listing,
    // before an assertion can leave the test early.
    setLogSinkForTesting([&](LogLevel, std::string_view, std::string_view message) { logged.emplace_back(message); });
    auto env = counted();
    const auto fits = Queue::enqueue(sampleMarker("fits"), false, env);
    const auto tooLarge = Queue::enqueue(sampleMarker("too large"), false, env);
    const auto padded = [](const Queue::Marker& m, std::size_t size) {
        std::string text = textOf(encodePendingUploadMarker(m));
        // Puts the spaces after the opening brace so that the file is exactly size bytes long. The
        // size must not be smaller than the encoded marker, or the unsigned subtraction would wrap
        // round.
        text.insert(1, size - text.size(), ' ');  // white space is still valid JSON
        return text;
    };
    // One file is exactly at the limit and the other a single byte above it, so the limit itself
    // still counts as allowed.
    writeFile(fits.fileURL, padded(fits.marker, Queue::maxMarkerFileSize));
    writeFile(tooLarge.fileURL, padded(tooLarge.marker, Queue::maxMarkerFileSize + 1));
    int wholeReads = 0;
    // Counts before throwing, so a whole-file read is noticed even if the listing swallows the
    // exception.
    env.readData = [&](const fs::path&) -> Bytes {
        ++wholeReads;
        throw std::runtime_error("markers are not read whole");
    };

    const auto listed = Queue::markers(std::nullopt, env);
    setLogSinkForTesting({});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, fits.id);
    EXPECT_EQ(wholeReads, 0);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(tooLarge.fileURL.filename().string()), std::string::npos);
    // Skipping leaves the file where it is; the listing does not delete what it cannot accept.
    EXPECT_TRUE(fs::exists(tooLarge.fileURL));
}

// A link planted in the container must not turn a queue write into a write elsewhere.
TEST_F(PendingUploadQueueTest, QueueFilesAreNeverWrittenThroughALink) {
    auto env = counted();
    const auto outside = root / "outside.txt";
    writeFile(outside, "not the queue's");
    ::chmod(outside.c_str(), 0644);
    const auto stored = Queue::enqueue(sampleMarker("queued bytes"), false, env);

    struct Case {
        const char* what;
        fs::path link;
        std::function<void()> write;
    };
    // The payload case comes first, while the marker is still a regular file; the second case then
    // swaps the marker itself for a link.
    for (const auto& c : {Case{"payload copy", stored.payloadURL(), [&] { Queue::preservePayload(bytesOf("queued bytes"), stored, env); }},
                          Case{"marker", stored.fileURL, [&] { Queue::update(stored, env); }}}) {
        SCOPED_TRACE(c.what);
        // Removing a path that does not exist is no error, which matters for the payload copy that
        // has not been written yet.
        fs::remove(c.link);
        fs::create_symlink(outside, c.link);
        EXPECT_THROW(c.write(), storage::FileError);
        EXPECT_EQ(readText(outside), "not the queue's");
        // The target was set to mode 0644 and markers get owner-only access, so a permission
        // change made through the link would show up here as well.
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
}

// A killed drain or save leaves hidden scratch files and folders in the database's queue
// folder; the next write there removes those nobody touched for a day.
TEST_F(PendingUploadQueueTest, StaleScratchOfKilledWritersGoesWhenTheFolderIsNextUsed) {
    auto env = counted();
    const auto first = Queue::enqueue(sampleMarker("one"), false, env);
    const auto folder = first.fileURL.parent_path();
    const auto staleFile = folder / ("." + first.fileURL.filename().string() + ".calvento-scratch-Ab12Cd");
    const auto staleBatchFile = folder / ("." + first.fileURL.filename().string() + ".calvento-scratch-0123456789abcdef-3");
    // A batch may leave a folder as well as files, so the cleanup has to remove it together with
    // its content.
    const auto staleBatchFolder = folder / "..calvento-scratch-0123456789abcdef-1";
    const auto freshFile = folder / ("." + first.fileURL.filename().string() + ".calvento-scratch-Zz99Yy");
    const auto notOurs = folder / ".keep-me";
    for (const auto& file : {staleFile, staleBatchFile, freshFile, notOurs,
                             staleBatchFolder / ".x.calvento-scratch-0123456789abcdef-0"})
        writeFile(file, "scratch");
    // Two days back is beyond the one-day limit. This has to follow the writes, since creating a
    // file inside the folder renews the folder's date. The file in it keeps its fresh date, so the
    // folder's own age decides.
    for (const auto& path : {staleFile, staleBatchFile, notOurs, staleBatchFolder}) age(path, 2 * 86400);

    // Uses the same database id and therefore the same folder, which triggers the cleanup.
    Queue::enqueue(sampleMarker("two"), false, env);
    EXPECT_FALSE(fs::exists(staleFile));
    EXPECT_FALSE(fs::exists(staleBatchFile));
    EXPECT_FALSE(fs::exists(staleBatchFolder));
    EXPECT_TRUE(fs::exists(freshFile));
    // Old enough to go, but its name has no scratch marking, so it must stay.
    EXPECT_TRUE(fs::exists(notOurs));
    EXPECT_EQ(Queue::markers(std::nullopt, env).size(), 2u);

    // The drain's batched rewrite uses the folder too.
    age(freshFile, 2 * 86400);
    // The file that was spared for being fresh has now been aged, so only the cleanup done by
    // updateAll can remove it. The unchanged first marker is passed as the listed state, so the
    // rewrite itself succeeds.
    auto flagged = first;
    flagged.marker.isConflicted = true;
    EXPECT_FALSE(Queue::updateAll({flagged}, env, {first.marker}).at(0));
    EXPECT_FALSE(fs::exists(freshFile));
}
