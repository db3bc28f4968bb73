// The merge banner's lines and its eight-second timer, on the manual clock.

#include <gtest/gtest.h>

#include "Tessaly/ui/workspace/PendingUploadMergeBannerModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;
using testing::sessionUuid;

// Ids and titles both count from 1, so the expected lines can be told from the count; 0 gives an
// empty list.
std::vector<PendingUploadMergedEntry> bannerEntries(int count) {
    std::vector<PendingUploadMergedEntry> out;
    for (int i = 1; i <= count; ++i)
        out.push_back({sessionUuid(i), "Entry " + std::to_string(i), std::nullopt,
                       PendingUploadMergedEntry::Change::changed});
    return out;
}

class PendingUploadMergeBannerTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    std::shared_ptr<PendingUploadMergeBannerModel> banner;

    void SetUp() override {
        session = harness.make();
        SessionHarness::installByHand(*session);
        // Made before a banner is set, so the model meets each one as it arrives.
        banner = PendingUploadMergeBannerModel::make(session, harness.scheduler);
    }
    void advance(double seconds) {
        // Time moves first and the queues run after it, because a timer that fires may leave work
        // on them.
        harness.scheduler.advance(seconds);
        harness.runAll();
    }
};

TEST_F(PendingUploadMergeBannerTest, LinesNameAtMostThreeEntries) {
    EXPECT_EQ(PendingUploadMergeBannerModel::lines(PendingUploadMergeBanner::make({})),
              std::vector<std::string>{"A change saved through AutoFill was merged into this database."});
    // Three entries just fit, without a closing line. Five give three lines and "and 2 more", as 5
    // - 3 = 2.
    EXPECT_EQ(PendingUploadMergeBannerModel::lines(PendingUploadMergeBanner::make(bannerEntries(3))).size(), 3u);
    EXPECT_EQ(PendingUploadMergeBannerModel::lines(PendingUploadMergeBanner::make(bannerEntries(5))),
              (std::vector<std::string>{"Changed \u201CEntry 1\u201D", "Changed \u201CEntry 2\u201D",
                                        "Changed \u201CEntry 3\u201D", "and 2 more"}));
}

TEST_F(PendingUploadMergeBannerTest, EachBannerStaysEightSecondsFromItsOwnArrival) {
    session->setPendingUploadMergeBanner(PendingUploadMergeBanner::make(bannerEntries(1)));
    // The first banner arrives at 0 and the second at 5. The checks fall at 8.5, when the first
    // timer is past, at 12.9, just before the second ends, and at 13.
    advance(5);
    auto second = PendingUploadMergeBanner::make(bannerEntries(2));
    session->setPendingUploadMergeBanner(second);
    advance(3.5);  // past the first banner's eight seconds
    ASSERT_TRUE(session->pendingUploadMergeBanner());
    // Ids tell banners apart, so the one still shown is known to be the second.
    EXPECT_EQ(session->pendingUploadMergeBanner()->id, second.id);
    advance(4.4);
    EXPECT_TRUE(session->pendingUploadMergeBanner());
    advance(0.1);
    EXPECT_FALSE(session->pendingUploadMergeBanner());
}

TEST_F(PendingUploadMergeBannerTest, DismissedEarlyItStaysGoneAndALateDismissalSparesItsSuccessor) {
    auto first = PendingUploadMergeBanner::make(bannerEntries(1));
    session->setPendingUploadMergeBanner(first);
    advance(2);
    // Dismissal names a banner by id and clears it only if it is the one on show. Both banners
    // here have the same entries, yet different ids.
    banner->dismiss(first.id);
    EXPECT_FALSE(session->pendingUploadMergeBanner());

    auto second = PendingUploadMergeBanner::make(bannerEntries(1));
    session->setPendingUploadMergeBanner(second);
    banner->dismiss(first.id);  // the first banner's close button, clicked late
    EXPECT_TRUE(session->pendingUploadMergeBanner());
    advance(6);  // the first banner's timer would have fired here
    EXPECT_TRUE(session->pendingUploadMergeBanner());
    // Now at 10 seconds, eight after the second banner arrived at 2.
    advance(2);
    EXPECT_FALSE(session->pendingUploadMergeBanner());
}

TEST_F(PendingUploadMergeBannerTest, TheTimerDoesNothingOnceTheWindowWent) {
    session->setPendingUploadMergeBanner(PendingUploadMergeBanner::make({}));
    // Drops the fixture's hold on the model, as closing the window would. The session keeps the
    // banner, and nine seconds take the clock past the timer.
    banner.reset();
    advance(9);
    EXPECT_TRUE(session->pendingUploadMergeBanner()) << "the next window shows it";
}

}  // namespace
}  // namespace tessaly
