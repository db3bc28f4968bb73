/*
 * Exercises how opening a cloud database chooses between the cached copy and the server's. Each
 * test arranges a cache file, a remote file and the sync metadata held in the reference, then
 * resolves and checks the status, the bytes, the returned metadata and the provider's call counts.
 * Resolution probes the remote's metadata first, downloads only if the cache is missing or
 * differs, and falls back to the cache when either step fails. Time moves only when a test
 * advances the clock or scheduler, so the ten second probe limit is tested without waiting.
 */
#include <atomic>
#include <thread>

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "sync/CloudSyncTestSupport.hpp"

using namespace tessaly;
using namespace tessaly::testing;
using Kind = CloudSyncResolution::Status::Kind;
using Operation = testsupport::LocalFolderCloudProvider::Operation;
using Fault = testsupport::LocalFolderCloudProvider::Fault;

namespace {

// Adds a stale-cache setup, a way to resolve on a second thread, and a helper that captures a
// thrown error for inspection.
class ResolveTest : public CloudSyncTest {
protected:
    // The server holds v1 and the cache an older v0 the list knows as current.
    void serverAheadOfCache() {
        putCache("v0");
        putRemote("v1");
        auto& m = *reference.source.cloud;
        // The stored revision belongs to the cached v0, so a probe that reports the revision of v1
        // sees a difference and leads to a download.
        m.remoteRev = Provider::revisionOf(bytesOf("v0"));
        m.remoteModifiedAt = Date{1000};
        m.lastSyncedAt = Date{1000};
    }

    // Runs the resolution on a thread of its own, for tests that move time while it waits.
    struct Running {
        // Has to be joined before the struct goes away, because destroying a joinable std::thread
        // terminates the process. Joining also makes result and error readable without a lock.
        std::thread thread;
        std::atomic<bool> done{false};
        std::optional<CloudSyncResolution> result;
        std::exception_ptr error;
    };
    // The thread keeps a reference to run, so run must stay in place until it is joined.
    void start(Running& run) {
        run.thread = std::thread([this, &run] {
            try {
                run.result = resolve();
            } catch (...) {
                // An exception that left the thread function would terminate the whole test
                // program, so it is kept here and result stays empty.
                run.error = std::current_exception();
            }
            // Set last, so a true value means that result or error is already filled in.
            run.done = true;
        });
    }

    // Returns a copy of the error so that its code can be checked after the step. An exception of
    // another type passes through and fails the test.
    template <class E>
    static E thrownBy(const std::function<void()>& step) {
        try {
            step();
        } catch (const E& e) {
            return e;
        }
        // Thrown outside the try block, so it cannot be mistaken for the expected error even when
        // E is a base such as std::exception.
        throw std::runtime_error("the expected error was not thrown");
    }
};

TEST_F(ResolveTest, ALocalDatabaseIsRefused) {
    const auto error = thrownBy<storage::FileError>([&] { resolve(makeReference("local.kdbx")); });
    EXPECT_EQ(error.code(), storage::FileErrorCode::readUnsupportedScheme);
    EXPECT_EQ(provider->calls(Operation::metadata), 0);
}

TEST_F(ResolveTest, WithoutProviderOrCredentialOnlyTheCachedCopyServes) {
    // Two ways to be disconnected: the lookup knows no "dropbox" provider, while "webdav" is found
    // but the account is not the one that is signed in.
    auto noProvider = makeCloudReference("db.kdbx", "dropbox", Provider::defaultAccountId, "/db.kdbx");
    auto signedOut = makeCloudReference("db.kdbx", "webdav", "signed-out", "/db.kdbx");
    for (const auto& r : {noProvider, signedOut}) {
        SCOPED_TRACE(cloud(r).provider + "/" + cloud(r).accountId);
        const auto cache = DatabaseListStore::cloudCacheURL(cloud(r));
        // With no cache file the cause itself is thrown. Once the file exists, the same cause
        // becomes a status and is recorded as the last sync issue.
        fs::remove(cache);
        const auto error = thrownBy<CloudProviderError>([&] { resolve(r); });
        EXPECT_EQ(error.code(), CloudProviderErrorCode::notAuthenticated);

        writeFile(cache, "cached");
        const auto result = resolve(r);
        EXPECT_EQ(result.status, CloudSyncResolution::Status::of(Kind::disconnectedCached));
        EXPECT_EQ(result.status.bannerText(), "Using the cached copy. Reconnect this cloud account to refresh.");
        EXPECT_EQ(result.data, bytesOf("cached"));
        EXPECT_EQ(result.localURL, cache);
        EXPECT_EQ(cloud(result.reference).lastSyncIssue, (CloudSyncIssue{CloudSyncIssue::Code::notAuthenticated, {}}));
    }
    EXPECT_EQ(provider->calls(Operation::metadata), 0);
}

TEST_F(ResolveTest, AnUnchangedRemoteLeavesTheCacheCurrent) {
    putCache("v1");
    putRemote("v1");
    auto& m = *reference.source.cloud;
    m.remoteRev = Provider::revisionOf(bytesOf("v1"));
    // An issue left from an earlier attempt, so the test can show that a successful probe clears
    // it.
    m.lastSyncIssue = CloudSyncIssue{CloudSyncIssue::Code::networkUnavailable, {}};
    clock.advance(30);

    const auto result = resolve();

    EXPECT_EQ(result.status, CloudSyncResolution::Status::of(Kind::current));
    EXPECT_EQ(result.status.bannerText(), std::nullopt);
    EXPECT_EQ(result.data, bytesOf("v1"));
    EXPECT_EQ(provider->calls(Operation::download), 0);
    EXPECT_EQ(cloud(result.reference).lastSyncedAt, clock.now());
    EXPECT_FALSE(cloud(result.reference).lastSyncIssue);
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);  // the probe won and stopped its timer
}

TEST_F(ResolveTest, ANewerRemoteIsDownloadedIntoTheCache) {
    serverAheadOfCache();
    provider->setRemoteModifiedDate("/db.kdbx", Date{2000});
    std::vector<double> progress;

    // Calls the coordinator directly because the fixture's helper passes an empty progress
    // callback. The 10 is the probe limit in seconds.
    const auto result = Coordinator::resolve(reference, lookup(), [&](double f) { progress.push_back(f); }, 10, env);

    EXPECT_EQ(result.status, CloudSyncResolution::Status::of(Kind::downloaded));
    EXPECT_EQ(result.data, bytesOf("v1"));
    EXPECT_EQ(cacheText(), "v1");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    const auto& m = cloud(result.reference);
    EXPECT_EQ(m.remoteRev, Provider::revisionOf(bytesOf("v1")));
    EXPECT_EQ(m.remoteModifiedAt, Date{2000});
    EXPECT_EQ(m.lastSyncedAt, clock.now());
    EXPECT_TRUE(DatabaseListStore::load().empty());  // storing is the caller's
}

TEST_F(ResolveTest, WithoutACachedCopyTheRemoteIsAlwaysDownloaded) {
    putRemote("v1");
    // The stored revision already equals the remote's, so only the missing cache file can cause
    // the download.
    reference.source.cloud->remoteRev = Provider::revisionOf(bytesOf("v1"));

    const auto result = resolve();

    EXPECT_EQ(result.status, CloudSyncResolution::Status::of(Kind::downloaded));
    EXPECT_EQ(result.data, bytesOf("v1"));
}

TEST_F(ResolveTest, TheHashDecidesBeforeTheRevisionAndTheRevisionBeforeTheDate) {
    putCache("v1");
    putRemote("v1");
    provider->setReportsContentHash(true);
    auto& m = *reference.source.cloud;
    // The hash matches and the revision does not, so a current result proves that the hash is
    // consulted first. m refers into the fixture's reference, so later edits reach the next
    // resolve.
    m.remoteContentHash = Provider::revisionOf(bytesOf("v1"));
    m.remoteRev = "another revision";
    EXPECT_EQ(resolve().status.kind, Kind::current);

    m.remoteContentHash.reset();
    m.remoteRev = Provider::revisionOf(bytesOf("v1"));
    m.remoteModifiedAt = Date{1};  // not the remote's date, but the revision decides
    provider->setReportsContentHash(false);
    EXPECT_EQ(resolve().status.kind, Kind::current);
    EXPECT_EQ(provider->calls(Operation::download), 0);
}

TEST_F(ResolveTest, ARemoteWithoutHashOrRevisionIsJudgedByItsDate) {
    provider->setReportsRevisions(false);
    putRemote("v1");
    provider->setRemoteModifiedDate("/db.kdbx", Date{5000});

    // What the first resolution stores is what the next one compares with.
    auto first = resolve();
    // There is no cache file yet, so this download happens whatever the dates say.
    EXPECT_EQ(first.status.kind, Kind::downloaded);
    EXPECT_EQ(cloud(first.reference).remoteModifiedAt, Date{5000});
    EXPECT_FALSE(cloud(first.reference).remoteRev);

    // Resolving leaves the reference it is given unchanged, so the returned one must be passed on.
    // Its stored date 5000 equals the remote's and nothing is fetched; 6000 below differs and is.
    EXPECT_EQ(resolve(first.reference).status.kind, Kind::current);

    putRemote("v2");
    provider->setRemoteModifiedDate("/db.kdbx", Date{6000});
    const auto second = resolve(first.reference);
    EXPECT_EQ(second.status.kind, Kind::downloaded);
    EXPECT_EQ(second.data, bytesOf("v2"));

    // Nothing stored to compare with: download.
    auto unknownDate = second.reference;
    unknownDate.source.cloud->remoteModifiedAt.reset();
    EXPECT_EQ(resolve(unknownDate).status.kind, Kind::downloaded);
}

TEST_F(ResolveTest, FailuresFallBackToTheCachedCopyOrAreThrown) {
    struct Case {
        const char* name;
        Operation operation;
        Fault fault;
        CloudSyncResolution::Status status;
    };
    const std::string permissionText = "You don't have permission to change this file.";
    // Failures to reach the service give the plain offline status, whereas a refusal or a rate
    // limit carries its own message to the user.
    const Case cases[] = {
        {"probe offline", Operation::metadata, Fault::error(CloudProviderError(CloudProviderErrorCode::networkUnavailable)),
         CloudSyncResolution::Status::of(Kind::offlineCached)},
        {"probe unreachable host", Operation::metadata, Fault::network(URLErrorCode::cannotConnectToHost),
         CloudSyncResolution::Status::of(Kind::offlineCached)},
        {"probe refused", Operation::metadata, Fault::error(CloudProviderError(CloudProviderErrorCode::permissionDenied)),
         CloudSyncResolution::Status::cachedWithError(permissionText)},
        {"download unavailable", Operation::download,
         Fault::error(CloudProviderError(CloudProviderErrorCode::serviceUnavailable)),
         CloudSyncResolution::Status::of(Kind::offlineCached)},
        {"download rate limited", Operation::download, Fault::error(CloudProviderError(CloudProviderErrorCode::rateLimited)),
         CloudSyncResolution::Status::cachedWithError(
             "The cloud service is busy right now. Try again in a moment.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeated for each case because the end of the loop body deletes the cache file.
        serverAheadOfCache();
        const auto before = cloud(reference);
        // The fault has to outlast one call, since both resolves in this pass must meet it.
        provider->inject(c.operation, c.fault, Provider::always);

        const auto result = resolve();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.data, bytesOf("v0"));
        EXPECT_EQ(cacheText(), "v0");
        // Only the issue may change. If the new revision were stored when the download fails, the
        // next resolve would take the old v0 bytes for current.
        auto expected = before;
        expected.lastSyncIssue = CloudSyncIssue::from(c.fault.failure);
        EXPECT_EQ(cloud(result.reference), expected);

        fs::remove(cacheURL);
        EXPECT_THROW(
            {
                try {
                    resolve();
                } catch (...) {
                    // Checks that the thrown error maps to the same issue as the fallback
                    // recorded, then rethrows so that EXPECT_THROW still sees it.
                    EXPECT_EQ(CloudSyncIssue::from(std::current_exception()), *expected.lastSyncIssue);
                    throw;
                }
            },
            std::exception);
        provider->clearFaults();
    }
}

TEST_F(ResolveTest, AProbeThatDoesNotAnswerInTenSecondsMeansOffline) {
    serverAheadOfCache();
    const auto before = cloud(reference);
    // A hanging probe run inline would block the resolving thread itself, which could then never
    // react to the timer.
    probesOnOwnThreads();
    auto gate = std::make_shared<testsupport::Gate>();
    provider->inject(Operation::metadata, Fault::hang(gate));
    Running run;
    start(run);
    // Waits until the probe is really hanging, so that time does not move before the race has
    // begun.
    gate->waitForArrivals();

    // 9.9 seconds leave the timer armed and the resolution waiting; the further 0.1 reaches the
    // limit of 10 exactly and ends it.
    scheduler.advance(9.9);
    EXPECT_EQ(scheduler.activeTimerCount(), 1u);
    EXPECT_FALSE(run.done);
    scheduler.advance(0.1);
    run.thread.join();

    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->status, CloudSyncResolution::Status::of(Kind::offlineCached));
    EXPECT_EQ(run.result->status.bannerText(), "Using the cached copy offline.");
    EXPECT_EQ(run.result->data, bytesOf("v0"));
    auto expected = before;
    // A timeout is recorded like a lost network, and the revision and sync times stay as they
    // were.
    expected.lastSyncIssue = CloudSyncIssue{CloudSyncIssue::Code::networkUnavailable, {}};
    EXPECT_EQ(cloud(run.result->reference), expected);
    EXPECT_EQ(provider->calls(Operation::download), 0);
    // The abandoned probe was cancelled; TearDown joins it.
}

// A probe that downloads the whole file (FTP) is raced as well: a server that trickles
// its answer must not hold the opening past ten seconds when a cached copy can serve.
TEST_F(ResolveTest, AProbeThatDownloadsTheFileIsRacedToo) {
    serverAheadOfCache();
    provider->setMetadataProbeTransfersContent(true);
    probesOnOwnThreads();
    auto gate = std::make_shared<testsupport::Gate>();
    provider->inject(Operation::metadata, Fault::hang(gate));
    Running run;
    start(run);
    gate->waitForArrivals();

    EXPECT_EQ(scheduler.activeTimerCount(), 1u);
    scheduler.advance(10);
    run.thread.join();

    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->status, CloudSyncResolution::Status::of(Kind::offlineCached));
    EXPECT_EQ(run.result->data, bytesOf("v0"));
}

// Without a cached copy there is nothing to fall back on, so no timer is armed and the resolution
// waits for the probe however long it takes.
TEST_F(ResolveTest, OnlyAProbeThatACachedCopyCanStandInForIsRaced) {
    struct Case {
        const char* name;
        bool cached;
        bool probeTransfersContent;
        Kind outcome;
    };
    const Case cases[] = {
        {"no cached copy", false, false, Kind::downloaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(cacheURL);
        putRemote("v1");
        if (c.cached) putCache("v1");
        reference.source.cloud->remoteRev = Provider::revisionOf(bytesOf("v1"));
        provider->setMetadataProbeTransfersContent(c.probeTransfersContent);
        auto gate = std::make_shared<testsupport::Gate>();
        provider->inject(Operation::metadata, Fault::hang(gate));
        Running run;
        start(run);
        // The probe runs on the resolving thread here, so its arrival at the gate means that
        // thread is blocked inside it.
        gate->waitForArrivals();

        EXPECT_EQ(scheduler.activeTimerCount(), 0u);
        // Sixty times the usual limit passes and the resolution is still waiting.
        scheduler.advance(600);
        EXPECT_FALSE(run.done);
        // Must come before the join, which would otherwise wait forever on the hanging probe.
        gate->open();
        run.thread.join();

        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->status.kind, c.outcome);
    }
}

TEST_F(ResolveTest, ACachedCopyThatCannotBeReadFailsWithTheReadError) {
    // Something is at the cache location, so it counts as a cached copy, but it cannot be read.
    fs::create_directories(cacheURL);
    putRemote("v1");
    // Matching revisions make the cache count as current, so the resolution goes on to read it.
    // Reading a directory gives EISDIR, which is reported rather than covered up by a download.
    reference.source.cloud->remoteRev = Provider::revisionOf(bytesOf("v1"));

    const auto error = thrownBy<storage::FileError>([&] { resolve(); });
    EXPECT_EQ(error.errorNumber(), EISDIR);
    EXPECT_EQ(provider->calls(Operation::download), 0);
}

}  // namespace
