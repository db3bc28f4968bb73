/*
 * Runs AuthenticationContext against a scripted sensor, and DesktopAuthenticationBackend against
 * buses where no polkit authority answers. Each context test shares its TestAuthenticationBackend
 * with the context through a shared_ptr, so the test can queue outcomes or change availability and
 * later read the prompts that were shown. The backend returns its error codes as values, while the
 * context turns a failed evaluation into a thrown AuthenticationError.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/auth/DesktopAuthenticationBackend.hpp"
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"

namespace tessaly {
namespace {

constexpr auto biometric = AuthPolicy::deviceOwnerAuthenticationWithBiometrics;
constexpr auto owner = AuthPolicy::deviceOwnerAuthentication;

TEST(AuthenticationContext, SuccessRecordsPolicyAndEnrollment) {
    auto sensor = std::make_shared<TestAuthenticationBackend>();
    AuthenticationContext context(sensor);
    context.setLocalizedFallbackTitle("Use Password");
    // The fallback title has to be set before this call, because the prompt recorded here carries
    // both the reason and that title.
    context.evaluatePolicy(biometric, "Unlock your password database");
    EXPECT_EQ(context.evaluatedPolicy(), biometric);
    EXPECT_EQ(context.evaluatedDomainState(), sensor->biometryDomainState());
    ASSERT_EQ(sensor->prompts().size(), 1u);
    EXPECT_EQ(sensor->prompts()[0].reason, "Unlock your password database");
    EXPECT_EQ(sensor->prompts()[0].fallbackTitle, "Use Password");
    // Invalidation is final: it drops the recorded policy, and any later evaluation on this
    // context throws invalidContext.
    context.invalidate();
    EXPECT_FALSE(context.evaluatedPolicy());
    try {
        context.evaluatePolicy(biometric, "again");
        FAIL();
    } catch (const AuthenticationError& e) {
        EXPECT_EQ(e.code(), AuthErrorCode::invalidContext);
    }
}

TEST(AuthenticationContext, FailuresThrowThePlatformCodeAndLeaveNoEvaluation) {
    auto sensor = std::make_shared<TestAuthenticationBackend>();
    for (auto code : {AuthErrorCode::userCancel, AuthErrorCode::userFallback, AuthErrorCode::authenticationFailed,
                      AuthErrorCode::systemCancel}) {
        // One outcome is queued and used up per pass, so the shared sensor never carries a code
        // into the next pass. The context is new each time.
        sensor->queueOutcome(code);
        AuthenticationContext context(sensor);
        try {
            context.evaluatePolicy(biometric, "r");
            FAIL();
        } catch (const AuthenticationError& e) {
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(e.status(), static_cast<int>(code));
            EXPECT_EQ(e.what(), authenticationErrorText(code));
        }
        EXPECT_FALSE(context.evaluatedPolicy());
    }
    AuthenticationContext quiet(sensor);
    // Nothing is queued for this context, so the throw comes from the ban on interaction, which
    // holds for the owner policy too.
    quiet.setInteractionNotAllowed(true);
    EXPECT_THROW(quiet.evaluatePolicy(owner, "r"), AuthenticationError);
}

TEST(AuthenticationContext, AvailabilityFollowsTheSensor) {
    auto sensor = std::make_shared<TestAuthenticationBackend>();
    AuthenticationContext context(sensor);
    std::optional<AuthErrorCode> error;
    EXPECT_TRUE(context.canEvaluatePolicy(biometric, &error));
    EXPECT_EQ(context.biometryType(), BiometryType::touchID);
    // Changed after the context was made and had already answered once: the context must ask the
    // sensor again, not repeat its first answer.
    sensor->biometryUnavailable = AuthErrorCode::biometryNotEnrolled;
    EXPECT_FALSE(context.canEvaluatePolicy(biometric, &error));
    EXPECT_EQ(error, AuthErrorCode::biometryNotEnrolled);
    EXPECT_TRUE(context.canEvaluatePolicy(owner));
}

TEST(DesktopBackend, ReportsNoBiometryAndNoOwnerCheckWithoutPolkit) {
    // A bus on which no polkit authority runs, and a bus that does not exist.
    std::vector<std::optional<std::string>> buses{std::string("unix:path=/nonexistent/calvento-bus")};
    // Both variables must be set before the session bus is used, so an ordinary run tries just the
    // path that does not exist.
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS"); session && std::getenv("CALVENTO_PRIVATE_BUS")) {
        buses.push_back(std::string(session));
    }
    for (const auto& bus : buses) {
        DesktopAuthenticationBackend backend{PolkitDeviceOwnerCheck(bus)};
        auto biometry = backend.canEvaluate(biometric);
        EXPECT_EQ(biometry.error, AuthErrorCode::biometryNotAvailable);
        EXPECT_EQ(biometry.biometryType, BiometryType::none);
        EXPECT_EQ(backend.evaluate(biometric, "r", ""), AuthErrorCode::biometryNotAvailable);
        // An authority that cannot be reached is reported as passcodeNotSet, and evaluating gives
        // the same code as asking beforehand.
        EXPECT_EQ(backend.canEvaluate(owner).error, AuthErrorCode::passcodeNotSet) << *bus;
        EXPECT_EQ(backend.evaluate(owner, "View protected field", ""), AuthErrorCode::passcodeNotSet);
    }
}

}  // namespace
}  // namespace tessaly
