// The WebDAV side on real threads: one session transport (its shared connections, DNS
// answers and TLS sessions) used by several workers at once, and the Nextcloud sign-in with
// its network steps on workers, the test's thread as the main thread, and the desktop's
// opener started for real.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "WebDAVMemoryStores.hpp"
#include "platform/TempFolder.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/CloudProviderOnThreads.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "support/TestThreadMainQueue.hpp"

using namespace tessaly;

namespace {

TEST(WebDAVThreads, OneProviderServesSeveralThreadsAtOnceOverTLS) {
    testsupport::ApacheDAVServer apache;
    MemoryStores memory;
    HTTPTransport::Options options;
    options.testCertificateAuthorities = apache.caFile();
    WebDAVCloudProvider provider{WebDAVClient(WebDAVClient::makeSessionTransport(options)), memory.stores()};
    auto account = provider.connect({apache.tlsDavAddress(), apache.user, apache.password, false}).id;
    TempFolder downloads;
    EXPECT_EQ(testsupport::useProviderOnThreads(provider, account, downloads.path()), std::vector<std::string>{});
    for (int t = 0; t < 4; ++t) {
        const std::string name = "thread" + std::to_string(t) + ".kdbx";
        EXPECT_EQ(apache.read(name), name + " 3");
    }
}

// The sign-in as the application runs it. The desktop's opener is a stand-in named xdg-open
// that hands the page to the test through a pipe; the coordinator's own thread reaps it.
class SignInThreads : public ::testing::Test {
protected:
    TempFolder bin;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    testsupport::ScriptedHTTPServer server;
    tessaly::testing::TestThreadMainQueue mainQueue;
    std::unique_ptr<ThreadWorkerPool> workers = std::make_unique<ThreadWorkerPool>(2);
    ManualClock clock;
    ManualScheduler scheduler{clock};

    SignInThreads() {
        const auto pipe = bin.path() / "opened";
        if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        const auto opener = bin.path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << pipe.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin.path().string() + ":" + savedPath).c_str(), 1);
    }
    ~SignInThreads() override { ::setenv("PATH", savedPath.c_str(), 1); }

    // The page the opener was given; blocks until it ran.
    std::string openedPage() {
        std::string line;
        std::getline(std::ifstream(bin.path() / "opened"), line);
        return line;
    }

    std::shared_ptr<NextcloudSignInCoordinator> coordinator(BrowserOpener opener = openInDesktopBrowser) {
        return NextcloudSignInCoordinator::make(NextcloudLoginFlow{WebDAVClient::makeSessionTransport()},
                                                {mainQueue, *workers, scheduler, clock, std::move(opener)});
    }
};

TEST_F(SignInThreads, PollsOnWorkersUntilGrantedAndOpensThePageOnTheDesktop) {
    auto signIn = coordinator();
    std::vector<NextcloudSignInResult> results;
    signIn->signIn(server.url("/pending1/"), true, [&](NextcloudSignInResult r) { results.push_back(std::move(r)); });
    EXPECT_TRUE(mainQueue.runUntil([&] { return !results.empty(); },
                                   [&] {
                                       // The poll's second passes on this thread, where the timer fires.
                                       if (scheduler.activeTimerCount() == 0) return false;
                                       scheduler.advance(NextcloudSignInCoordinator::pollInterval);
                                       return true;
                                   }));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].credential);
    EXPECT_EQ(results[0].credential->loginName, "alice");
    EXPECT_FALSE(signIn->isSigningIn());
    EXPECT_EQ(openedPage(), server.url("/pending1/login/v2/flow/abc").string());
}

// A cancel on the main thread while a poll waits on a worker: the completion runs once, at
// the cancel, and the poll's late answer changes nothing.
TEST_F(SignInThreads, ACancelWhileAPollRunsEndsTheSignInOnce) {
    bool opened = false;
    auto signIn = coordinator([&](const URL&) { return opened = true; });
    std::vector<NextcloudSignInResult> results;
    signIn->signIn(server.url("/pending/"), true, [&](NextcloudSignInResult r) { results.push_back(std::move(r)); });
    // Once the page is open the first poll is on its way.
    EXPECT_TRUE(mainQueue.runUntil([&] { return opened; }));
    signIn->cancel();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].credential);
    EXPECT_FALSE(signIn->isSigningIn());
    workers.reset();
    mainQueue.runPosted();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
}

}  // namespace
