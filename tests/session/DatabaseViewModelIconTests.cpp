/*
 * Follows the download of an entry's website icon: the entry's address gives a host, an injected
 * fetch answers with image bytes, and the session stores the image and points the entry at it. The
 * outcome reaches a callback as an exception_ptr, null on success. Posted work runs when the
 * harness is told to, so a test can lock the session between the start and the answer.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Failure = DatabaseViewModel::FaviconDownloadFailure;
using FailureCode = DatabaseViewModel::FaviconDownloadFailureCode;

class DatabaseViewModelIconTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Read at each fetch, so a test can change the image between downloads; an empty optional
    // stands for a site without an icon.
    std::optional<Bytes> served = Bytes{0x89, 'P', 'N', 'G', 1};
    std::vector<std::string> fetchedHosts;
    // Stays empty until SetUp, because the fetch has to be swapped in before make receives the
    // operations.
    std::shared_ptr<DatabaseViewModel> session;

    void SetUp() override {
        auto operations = harness.operations();
        operations.websiteIconPNG = [this](const std::string& host, const CancellationToken&) {
            fetchedHosts.push_back(host);
            return served;
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), operations);
        auto tree = sessionTree();
        tree->entries[0].url = "Bank.example.com/login";
        tree->groups[0]->entries[0].url = "http://localhost:8080";
        tree->groups[0]->entries[1].customIconUUID = sessionUuid(200);  // names no stored image
        SessionHarness::installByHand(*session, tree);
        KPMeta meta = *session->unlockedMeta();
        meta.customIcons[sessionUuid(201)] = Bytes{1, 2, 3};
        session->setUnlockedMeta(meta);
    }

    // Runs the download to its end; the error it ended with, or null.
    std::exception_ptr download(const Uuid& entryID, CancellationToken cancellation = {}) {
        // Two levels: an empty optional means the callback did not run, a null pointer inside it
        // means it ran without an error.
        std::optional<std::exception_ptr> result;
        session->downloadWebsiteIcon(entryID, cancellation, [&](std::exception_ptr error) { result = error; });
        // Has to finish before returning, as the callback writes to the local result by reference.
        harness.runAll();
        EXPECT_TRUE(result.has_value());
        return result.value_or(nullptr);
    }

    // Gives nothing both for success and for an error of another type, so a test that expects a
    // code fails on either.
    static std::optional<FailureCode> failureOf(std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const Failure& failure) {
            return failure.code();
        } catch (...) {
        }
        return std::nullopt;
    }
};

TEST_F(DatabaseViewModelIconTest, WebsiteIconHosts) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    // The scheme may be missing; user, port and path are dropped and the host is lowercased.
    // Localhost, IP addresses, .local names and names without a dot give no host.
    for (const auto& c : {Case{"Bank.example.com/login", "bank.example.com"}, Case{"https://user@Mail.Example.org:8443/", "mail.example.org"},
                          Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"http://localhost:8080", std::nullopt},
                          Case{"192.168.1.2", std::nullopt}, Case{"https://[::1]/", std::nullopt},
                          Case{"printer.local", std::nullopt}, Case{"intranet", std::nullopt}})
        EXPECT_EQ(DatabaseViewModel::defaultWebsiteIconHost(c.url), c.host) << c.url;

    EXPECT_TRUE(session->canDownloadWebsiteIcon(sessionUuid(10)));
    EXPECT_FALSE(session->canDownloadWebsiteIcon(sessionUuid(20)));  // localhost
    EXPECT_FALSE(session->canDownloadWebsiteIcon(sessionUuid(77)));
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    EXPECT_FALSE(session->canDownloadWebsiteIcon(sessionUuid(10)));
}

TEST_F(DatabaseViewModelIconTest, DownloadStoresANewIconOnlyForNewBytes) {
    EXPECT_EQ(session->customIcons(), (std::vector<DatabaseViewModel::CustomIcon>{{sessionUuid(201), {1, 2, 3}}}));
    EXPECT_EQ(session->entryCustomIconData(*session->entry(sessionUuid(21))), std::nullopt);

    EXPECT_EQ(download(sessionUuid(10)), nullptr);
    EXPECT_EQ(fetchedHosts, (std::vector<std::string>{"bank.example.com"}));
    const KPEntry* bank = session->entry(sessionUuid(10));
    ASSERT_TRUE(bank->customIconUUID.has_value());
    EXPECT_EQ(session->entryCustomIconData(*bank), served);
    const auto first = *bank->customIconUUID;
    auto icons = session->customIcons();
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_LT(icons[0].id.string(), icons[1].id.string());

    // The identical image again changes nothing.
    const auto revision = session->contentRevision();
    EXPECT_EQ(download(sessionUuid(10)), nullptr);
    EXPECT_EQ(session->contentRevision(), revision);

    // One byte differs, so a second image is stored under a new id. The earlier one stays: 201,
    // the first download and this one make 3.
    served = Bytes{0x89, 'P', 'N', 'G', 2};
    EXPECT_EQ(download(sessionUuid(10)), nullptr);
    EXPECT_NE(session->entry(sessionUuid(10))->customIconUUID, first);
    EXPECT_EQ(session->customIcons().size(), 3u);
}

TEST_F(DatabaseViewModelIconTest, DownloadFailures) {
    EXPECT_EQ(failureOf(download(sessionUuid(77))), FailureCode::entryNotEditable);
    EXPECT_EQ(failureOf(download(sessionUuid(20))), FailureCode::noPublicDomain);
    EXPECT_TRUE(fetchedHosts.empty());  // refused before any fetch

    served.reset();
    EXPECT_EQ(failureOf(download(sessionUuid(10))), FailureCode::noIconAvailable);

    served = Bytes{7};
    CancellationSource cancel;
    cancel.cancel();
    auto cancelled = download(sessionUuid(10), cancel.token());
    // Cancelling shows up as a URLError, not as one of the download failure codes.
    EXPECT_THROW(std::rethrow_exception(cancelled), URLError);
    EXPECT_EQ(session->draft(), nullptr);

    // A lock while the fetch runs: the edit finds no tree to apply to.
    std::exception_ptr afterLock;
    // Called directly, since download() would run the work to its end before the lock could fall
    // in between.
    session->downloadWebsiteIcon(sessionUuid(10), {}, [&](std::exception_ptr error) { afterLock = error; });
    session->lock(true);
    harness.runAll();
    EXPECT_THROW(std::rethrow_exception(afterLock), SaveError);

    SessionHarness other;
    auto reference = localReference();
    reference.isReadOnly = true;
    auto readOnly = other.make(reference);
    SessionHarness::installByHand(*readOnly);
    std::exception_ptr refused;
    // No runAll follows: the refusal has to arrive during the call itself.
    readOnly->downloadWebsiteIcon(sessionUuid(10), {}, [&](std::exception_ptr error) { refused = error; });
    EXPECT_EQ(failureOf(refused), FailureCode::entryNotEditable);
}

}  // namespace
}  // namespace tessaly::testing
