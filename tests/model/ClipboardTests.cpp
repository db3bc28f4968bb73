/*
 * Drives copying, the timed clear and the clear on locking against an in-memory pasteboard and a
 * clock moved by hand, so no test waits in real time. A test copies, advances the scheduler, then
 * reads the text, the change count and the countdown. The rule behind most checks is that a clear
 * may only remove what Clipboard::copy put there, never something copied since.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {
namespace {

namespace S = SettingsService;

// Clipboard, UserDefaults and ClipboardCountdown are reached through static calls, so their state
// outlives a test. The fixture therefore installs new fakes before each test and takes them out
// afterwards.
class ClipboardTests : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::setStandardForTesting(standard);
        UserDefaults::setSharedForTesting(shared);
        // The deadlines in the tests count on these ten seconds.
        shared->set(S::Keys::clipboardTimeout, "10 Seconds");
        Clipboard::configure({pasteboard, scheduler, clock, nullptr});
    }
    void TearDown() override {
        Clipboard::reset();
        UserDefaults::setStandardForTesting(nullptr);
        UserDefaults::setSharedForTesting(nullptr);
    }

    // The marker tells a pasteboard without text from one that holds an empty string.
    std::string clipboardText() const {
        auto text = pasteboard->string();
        return text ? std::string(text->c_str()) : "<empty>";
    }
    // This refers to the live shared value, so each call sees the present state; take a copy to
    // compare before and after.
    const std::optional<DateInterval>& countdown() const { return ClipboardCountdown::shared().interval(); }

    std::shared_ptr<InMemorySettingsStore> standard = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemorySettingsStore> shared = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemoryPasteboard> pasteboard = std::make_shared<InMemoryPasteboard>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Members are built in the order they are declared, and this one needs *clock, so clock has to
    // stay above it.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(*clock);
};

TEST_F(ClipboardTests, CopyIsConcealedAndClearedAtTheDeadline) {
    const Date start = clock->now();
    Clipboard::copy("hunter2");

    // Sorting frees the check from the order in which the types were written, but the expected
    // list must then be in sorted order itself.
    auto types = pasteboard->types();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{std::string(Pasteboard::concealedType),
                                               std::string(Pasteboard::plainTextType),
                                               std::string(Pasteboard::kdePasswordHintType)}));
    EXPECT_EQ(clipboardText(), "hunter2");
    // The concealed type works by being present; its data is empty.
    EXPECT_TRUE(pasteboard->data(Pasteboard::concealedType)->empty());
    EXPECT_EQ(countdown(), (DateInterval{start, 10}));
    EXPECT_EQ(Clipboard::expectedChangeCount(), pasteboard->changeCount());

    // 9.5 and 0.5 are exact in binary, so the second step lands on the deadline of 10 and not just
    // short of it.
    scheduler->advance(9.5);
    EXPECT_EQ(clipboardText(), "hunter2");
    EXPECT_TRUE(countdown());
    scheduler->advance(0.5);
    EXPECT_EQ(clipboardText(), "<empty>");
    EXPECT_TRUE(pasteboard->types().empty());
    EXPECT_FALSE(countdown());
    EXPECT_FALSE(Clipboard::hasPendingClear());
    EXPECT_EQ(scheduler->activeTimerCount(), 0u);
}

TEST_F(ClipboardTests, AnotherCopyIsLeftAlone) {
    Clipboard::copy("secret");
    scheduler->advance(3.2);
    pasteboard->simulateExternalCopy("someone else's");
    // The countdown still stands right after the foreign copy: the change is found only when the
    // scheduler next runs.
    EXPECT_TRUE(countdown());
    scheduler->advance(1.0);  // noticed within a second
    EXPECT_FALSE(countdown());
    EXPECT_FALSE(Clipboard::expectedChangeCount());
    scheduler->advance(60);
    EXPECT_EQ(clipboardText(), "someone else's");

    // Locking afterwards clears nothing either.
    Clipboard::copy("secret");
    // No time passes between this copy and the lock, so the lock must itself find that the
    // pasteboard has changed.
    pasteboard->simulateExternalCopy("later copy");
    Clipboard::cancelPendingClear();
    EXPECT_EQ(clipboardText(), "later copy");
    EXPECT_FALSE(countdown());
}

// Selected text is no secret: no concealed markers, no countdown, never cleared, and a
// secret copied before it no longer has its clear pending (the clipboard holds the text).
TEST_F(ClipboardTests, APlainCopyIsUnmarkedAndStays) {
    Clipboard::copy("secret");
    scheduler->advance(4);
    Clipboard::copyPlain("selected words");

    EXPECT_EQ(pasteboard->types(), std::vector<std::string>{std::string(Pasteboard::plainTextType)});
    EXPECT_EQ(clipboardText(), "selected words");
    EXPECT_FALSE(countdown());
    EXPECT_FALSE(Clipboard::hasPendingClear());
    EXPECT_FALSE(Clipboard::expectedChangeCount());
    scheduler->advance(60);
    Clipboard::cancelPendingClear();  // a lock
    EXPECT_EQ(clipboardText(), "selected words");
    EXPECT_EQ(scheduler->activeTimerCount(), 0u);
}

// The first copy would be cleared at 10 seconds. The second, made at 6, moves that to 16, so the
// text is still there at 11 and gone at 16.
TEST_F(ClipboardTests, SecondCopyRestartsTheWait) {
    Clipboard::copy("first");
    scheduler->advance(6);
    Clipboard::copy("second");
    const auto countAfterSecondCopy = pasteboard->changeCount();
    scheduler->advance(5);  // past the first deadline
    EXPECT_EQ(clipboardText(), "second");
    EXPECT_EQ(pasteboard->changeCount(), countAfterSecondCopy);
    scheduler->advance(5);
    EXPECT_EQ(clipboardText(), "<empty>");
    // A clear raises the change count as a copy does, so a rise of one shows that the first copy's
    // timer did not clear as well.
    EXPECT_EQ(pasteboard->changeCount(), countAfterSecondCopy + 1);  // cleared exactly once
    scheduler->advance(30);
    EXPECT_EQ(pasteboard->changeCount(), countAfterSecondCopy + 1);
}

TEST_F(ClipboardTests, LockClearsAtOnce) {
    Clipboard::copy("secret");
    Clipboard::cancelPendingClear();
    EXPECT_EQ(clipboardText(), "<empty>");
    EXPECT_FALSE(countdown());
    EXPECT_FALSE(Clipboard::hasPendingClear());
    // The 30 seconds run past the old deadline; an unchanged count shows that the lock left no
    // clear behind.
    const auto count = pasteboard->changeCount();
    scheduler->advance(30);
    EXPECT_EQ(pasteboard->changeCount(), count);
    // Nothing copied: a lock touches nothing.
    Clipboard::cancelPendingClear();
    EXPECT_EQ(pasteboard->changeCount(), count);
}

TEST_F(ClipboardTests, TimeoutIsReadAtEachCopyAndDeadlinesIgnoreTheWallClock) {
    Clipboard::copy("one");
    // The copy already made keeps its ten seconds; the new setting applies from the next copy on.
    shared->set(S::Keys::clipboardTimeout, "1 Minute");
    // A deadline kept in wall time would now come 3600 seconds late, yet the clear is still due
    // after ten.
    clock->setNow(clock->now().advanced(-3600));  // the user sets the clock back
    scheduler->advance(10);
    EXPECT_EQ(clipboardText(), "<empty>");

    const Date start = clock->now();
    Clipboard::copy("two");
    EXPECT_EQ(countdown(), (DateInterval{start, 60}));
    scheduler->advance(59);
    EXPECT_EQ(clipboardText(), "two");
    scheduler->advance(1);
    EXPECT_EQ(clipboardText(), "<empty>");
}

TEST_F(ClipboardTests, CountdownNotifiesOnlyOnChange) {
    auto& countdown = ClipboardCountdown::shared();
    int notifications = 0;
    auto subscription = countdown.registrar.observe([&](std::string_view property) {
        EXPECT_EQ(property, "interval");
        ++notifications;
    });
    // Setting an empty countdown to empty is no change, so this relies on no interval being set
    // beforehand.
    countdown.setInterval(std::nullopt);
    EXPECT_EQ(notifications, 0);
    countdown.setInterval(DateInterval{Date{1}, 10});
    countdown.setInterval(DateInterval{Date{1}, 10});
    EXPECT_EQ(notifications, 1);
    // A new duration with the same start counts as a change (2), and so does going back to empty
    // (3).
    countdown.setInterval(DateInterval{Date{1}, 30});
    countdown.setInterval(std::nullopt);
    EXPECT_EQ(notifications, 3);
    subscription.cancel();
    countdown.setInterval(DateInterval{Date{2}, 10});
    EXPECT_EQ(notifications, 3);
}

}  // namespace
}  // namespace tessaly
