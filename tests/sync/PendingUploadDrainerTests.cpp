/*
 * Exercises Drainer's scheduling against a scripted environment: the hooks write begin, list and
 * end events into one log, and pushes take their results from a script filled in before the drain.
 * The manual queues let a test stop halfway: runMain carries a drain up to its waiting push, more
 * requests are made or the drainer is released, and settle then plays out the rest. Expectations
 * compare the order of the log with the outcome handed to the requesters. The last tests use a
 * thread-backed main queue instead, for the hand-over between threads and for the observer of
 * enqueue announcements.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "support/TestThreadMainQueue.hpp"
#include "sync/DrainTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Kind = Drainer::UserIssue::Kind;

// How drains are ordered, joined and rerun. Each listing hands out one cloud marker whose
// push waits on the manual worker pool, so the test decides when a pass ends and what it
// found; the queue itself is the pass tests' subject.
class DrainerTest : public ::testing::Test {
protected:
    // The hooks capture the fixture, so a test can still change references, push and onEnd after
    // this has run. Both databases are queued by default; a test that wants fewer erases them from
    // references before it drains.
    DrainerTest() {
        for (const auto& id : {a, b}) {
            auto reference = makeReference(id);
            references[id] = reference;
        }
        env.beginBackgroundTask = [this](const std::string& name) {
            // Handles count up from 1, so "end 1" in the log belongs to the first task begun and
            // "end 2" to the second.
            events.push_back("begin " + name);
            return LocalDatabaseSaver::BackgroundTaskHandle{++handles};
        };
        env.endBackgroundTask = [this](LocalDatabaseSaver::BackgroundTaskHandle handle) {
            events.push_back("end " + std::to_string(handle.identifier));
            // The exchange empties onEnd before calling it. A drain started from inside the
            // callback ends its own task here too, and would otherwise trigger the callback again.
            if (onEnd) std::exchange(onEnd, {})();
        };
        env.listMarkers = [this](std::optional<Uuid> id) {
            events.push_back(id ? "list " + label(*id) : "list all");
            std::vector<Drainer::StoredMarker> out;
            // The map is ordered by random ids, so either a or b may be listed first. Tests that
            // queue both script the same push result for the two.
            for (const auto& [databaseId, _] : references)
                if (!id || *id == databaseId) out.push_back(markerOf(databaseId));
            return out;
        };
        // Dropping a marker leaves references as it is, so a database drained in one pass is
        // listed and pushed again in the next.
        env.dropMarker = [](const Drainer::StoredMarker&) {};
        env.updateMarker = [](const Drainer::StoredMarker& s) { return s; };
        env.updateMarkers = [](const std::vector<Drainer::StoredMarker>&, const std::vector<PendingUploadQueue::Marker>&) {
            return std::vector<bool>{};
        };
        env.preservePayload = [](ByteView, const Drainer::StoredMarker&) {};
        env.resolveReference = [this](const Uuid& id) -> std::optional<DatabaseReference> {
            if (auto it = references.find(id); it != references.end()) return it->second;
            return std::nullopt;
        };
        env.readBytes = [this](const std::string&) { return bytes; };
        env.sha512 = [](ByteView b) { return crypto::sha512<Bytes>(b); };
        env.pushPendingUpload = push.operation();
        // Reaching this hook fails the test, as makeReference builds cloud sources; the returned
        // conflict merely satisfies the signature.
        env.applyLocalPendingChange = [](const DatabaseReference&, ByteView, ByteView) {
            ADD_FAILURE() << "only cloud databases here";
            return LocalDatabaseSaver::PendingChangeResult::conflict;
        };
    }

    static DatabaseReference makeReference(const Uuid& id) {
        DatabaseReference r;
        r.id = id;
        r.filename = "db.kdbx";
        r.source = DatabaseSource::cloudSource({"webdav", "local", "/db.kdbx", "/db.kdbx", {}, {}, "r1", {}, {}});
        return r;
    }
    Drainer::StoredMarker markerOf(const Uuid& id) const {
        Drainer::StoredMarker s;
        s.id = id;
        s.fileURL = "/queue/" + id.string() + ".json";
        s.marker.databaseId = id;
        s.marker.encryptedBytesCacheURL = "cache.kdbx";
        // The hash is taken from the same bytes readBytes returns, and the expected revision is
        // the r1 that makeReference puts in the source, so marker, cache and reference agree.
        s.marker.openTimeSHA512 = crypto::sha512<Bytes>(bytes);
        s.marker.expectedRev = "r1";
        return s;
    }
    std::string label(const Uuid& id) const { return id == a ? "a" : "b"; }

    // Picks the listings out of the log, in order. A pass lists once, so the number of entries is
    // the number of passes run.
    std::vector<std::string> listings() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with("list")) out.push_back(e);
        return out;
    }

    // Records each outcome handed to a requester.
    Drainer::Completion into(std::optional<Drainer::DrainOutcome>& slot) {
        // The closure holds the slot by reference, so the slot must outlive the drain. A second
        // call fails the expectation, because the slot is then already filled.
        return [&slot](Drainer::DrainOutcome o) {
            EXPECT_FALSE(slot) << "a requester hears back once";
            slot = std::move(o);
        };
    }

    Uuid a = Uuid::random(), b = Uuid::random();
    std::map<Uuid, DatabaseReference> references;
    Bytes bytes = Bytes(100, 7);
    std::vector<std::string> events;
    std::uint64_t handles = 0;
    std::function<void()> onEnd;
    ScriptedPush push;
    ManualRuntime queues;
    Drainer::Environment env;
};

// The entry logged when a task is begun under the drainer's own name, so comparing with it checks
// the name as well as the order.
const std::string begin = std::string("begin ") + Drainer::backgroundTaskName;

TEST_F(DrainerTest, EmptyQueueStillSpansABackgroundTask) {
    references.clear();
    Drainer drainer(env, queues.runtime());
    std::optional<Drainer::DrainOutcome> outcome;
    drainer.drain(std::nullopt, into(outcome));
    queues.settle();
    EXPECT_EQ(outcome, Drainer::DrainOutcome{});
    EXPECT_EQ(events, (std::vector<std::string>{begin, "list all", "end 1"}));
    EXPECT_FALSE(drainer.isDraining(Drainer::DrainScope::all()));
}

TEST_F(DrainerTest, RequestsDuringAPassJoinItAndCauseOneMorePass) {
    references.erase(b);
    push.save("r2");                                // first pass: drained
    push.answer(PushResult::conflict(std::nullopt));  // second pass: conflicted
    Drainer drainer(env, queues.runtime());
    std::optional<Drainer::DrainOutcome> first, second, third;
    drainer.drain(std::nullopt, into(first));
    queues.runMain();
    // The first pass has listed and its push is waiting, so the two requests below arrive in the
    // middle of a pass.
    ASSERT_EQ(queues.workers.pendingCount(), 1u);

    drainer.drain(std::nullopt, into(second));
    drainer.drain(std::nullopt, into(third));
    queues.settle();

    // The passes add up: a is in the first set from the save of pass one and in the second from
    // the conflict of pass two. The first requester gets this merged outcome too, not just that of
    // its own pass.
    const Drainer::DrainOutcome merged{{a}, {a}, {}, std::nullopt};
    EXPECT_EQ(first, merged);
    EXPECT_EQ(second, merged);
    EXPECT_EQ(third, merged);
    // Two requests joined, yet there is one extra pass, not two.
    EXPECT_EQ(listings(), (std::vector<std::string>{"list all", "list all"}));
    EXPECT_EQ(events.front(), begin);
    // Both passes run under a single background task.
    EXPECT_EQ(std::count(events.begin(), events.end(), begin), 1);
}

TEST_F(DrainerTest, OtherScopeWaitsForTheDrainInFlight) {
    // The two r2 results serve the drain of everything, one for each database; r3 is left for the
    // later drain of b.
    push.save("r2");
    push.save("r2");
    push.save("r3");
    Drainer drainer(env, queues.runtime());
    std::optional<Drainer::DrainOutcome> all, one;
    drainer.drain(std::nullopt, into(all));
    queues.runMain();
    drainer.drain(b, into(one));
    queues.runMain();
    // The scope of b already counts as draining although its own listing has not happened.
    EXPECT_TRUE(drainer.isDraining(Drainer::DrainScope::database(b)));
    EXPECT_EQ(listings(), (std::vector<std::string>{"list all"}));

    queues.settle();
    EXPECT_EQ(listings(), (std::vector<std::string>{"list all", "list b"}));
    // Unlike joined requests of the same scope, the two drains keep separate outcomes: b appears
    // in both because it was pushed in both.
    EXPECT_EQ(all, (Drainer::DrainOutcome{{a, b}, {}, {}, std::nullopt}));
    EXPECT_EQ(one, (Drainer::DrainOutcome{{b}, {}, {}, std::nullopt}));
    // The second drain's background task begins before it waits and ends after its pass.
    EXPECT_EQ(events, (std::vector<std::string>{begin, "list all", begin, "end 1", "list b", "end 2"}));
}

TEST_F(DrainerTest, RequestAfterTheLastPassGetsItsOutcomeAndAFollowUpPass) {
    references.erase(b);
    push.save("r2");
    push.answer(PushResult::conflict(std::nullopt));
    Drainer drainer(env, queues.runtime());
    std::optional<Drainer::DrainOutcome> first, late;
    // The background task ends after the last pass, before the requester hears back.
    onEnd = [&] { drainer.drain(std::nullopt, into(late)); };
    drainer.drain(std::nullopt, into(first));
    queues.settle();

    // The second set is empty, so the conflict scripted for the follow-up pass was not merged into
    // the outcome already settled.
    EXPECT_EQ(first, (Drainer::DrainOutcome{{a}, {}, {}, std::nullopt}));
    EXPECT_EQ(late, first);
    // The follow-up drain ran the pass asked for; its outcome (the conflict) reaches nobody.
    EXPECT_EQ(listings(), (std::vector<std::string>{"list all", "list all"}));
    // An empty script shows that the follow-up pass really pushed, since it had to use up the
    // conflict.
    EXPECT_TRUE(push.answers.empty());
    EXPECT_FALSE(drainer.isDraining(Drainer::DrainScope::all()));
}

// The first pass fails with notAuthenticated in both cases. If the second pass saves, that issue
// stays; if it is rate limited, its message issue replaces the earlier one.
TEST_F(DrainerTest, LaterPassKeepsTheIssueUnlessItHasOne) {
    references.erase(b);
    const auto notAuthenticated = [] { throw CloudProviderError(CloudProviderErrorCode::notAuthenticated); };
    const auto rateLimited = [] { throw CloudProviderError(CloudProviderErrorCode::rateLimited); };
    struct Case {
        bool secondFails;
        Kind kind;
    };
    for (const auto c : {Case{false, Kind::notAuthenticated}, Case{true, Kind::message}}) {
        // Starts each case with a fresh script, and the operation is taken from it again before
        // the next drainer is built.
        push = {};
        env.pushPendingUpload = push.operation();
        push.fail(notAuthenticated);
        if (c.secondFails)
            push.fail(rateLimited);
        else
            push.save("r2");
        Drainer drainer(env, queues.runtime());
        std::optional<Drainer::DrainOutcome> outcome, joined;
        drainer.drain(std::nullopt, into(outcome));
        queues.runMain();
        // Asked while the first push waits, so it joins the running drain and brings about the
        // second pass.
        drainer.drain(std::nullopt, into(joined));
        queues.settle();
        ASSERT_TRUE(outcome && outcome->userIssue);
        EXPECT_EQ(outcome->userIssue->kind, c.kind);
        // The database counts as drained just when the second pass saved it, even though the first
        // pass had failed.
        EXPECT_EQ(outcome->drainedDatabaseIDs.empty(), c.secondFails);
    }
}

TEST_F(DrainerTest, DrainInFlightFinishesAfterTheDrainerIsReleased) {
    references.erase(b);
    push.save("r2");
    std::optional<Drainer::DrainOutcome> outcome;
    {
        Drainer drainer(env, queues.runtime());
        drainer.drain(std::nullopt, into(outcome));
        // Leaves the push waiting, so the drainer is destroyed in the middle of a pass. The
        // requester must still be answered and the background task still ended.
        queues.runMain();
    }
    queues.settle();
    EXPECT_EQ(outcome, (Drainer::DrainOutcome{{a}, {}, {}, std::nullopt}));
    EXPECT_EQ(events.back(), "end 1");
}

// At the program's end the drains still running are forgotten with their waiters: once the
// queues stop, nothing a waiter holds stays alive, and no outcome arrives later.
TEST_F(DrainerTest, AbandonedDrainsLetGoOfTheirWaiters) {
    references.erase(b);
    push.save("r2");
    std::optional<Drainer::DrainOutcome> outcome;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    Drainer drainer(env, queues.runtime());
    // Moving held into the closure leaves the waiter as the sole owner, so watched expires once
    // the last copy of the closure is destroyed.
    drainer.drain(std::nullopt, [held = std::move(held), &outcome](Drainer::DrainOutcome o) { outcome = o; });
    queues.runMain();
    ASSERT_TRUE(drainer.isDraining(Drainer::DrainScope::all()));

    drainer.abandonDrains();
    EXPECT_FALSE(drainer.isDraining(Drainer::DrainScope::all()));
    // Checked before settle: abandoning releases the waiter by itself, without needing the waiting
    // push to finish.
    EXPECT_TRUE(watched.expired());
    // Lets the push that was already waiting run out, which is when a late outcome would show up.
    queues.settle();
    EXPECT_EQ(outcome, std::nullopt);
}

// The push on a real worker and the pass resumed on the test's thread, which plays the
// main thread: the hand-over between the two is what the thread checker looks at.
TEST_F(DrainerTest, OnThreads) {
    push.save("r2");
    push.save("r2");
    // Declared outside the block so that it outlives the pool and the drainer, both of which post
    // to it or hold it.
    TestThreadMainQueue mainQueue;
    std::optional<Drainer::DrainOutcome> outcome;
    {
        ThreadWorkerPool workers(2);
        Drainer drainer(env, {mainQueue, workers});
        drainer.drain(std::nullopt, into(outcome));
        ASSERT_TRUE(mainQueue.runUntil([&] { return outcome.has_value(); }));
    }
    // Runs whatever was still posted when the drainer and the pool went away.
    mainQueue.runPosted();
    EXPECT_EQ(outcome, (Drainer::DrainOutcome{{a, b}, {}, {}, std::nullopt}));
    EXPECT_EQ(push.calls.size(), 2u);
}

// Counts this process's inotify descriptors by the link targets under /proc/self/fd. With the
// error code, a descriptor that closes during the walk yields an empty path and is not counted,
// instead of throwing.
int openInotifyInstances() {
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

class DrainerObserverTest : public StorageTest {};

TEST_F(DrainerObserverTest, FirstClosureHearsTheAnnouncementUntilTheDrainerGoes) {
    TestThreadMainQueue mainQueue;
    ManualWorkerPool workers;
    // A baseline, so instances opened elsewhere in the process do not disturb the comparisons.
    const int before = openInotifyInstances();
    int first = 0, second = 0;
    {
        Drainer drainer(Drainer::Environment{}, {mainQueue, workers});
        drainer.installDarwinObserver([&] { ++first; });
        drainer.installDarwinObserver([&] { ++second; });
        ASSERT_TRUE(drainer.darwinObserver());
        // The second install neither replaced the first closure nor opened another inotify
        // instance.
        EXPECT_EQ(openInotifyInstances(), before + 1);

        pendingupload::postEnqueued(container);
        ASSERT_TRUE(mainQueue.runUntil([&] { return first >= 1; }));
        // Gives a call to the second closure the chance to arrive before second is checked.
        mainQueue.runPosted();
        EXPECT_EQ(second, 0);
    }
    // Destroying the drainer closes the instance its observer had opened.
    EXPECT_EQ(openInotifyInstances(), before);
}

}  // namespace
}  // namespace tessaly
