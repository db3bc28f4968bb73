/*
 * Checks that the tracker remembers the last activated application other than the program itself,
 * and offers it only while it is still running. A second test separates being the same target from
 * being equal in every field.
 */
#include <set>

#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeTarget.hpp"

namespace tessaly {
namespace {

TEST(AutoTypeTargetTracker, RemembersTheLastOtherApplicationWhileItRuns) {
    const AutoTypeTarget program{100, "calvento", "Calvento", 1, {}};
    const AutoTypeTarget editor{200, "gedit", "Gedit", 2, {}};
    const AutoTypeTarget terminal{300, "xterm", "XTerm", 3, {}};
    std::set<std::uint32_t> alive{1, 2, 3};
    auto isRunning = [&](const AutoTypeTarget& target) { return alive.contains(target.window); };

    // The 100 matches the first value of program, whose own activation below must not replace the
    // remembered editor.
    AutoTypeTargetTracker tracker(100);
    tracker.applicationDidActivate(editor);  // before start: not watching yet
    EXPECT_EQ(tracker.target(isRunning), std::nullopt);
    tracker.start(program);
    EXPECT_EQ(tracker.target(isRunning), std::nullopt);
    tracker.applicationDidActivate(editor);
    tracker.applicationDidActivate(program);
    EXPECT_EQ(tracker.target(isRunning), editor);
    tracker.start(terminal);  // a second start changes nothing
    EXPECT_EQ(tracker.target(isRunning), editor);

    // Window 2 belongs to the editor. The lambda holds the set by reference, so the change counts
    // from the next call on.
    alive.erase(2);
    EXPECT_EQ(tracker.target(isRunning), std::nullopt);
    tracker.applicationDidActivate(terminal);
    EXPECT_EQ(tracker.target(isRunning), terminal);
}

TEST(AutoTypeTarget, SameTargetMeansSameWindow) {
    const AutoTypeTarget first{200, "firefox", "Firefox", 10, "Bank"};
    AutoTypeTarget otherWindow = first;
    otherWindow.window = 11;
    EXPECT_FALSE(first.isSameTarget(otherWindow));
    AutoTypeTarget renamed = first;
    renamed.windowTitle = "Bank - signed in";
    EXPECT_TRUE(first.isSameTarget(renamed));
    // A new title makes the values unequal although the target is the same.
    EXPECT_NE(first, renamed);
    EXPECT_TRUE((AutoTypeTarget{5, {}, {}, 0, {}}).isSameTarget(AutoTypeTarget{5, {}, {}, 0, {}}));
}

}  // namespace
}  // namespace tessaly
