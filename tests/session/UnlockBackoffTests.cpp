/*
 * Steps a manual clock through repeated unlock failures, so waits of up to thirty seconds are
 * checked without sleeping. recordFailure counts a failure and returns the wait it starts, while
 * remainingSeconds tells what is left of it. The backoff keeps following the clock it was built
 * from, so the clock is declared first and outlives it. The last two tests need no clock: they
 * check how a lockout is worded and how authentication errors map to biometric outcomes.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/session/UnlockBackoff.hpp"

using namespace tessaly;
using Types = DatabaseViewModelTypes;

TEST(UnlockBackoffTest, WaitsDoubleFromTheThirdFailureUpToThirtySeconds) {
    ManualClock clock;
    UnlockBackoff backoff(clock);
    // Two failures are free; from the third on, failure n costs 2^(n-2) seconds: the sixth 16, the
    // seventh 30 because 32 exceeds the cap.
    const std::optional<int> expected[] = {std::nullopt, std::nullopt, 2, 4, 8, 16, 30, 30, 30};
    for (const auto& wait : expected) {
        EXPECT_EQ(backoff.recordFailure(), wait) << "after " << backoff.failedAttempts() << " failures";
        EXPECT_EQ(backoff.remainingSeconds(), wait);
        if (wait) {
            EXPECT_EQ(backoff.lockoutUntil(), clock.now().advanced(*wait));
            // For a wait of 2 this advances 1.75 and leaves 0.25, which is reported as 1. Quarters
            // are exact in binary, so the next step lands precisely on the end.
            clock.advance(*wait - 0.25);
            EXPECT_EQ(backoff.remainingSeconds(), 1) << "a started second counts whole";
            clock.advance(0.25);
        }
        // The wait is over but the count stays, which is why the next row continues the series.
        EXPECT_EQ(backoff.remainingSeconds(), std::nullopt);
    }
    backoff.reset();
    EXPECT_EQ(backoff.failedAttempts(), 0);
    EXPECT_EQ(backoff.lockoutUntil(), std::nullopt);
    EXPECT_EQ(backoff.recordFailure(), std::nullopt);
}

TEST(UnlockBackoffTest, SettingTheSystemClockNeitherLengthensNorEndsTheWait) {
    ManualClock clock;
    UnlockBackoff backoff(clock);
    for (int i = 0; i < 4; ++i) backoff.recordFailure();
    ASSERT_EQ(backoff.remainingSeconds(), 4);

    // setNow changes the time of day without moving the time the wait is measured by; only advance
    // does that.
    clock.setNow(clock.now().advanced(-365.0 * 86400));  // a year back
    EXPECT_EQ(backoff.remainingSeconds(), 4);
    EXPECT_EQ(Types::lockoutFailure(*backoff.remainingSeconds(), std::nullopt).summary,
              "Calvento is temporarily slowing down unlock attempts. Try again in 4 seconds.");
    clock.setNow(clock.now().advanced(2 * 365.0 * 86400));  // a year ahead
    EXPECT_EQ(backoff.remainingSeconds(), 4);
    clock.advance(4);
    EXPECT_EQ(backoff.remainingSeconds(), std::nullopt);
}

TEST(UnlockBackoffTest, LockoutFailureFields) {
    const DatabaseOpenDiagnostics diagnostics{{"Unlock Method: password"}};
    const auto f = Types::lockoutFailure(30, diagnostics);
    EXPECT_EQ(f.title, "Too Many Failed Attempts");
    EXPECT_EQ(f.summary, "Calvento is temporarily slowing down unlock attempts. Try again in 30 seconds.");
    EXPECT_EQ(f.technicalDetails, "Unlock temporarily rate-limited after repeated authentication failures.");
    EXPECT_EQ(f.errorCode, "auth.locked_out");
    EXPECT_EQ(f.category, DatabaseOpenFailure::Category::authentication);
    EXPECT_FALSE(f.countsTowardFailedAttempts);
    EXPECT_FALSE(f.canChooseDifferentFile);
    EXPECT_EQ(f.diagnostics, diagnostics);
    EXPECT_EQ(Types::lockoutFailure(1, std::nullopt).diagnostics, std::nullopt);
}

TEST(BiometricReadFailureTest, OnlyTheQuietEndingsOfThePromptAreTold) {
    using O = BiometricUnlockOutcome;
    // The three kinds of cancelling share one outcome, and an empty outcome marks a real failure.
    const std::pair<AuthErrorCode, std::optional<O>> rows[] = {
        {AuthErrorCode::notInteractive, O::interactionNotAllowed},
        {AuthErrorCode::userFallback, O::fallbackRequested},
        {AuthErrorCode::userCancel, O::cancelled},
        {AuthErrorCode::systemCancel, O::cancelled},
        {AuthErrorCode::appCancel, O::cancelled},
        {AuthErrorCode::authenticationFailed, std::nullopt},
        {AuthErrorCode::passcodeNotSet, std::nullopt},
        {AuthErrorCode::biometryNotAvailable, std::nullopt},
        {AuthErrorCode::biometryNotEnrolled, std::nullopt},
        {AuthErrorCode::biometryLockout, std::nullopt},
    };
    for (const auto& [code, outcome] : rows)
        EXPECT_EQ(Types::readFailureKind(AuthenticationError(code)), outcome) << static_cast<int>(code);
    // The same number in another error is a real failure.
    EXPECT_EQ(Types::readFailureKind(std::system_error(-2, std::generic_category())), std::nullopt);
}
