/*
 * Runs whole Nextcloud sign-ins against a scripted HTTP server while the test decides when queued
 * work runs and when time passes. After signIn, settle runs the queued network steps and
 * main-queue posts, and scheduler.advance moves on towards the next poll, so the tests alternate
 * the two. An outcome arrives through the handler into a local optional, which stays empty while
 * the sign-in is still running. Poll counts come from the server's own log, so they show what was
 * really sent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;

namespace {

// The coordinator on the manual main queue, workers, scheduler and clock, talking to the
// scripted Login Flow server through the real transport.
class SignInTest : public ::testing::Test {
protected:
    testsupport::ScriptedHTTPServer server;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    std::vector<URL> openedPages;
    // What the page opener reports back. The lambda reads it at each call, so a test can change it
    // between sign-ins on the same coordinator.
    bool browserStarts = true;
    // Declared last, so it is built after the queue, workers, scheduler and clock it is given and
    // is destroyed before them.
    std::shared_ptr<NextcloudSignInCoordinator> coordinator = NextcloudSignInCoordinator::make(
        NextcloudLoginFlow{WebDAVClient::makeSessionTransport()},
        {mainQueue, workers, scheduler, clock, [this](const URL& page) {
             // Recorded before the answer is given, so a page that could not be opened still
             // counts as one attempt.
             openedPages.push_back(page);
             return browserStarts;
         }});

    // Runs the network steps and what they post until nothing is left to do now.
    void settle() {
        // Adding the two counts, rather than joining them with ||, runs both queues on every pass.
        // Work on one can post to the other, so the loop ends only after a pass in which neither
        // had anything to do.
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
    }

    // Asks the server for its log over a separate transport, outside the coordinator's queues. A
    // scenario the log does not mention counts as 0 polls.
    int polls(const std::string& scenario) {
        HTTPRequest request;
        request.url = server.url("/log");
        auto body = HTTPTransport().send(request).body;
        auto log = nlohmann::json::parse(body.begin(), body.end());
        return log["polls"].value(scenario, 0);
    }

    // Needs a result that carries an error, because rethrowing a null exception_ptr is undefined.
    // An exception of another type escapes and fails the test.
    static std::string failureText(const NextcloudSignInResult& result) {
        try {
            std::rethrow_exception(result.error);
        } catch (const CloudProviderError& error) {
            return error.code() == CloudProviderErrorCode::authenticationCancelled ? "cancelled" : error.what();
        }
    }
};

}  // namespace

TEST_F(SignInTest, PollsOnceASecondUntilGranted) {
    std::optional<NextcloudSignInResult> result;
    coordinator->signIn(server.url("/pending2/"), true, [&](NextcloudSignInResult r) { result = std::move(r); });
    EXPECT_TRUE(coordinator->isSigningIn());
    settle();
    ASSERT_EQ(openedPages.size(), 1u);
    EXPECT_EQ(openedPages[0], server.url("/pending2/login/v2/flow/abc"));
    EXPECT_EQ(polls("pending2"), 1) << "the first poll goes out at once";
    // 0.999 s and then 0.001 s make up exactly one second, which pins the interval from both
    // sides.
    scheduler.advance(0.999);
    settle();
    EXPECT_EQ(polls("pending2"), 1) << "the next one not before a second has passed";
    scheduler.advance(0.001);
    settle();
    EXPECT_EQ(polls("pending2"), 2);
    EXPECT_FALSE(result);
    scheduler.advance(1);
    settle();
    ASSERT_TRUE(result);
    // The streamed text is evaluated only when the assertion fails, so failureText is not called
    // on a result without an error.
    ASSERT_TRUE(result->credential) << failureText(*result);
    EXPECT_EQ(result->credential->loginName, "alice");
    EXPECT_FALSE(coordinator->isSigningIn());
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
}

TEST_F(SignInTest, ExpiresAfterTwentyMinutes) {
    std::optional<NextcloudSignInResult> result;
    coordinator->signIn(server.url("/pending/"), true, [&](NextcloudSignInResult r) { result = std::move(r); });
    settle();
    // Twenty minutes are 1200 s: 1199 s must leave the sign-in waiting, and one more second must
    // end it.
    scheduler.advance(1199);
    settle();
    EXPECT_FALSE(result) << "still inside the twenty minutes";
    scheduler.advance(1);
    settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(failureText(*result), "This sign-in link expired. Try connecting again.");
}

TEST_F(SignInTest, CancelEndsAWaitingSignInAndStopsPolling) {
    coordinator->cancel();  // idle: nothing happens
    std::optional<NextcloudSignInResult> result;
    coordinator->signIn(server.url("/pending/"), true, [&](NextcloudSignInResult r) { result = std::move(r); });
    settle();
    coordinator->cancel();
    // There is no settle before this check: cancel has to call the handler itself, before it
    // returns.
    ASSERT_TRUE(result);
    EXPECT_EQ(failureText(*result), "cancelled");
    // Ten seconds would leave room for several more polls if a timer had survived the
    // cancellation.
    scheduler.advance(10);
    settle();
    EXPECT_EQ(polls("pending"), 1) << "no poll after the cancellation";
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
    EXPECT_FALSE(coordinator->isSigningIn());
}

TEST_F(SignInTest, FailuresEndTheSignIn) {
    struct Case {
        const char* scenario;
        bool browserStarts;
        const char* text;
        std::size_t pagesOpened;
    };
    // All cases share one coordinator, so each also proves that the failure before it left the
    // coordinator ready for a new sign-in. The page count tells how far each got: 0 means it
    // failed before there was a page to open.
    for (auto [scenario, starts, text, pagesOpened] : {
             Case{"error500", true, "The server reported an error (HTTP 500). Try again shortly.", 1},
             Case{"notnextcloud", true, "This doesn't look like a Nextcloud server. Check the server address.", 0},
             Case{"ok", false, "Could not open the sign-in page.", 1},
         }) {
        openedPages.clear();
        browserStarts = starts;
        std::optional<NextcloudSignInResult> result;
        coordinator->signIn(server.url(std::string("/") + scenario + "/"), true,
                            [&](NextcloudSignInResult r) { result = std::move(r); });
        settle();
        // Gives a retry five seconds in which to show itself; the poll counts after the loop would
        // reveal it.
        scheduler.advance(5);
        settle();
        ASSERT_TRUE(result) << scenario;
        EXPECT_EQ(failureText(*result), text);
        EXPECT_EQ(openedPages.size(), pagesOpened) << scenario;
        EXPECT_FALSE(coordinator->isSigningIn());
    }
    EXPECT_EQ(polls("error500"), 1) << "a failed poll is not retried";
    EXPECT_EQ(polls("ok"), 0) << "no poll when the page could not be opened";
}

TEST_F(SignInTest, ASecondSignInIsRefusedFromTheMomentTheFirstIsEntered) {
    // The first round makes the second call before any queued work has run, the other after the
    // first sign-in has reached its polling.
    for (bool firstHasInitiated : {false, true}) {
        std::optional<NextcloudSignInResult> first, second;
        const std::string scenario = firstHasInitiated ? "/pending3/" : "/pending1/";
        coordinator->signIn(server.url(scenario), true, [&](NextcloudSignInResult r) { first = std::move(r); });
        if (firstHasInitiated) settle();
        coordinator->signIn(server.url("/ok/"), true, [&](NextcloudSignInResult r) { second = std::move(r); });
        settle();
        ASSERT_TRUE(second);
        EXPECT_EQ(failureText(*second), "A Nextcloud sign-in is already in progress.");
        // With the poll that goes out at once, three advances allow polls at 0, 1, 2 and 3
        // seconds. The loop's counter hides the optional of the same name inside the loop.
        for (int second = 0; second < 3 && !first; ++second) {
            scheduler.advance(1);
            settle();
        }
        ASSERT_TRUE(first) << "the first sign-in goes on untouched";
        EXPECT_TRUE(first->credential);
    }
}

TEST_F(SignInTest, CancelWhileInitiatingEndsAtOnceAndOpensNoPage) {
    std::optional<NextcloudSignInResult> result;
    coordinator->signIn(server.url("/ok/"), true, [&](NextcloudSignInResult r) { result = std::move(r); });
    coordinator->cancel();
    ASSERT_TRUE(result);
    EXPECT_EQ(failureText(*result), "cancelled");
    // Runs whatever the cancelled sign-in left queued; none of it may open a page.
    settle();
    EXPECT_TRUE(openedPages.empty());
    // A new sign-in is not disturbed by the first one's late answer.
    std::optional<NextcloudSignInResult> next;
    coordinator->signIn(server.url("/ok/"), true, [&](NextcloudSignInResult r) { next = std::move(r); });
    settle();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->credential);
}

TEST_F(SignInTest, ACoordinatorThatIsGoneEndsQuietly) {
    bool called = false;
    coordinator->signIn(server.url("/pending/"), true, [&](NextcloudSignInResult) { called = true; });
    settle();
    // Drops the fixture's reference while the sign-in is waiting between polls. Unlike cancel,
    // this must not report anything to the handler.
    coordinator.reset();
    scheduler.advance(5);
    settle();
    EXPECT_FALSE(called);
    EXPECT_EQ(workers.pendingCount(), 0u);
}
