/*
 * Checks timers, work queues, the in-memory pasteboard and the logger. The manual clock, scheduler
 * and queues do nothing until a test advances or drains them, so order and times can be compared
 * exactly. The threaded versions run by themselves, and those tests wait on a future that the last
 * callback fulfils. A timer lives only as long as its handle, which is why the tests keep handles
 * in variables even when they never read them.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Tessaly/platform/log/Log.hpp"
#include "Tessaly/platform/pasteboard/Pasteboard.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {
namespace {

TEST(ManualScheduler, FiresInDeadlineOrderAndMovesTheClockToEachDeadline) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    double start = clock.uptime();
    std::vector<std::string> fired;
    auto late = scheduler.schedule(10, [&] { fired.push_back("late@" + std::to_string(int(clock.uptime() - start))); });
    auto early = scheduler.schedule(3, [&] { fired.push_back("early@" + std::to_string(int(clock.uptime() - start))); });
    auto tick = scheduler.scheduleRepeating(4, [&] { fired.push_back("tick@" + std::to_string(int(clock.uptime() - start))); });
    // Within 9 seconds the one-shot timer is due at 3 and the repeating one at 4 and 8; the timer
    // set for 10 stays pending.
    scheduler.advance(9);
    EXPECT_EQ(fired, (std::vector<std::string>{"early@3", "tick@4", "tick@8"}));
    EXPECT_FALSE(early.isActive());
    EXPECT_TRUE(late.isActive());
    tick.cancel();
    // The clock goes from 9 to 109, but the callback still sees 10, its own deadline. With the
    // repeating timer cancelled, this adds just one entry to the three before.
    scheduler.advance(100);
    EXPECT_EQ(fired.back(), "late@10");
    EXPECT_EQ(fired.size(), 4u);
    EXPECT_EQ(clock.uptime() - start, 109);
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
}

TEST(ManualScheduler, CancelledOrDroppedTimersNeverRun) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    int runs = 0;
    // Declared ahead of the first timer because that timer's callback captures it by reference; it
    // gets its real handle below.
    Timer second;
    // Both are due at once; the first cancels the second before it starts.
    auto first = scheduler.schedule(1, [&] { second.cancel(); });
    second = scheduler.schedule(1, [&] { ++runs; });
    { auto dropped = scheduler.schedule(1, [&] { ++runs; }); }
    // Re-assigning a handle cancels what it held.
    auto replaced = scheduler.schedule(1, [&] { ++runs; });
    // Only this callback survives, and it adds 10 where the others add 1, so a total of 10 shows
    // that none of them ran.
    replaced = scheduler.schedule(2, [&] { runs += 10; });
    scheduler.advance(5);
    EXPECT_EQ(runs, 10);
}

TEST(ManualScheduler, CallbacksMayScheduleMoreWorkWithinOneAdvance) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    // Keeps the handles of timers made inside the callback; a handle dropped there would cancel
    // its timer before it fired.
    std::vector<Timer> timers;
    int depth = 0;
    std::function<void()> again = [&] {
        // Runs at 1, 2 and 3 seconds. The third call raises depth to 3 and schedules nothing, so
        // the chain ends well within the 10 seconds.
        if (++depth < 3) timers.push_back(scheduler.schedule(1, again));
    };
    timers.push_back(scheduler.schedule(1, again));
    scheduler.advance(10);
    EXPECT_EQ(depth, 3);
}

TEST(ManualClock, WallClockJumpsLeaveDeadlinesAlone) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    bool fired = false;
    auto t = scheduler.schedule(5, [&] { fired = true; });
    // Puts the wall clock an hour ahead. Deadlines follow uptime, which has not moved, so the
    // timer is still 5 seconds away.
    clock.setNow(clock.now().advanced(3600));
    scheduler.runDue();
    EXPECT_FALSE(fired);
    scheduler.advance(5);
    EXPECT_TRUE(fired);
}

TEST(ManualQueues, RunOnlyWhenDrainedIncludingWorkPostedMeanwhile) {
    ManualMainQueue main;
    ManualWorkerPool pool;
    std::vector<int> order;
    pool.submit([&] {
        order.push_back(1);
        main.post([&] {
            order.push_back(2);
            main.post([&] { order.push_back(3); });
        });
    });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(pool.runUntilIdle(), 1u);
    EXPECT_EQ(main.pendingCount(), 1u);
    // The count is 2 because the callback posted during the drain runs in the same drain.
    EXPECT_EQ(main.runUntilIdle(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadQueues, BackgroundResultReturnsToTheMainThreadInOrder) {
    ThreadMainQueue main;
    ThreadWorkerPool pool(2);
    std::promise<std::vector<int>> done;
    // Both callbacks share ownership of the vector, so it lasts until the later of them has
    // finished with it.
    auto results = std::make_shared<std::vector<int>>();
    pool.submit([&] {
        main.post([&, results] {
            EXPECT_TRUE(main.isCurrentThread());
            results->push_back(1);
        });
        main.post([&, results] {
            results->push_back(2);
            done.set_value(*results);
        });
    });
    // The test's own thread is not the queue's main thread, so the check inside the callback shows
    // a real change of thread.
    EXPECT_FALSE(main.isCurrentThread());
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2}));
}

TEST(ThreadScheduler, PostsDueCallbacksToTheMainQueue) {
    ThreadMainQueue main;
    ManualClock clock;
    ThreadScheduler scheduler(main, clock);
    std::promise<bool> done;
    // Not due until the clock moves: a timer due at once could fire before cancel() is reached.
    auto cancelled = scheduler.schedule(1, [] { ADD_FAILURE() << "cancelled timer ran"; });
    cancelled.cancel();
    clock.advance(1);
    auto timer = scheduler.schedule(0, [&] { done.set_value(main.isCurrentThread()); });
    EXPECT_TRUE(done.get_future().get());
}

TEST(InMemoryPasteboard, ConcealedCopyCarriesBothMarkersAndCountsChanges) {
    InMemoryPasteboard board;
    auto start = board.changeCount();
    board.setString("hunter2", Pasteboard::Marking::concealed);
    EXPECT_EQ(board.string(), SecureString("hunter2"));
    EXPECT_EQ(board.types(), (std::vector<std::string>{"org.nspasteboard.ConcealedType", "text/plain;charset=utf-8",
                                                       "x-kde-passwordManagerHint"}));
    // This marker counts by its presence alone: its data is there but empty.
    EXPECT_EQ(board.data("org.nspasteboard.ConcealedType"), SecureBytes{});
    EXPECT_EQ(board.data("x-kde-passwordManagerHint"), (SecureBytes{'s', 'e', 'c', 'r', 'e', 't'}));
    auto afterCopy = board.changeCount();
    EXPECT_GT(afterCopy, start);
    board.simulateExternalCopy("other");
    EXPECT_GT(board.changeCount(), afterCopy);
    EXPECT_EQ(board.types(), (std::vector<std::string>{"text/plain;charset=utf-8"}));
    board.clearContents();
    EXPECT_FALSE(board.string());
}

TEST(Logger, WritesCategoryAndLevelToTheSink) {
    std::vector<std::string> lines;
    setLogSinkForTesting([&](LogLevel level, std::string_view category, std::string_view message) {
        lines.push_back(std::to_string(int(level)) + std::string(category) + ":" + std::string(message));
    });
    Logger log("Keychain");
    log.info("a");
    log.error("b");
    log.fault("c");
    // The sink writes to a local vector by reference, so it must be removed before the test
    // returns.
    setLogSinkForTesting({});
    EXPECT_EQ(lines, (std::vector<std::string>{"0Keychain:a", "1Keychain:b", "2Keychain:c"}));
}

}  // namespace
}  // namespace tessaly
