/*
 * Puts the folder-backed cloud server that other sync tests lean on through its own checks:
 * scripted faults, hanging calls, revisions, accounts and path rules. Each test starts with a
 * fresh temporary folder whose "server" subfolder holds /db.kdbx with the bytes "one". Faults are
 * queued per operation, run() turns a call into a captured exception, and rethrown() unpacks that
 * into the expected type. Results are judged by the bytes the server then holds as well as by the
 * reply. Threads come in where a Gate holds a call or where writers race.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/LocalFolderCloudProvider.hpp"

using namespace tessaly;
using testsupport::Gate;
using testsupport::LocalFolderCloudProvider;
using Operation = LocalFolderCloudProvider::Operation;
using Fault = LocalFolderCloudProvider::Fault;

namespace {

Bytes folderBytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class LocalFolderCloudProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the six X characters in place, so the pattern must be
        // a mutable string and is the folder's path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-localcloud-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        provider = std::make_unique<LocalFolderCloudProvider>(folder / "server");
        provider->putRemote("/db.kdbx", folderBytesOf("one"));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // With no expected revision the upload replaces the file unconditionally; passing one makes
    // the server compare it with the revision it holds, when it reports revisions.
    CloudFileMetadata upload(std::string_view text, std::optional<std::string> expected = std::nullopt,
                             const CancellationToken& cancel = {}) {
        return provider->upload(account, "/db.kdbx", folderBytesOf(text), expected, {}, cancel);
    }
    // Runs one call of each operation and gives the failure it threw.
    std::exception_ptr run(Operation operation, const CancellationToken& cancel = {}) {
        // The arguments suit the fixture's starting state, so a failure points to an injected
        // fault or a cancelled token. The captured exception outlives the catch block and can be
        // returned from another thread through a future.
        try {
            switch (operation) {
                case Operation::listFiles: provider->listFiles(account, "/", std::nullopt, false, cancel); break;
                case Operation::download: provider->download(account, "/db.kdbx", folder / "copy", {}, cancel); break;
                case Operation::metadata: provider->metadata(account, "/db.kdbx", cancel); break;
                case Operation::upload: upload("two", std::nullopt, cancel); break;
                case Operation::createFile: provider->createFile(account, "/new.kdbx", folderBytesOf("n"), {}, cancel); break;
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // What the server holds in the two files a write could touch.
    std::pair<std::optional<Bytes>, std::optional<Bytes>> serverState() const {
        return {provider->remoteBytes("/db.kdbx"), provider->remoteBytes("/new.kdbx")};
    }

    std::filesystem::path folder;
    std::unique_ptr<LocalFolderCloudProvider> provider;
    const std::string account = LocalFolderCloudProvider::defaultAccountId;
};

const Operation allOperations[] = {Operation::listFiles, Operation::download, Operation::metadata, Operation::upload,
                                   Operation::createFile};

// Gives back a copy of the expected error. Another exception type is recorded with its text and
// thrown on; a null pointer throws nothing inside the try, so control falls past the handlers to
// "no failure". That path must throw as well, since there is no Error to return.
template <class Error>
Error rethrown(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "other failure: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no failure";
    throw std::logic_error("no failure");
}

}  // namespace

TEST_F(LocalFolderCloudProviderTest, InjectedFaultsFailTheOperationAndWriteNothing) {
    for (auto operation : allOperations) {
        SCOPED_TRACE(static_cast<int>(operation));
        // Taken afresh for each operation, because the successful fifth run of upload and
        // createFile changes what the server holds for the rounds that follow.
        const auto before = serverState();
        // Faults are used up in the order they were injected: one full-storage error, one offline
        // error, then the same numbered error twice. Four calls fail and the fifth goes through.
        provider->inject(operation, Fault::error(CloudProviderError(CloudProviderErrorCode::insufficientSpace)));
        provider->inject(operation, Fault::network(URLErrorCode::notConnectedToInternet));
        provider->inject(operation, Fault::network(-1005), 2);

        EXPECT_EQ(rethrown<CloudProviderError>(run(operation)).code(), CloudProviderErrorCode::insufficientSpace);
        auto offline = run(operation);
        EXPECT_EQ(rethrown<URLError>(offline).code(), URLErrorCode::notConnectedToInternet);
        EXPECT_TRUE(CloudProviderError::isOffline(offline));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(rethrown<URLError>(run(operation)).number(), -1005);
        EXPECT_EQ(serverState(), before);

        EXPECT_EQ(run(operation), nullptr);  // the queue is used up
        // Failed calls count too: 1 + 1 + 2 failures and one success make 5.
        EXPECT_EQ(provider->calls(operation), 5);
    }
}

TEST_F(LocalFolderCloudProviderTest, AStandingFaultHoldsUntilCleared) {
    provider->inject(Operation::metadata, Fault::network(URLErrorCode::timedOut), LocalFolderCloudProvider::always);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rethrown<URLError>(run(Operation::metadata)).code(), URLErrorCode::timedOut);
    EXPECT_EQ(run(Operation::download), nullptr);  // other operations are untouched
    provider->clearFaults();
    EXPECT_EQ(run(Operation::metadata), nullptr);
}

TEST_F(LocalFolderCloudProviderTest, AFaultAfterTheEffectLosesOnlyTheReply) {
    // The upload is carried out first and the error thrown afterwards, so the caller sees a lost
    // connection although the server already holds "two".
    provider->inject(Operation::upload, Fault::network(URLErrorCode::networkConnectionLost).afterTheEffect());
    EXPECT_THROW(upload("two"), URLError);
    EXPECT_EQ(provider->remoteBytes("/db.kdbx"), folderBytesOf("two"));
}

TEST_F(LocalFolderCloudProviderTest, AHangingOperationWaitsForItsGate) {
    auto gate = std::make_shared<Gate>();
    provider->inject(Operation::upload, Fault::hang(gate));
    auto pending = std::async(std::launch::async, [&] { return upload("two"); });
    // Blocks until the upload has reached the gate. Without this the next check could run before
    // the upload had started and would prove nothing.
    gate->waitForArrivals(1);
    EXPECT_EQ(provider->remoteBytes("/db.kdbx"), folderBytesOf("one"));  // nothing happened yet
    gate->open();
    EXPECT_EQ(pending.get().rev, LocalFolderCloudProvider::revisionOf(folderBytesOf("two")));
    EXPECT_EQ(provider->remoteBytes("/db.kdbx"), folderBytesOf("two"));
}

TEST_F(LocalFolderCloudProviderTest, CancellingAHangingOperationEndsIt) {
    auto gate = std::make_shared<Gate>();
    Fault fault = Fault::hang(gate);
    fault.failure = std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::serviceUnavailable));
    // Both downloads below must meet this fault; a single use would be spent by whichever thread
    // came first.
    provider->inject(Operation::download, fault, LocalFolderCloudProvider::always);

    CancellationSource source;
    auto cancelled = std::async(std::launch::async, [&] { return run(Operation::download, source.token()); });
    auto released = std::async(std::launch::async, [&] { return run(Operation::download); });
    // Both calls have to be waiting before the cancel, so that it is shown to end a call already
    // under way and not one that has yet to start.
    gate->waitForArrivals(2);
    source.cancel();
    // This result is collected while the gate is still shut, so only the cancellation can have
    // ended the call.
    EXPECT_EQ(rethrown<URLError>(cancelled.get()).code(), URLErrorCode::cancelled);
    gate->open();
    // Released, the hang goes on to its failure.
    EXPECT_EQ(rethrown<CloudProviderError>(released.get()).code(), CloudProviderErrorCode::serviceUnavailable);
    EXPECT_FALSE(std::filesystem::exists(folder / "copy"));
}

TEST_F(LocalFolderCloudProviderTest, WithoutRevisionsNothingIsReportedOrChecked) {
    provider->setReportsRevisions(false);
    EXPECT_EQ(provider->metadata(account, "/db.kdbx").rev, std::nullopt);
    // A server without revisions cannot refuse a stale one.
    EXPECT_EQ(upload("two", "stale").rev, std::nullopt);
    EXPECT_EQ(provider->remoteBytes("/db.kdbx"), folderBytesOf("two"));

    // The revision is worked out from the bytes held, so "two" has one now even though it was
    // written while revisions were off.
    provider->setReportsRevisions(true);
    provider->setReportsContentHash(true);
    auto metadata = provider->metadata(account, "/db.kdbx");
    EXPECT_EQ(metadata.rev, LocalFolderCloudProvider::revisionOf(folderBytesOf("two")));
    EXPECT_EQ(metadata.contentHash, metadata.rev);

    EXPECT_FALSE(provider->metadataProbeTransfersContent());
    provider->setMetadataProbeTransfersContent(true);
    EXPECT_TRUE(provider->metadataProbeTransfersContent());
}

TEST_F(LocalFolderCloudProviderTest, ConcurrentConditionalReplacesHaveOneWinner) {
    // All eight writers name the revision of "one". The first to get in changes it, so the other
    // seven must be refused, which holds only if comparing and writing are one step on the server.
    const auto start = LocalFolderCloudProvider::revisionOf(folderBytesOf("one"));
    std::vector<std::future<std::optional<std::string>>> writers;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the writers
        // run.
        writers.push_back(std::async(std::launch::async, [&, i]() -> std::optional<std::string> {
            try {
                upload("writer " + std::to_string(i), start);
                return std::nullopt;
            } catch (const CloudProviderError& error) {
                EXPECT_EQ(error.code(), CloudProviderErrorCode::conflict);
                return error.remoteRev();
            }
        }));
    }
    int winners = 0;
    std::vector<std::optional<std::string>> seen;
    for (auto& writer : writers) {
        auto conflictRev = writer.get();
        // An empty result stands for a successful upload. A conflict that carried no revision
        // would be empty too, and would push the count of winners above one.
        if (!conflictRev) ++winners;
        seen.push_back(conflictRev);
    }
    EXPECT_EQ(winners, 1);
    // Every loser saw the winner's revision, which is what the server holds.
    const auto held = LocalFolderCloudProvider::revisionOf(*provider->remoteBytes("/db.kdbx"));
    for (const auto& rev : seen) {
        if (rev) {
            EXPECT_EQ(*rev, held);
        }
    }
}

TEST_F(LocalFolderCloudProviderTest, AccountsAndPaths) {
    EXPECT_TRUE(provider->hasCredential(account));
    EXPECT_FALSE(provider->hasCredential("someone"));
    provider->addAccount("someone");
    // The added account sees the file put there by the fixture: accounts decide who may call, not
    // which files are seen.
    EXPECT_NO_THROW(provider->metadata("someone", "/db.kdbx"));
    provider->signOut("someone");
    try {
        provider->metadata("someone", "/db.kdbx");
        ADD_FAILURE();
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), CloudProviderErrorCode::notAuthenticated);
    }
    EXPECT_EQ(provider->authenticate().id, account);

    // Nothing outside the folder is reachable.
    for (std::string id : {"/../outside.kdbx", "/a/./b.kdbx", ".."}) {
        try {
            provider->metadata(account, id);
            ADD_FAILURE() << id;
        } catch (const CloudProviderError& error) {
            EXPECT_EQ(error.code(), CloudProviderErrorCode::invalidName) << id;
        }
    }
    // A missing leading slash and a doubled one name the same file.
    EXPECT_EQ(provider->metadata(account, "db.kdbx"), provider->metadata(account, "//db.kdbx"));
}
