#include <gtest/gtest.h>

#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using UnlockOutcome = BiometricUnlockOutcome;

constexpr const char* fixture = "kdbx/CliPassword.kdbx";
constexpr const char* fixturePassword = "correct horse";

SymmetricKey keyFor(const char* password) { return KDBXCrypto::compositeKey(std::string_view(password), std::nullopt); }

std::string failureCode(const DatabaseViewModel& session) {
    if (session.state().kind != Kind::error || !session.state().failure) return "";
    return session.state().failure->errorCode;
}

// The stored-key road over the scripted sensor and the keychain on the private keyring that
// scripts/with-keyring.sh runs.
class BiometricUnlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
        setAuthenticationBackendForTesting(sensor);
        auto keyring = std::make_shared<LibsecretBackend>();
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(keyring, sensor));
    }
    void TearDown() override {
        // Test runs share the keyring: leave nothing behind.
        for (const auto& account : accounts) KeychainService::remove(account);
        KeychainStore::setSharedForTesting(nullptr);
        setAuthenticationBackendForTesting(nullptr);
    }

    // A new session over the one listed database, with no key stored for it yet.
    std::shared_ptr<DatabaseViewModel> listedSession(std::optional<std::string> legacyName = std::nullopt) {
        if (!listed) {
            listed = harness.addFixture(fixture);
            accounts.push_back(KeychainService::compositeKeyAccount(listed->id));
        }
        KeychainService::remove(KeychainService::compositeKeyAccount(listed->id));
        auto reference = *listed;
        if (legacyName) {
            reference.legacyKeychainFilename = legacyName;
            DatabaseListStore::update(reference);
            accounts.push_back(KeychainService::compositeKeyAccount(*legacyName));
        }
        return harness.make(reference);
    }

    void storeKey(const DatabaseViewModel& session, const char* password) {
        KeychainService::store(keyFor(password), KeychainService::compositeKeyAccount(session.databaseReference().id));
    }

    // Starts the biometric road; the outcome lands in the returned slot once told.
    std::shared_ptr<std::optional<UnlockOutcome>> startBiometricUnlock(DatabaseViewModel& session) {
        auto told = std::make_shared<std::optional<UnlockOutcome>>();
        session.unlockWithBiometrics([told](UnlockOutcome outcome) {
            EXPECT_FALSE(told->has_value()) << "told twice";
            *told = outcome;
        });
        return told;
    }

    std::optional<UnlockOutcome> unlockWithBiometrics(DatabaseViewModel& session) {
        auto told = startBiometricUnlock(session);
        harness.runAll();
        return *told;
    }

    SessionHarness harness;
    std::shared_ptr<TestAuthenticationBackend> sensor = std::make_shared<TestAuthenticationBackend>();
    std::vector<std::string> accounts;
    std::optional<DatabaseReference> listed;
};

TEST_F(BiometricUnlockTest, APasswordUnlockKeepsTheKeyAndTheBiometricRoadIgnoresTheLockout) {
    auto session = listedSession();
    EXPECT_FALSE(session->hasStoredBiometricKey());
    session->unlock(SecureString(fixturePassword), std::nullopt);
    harness.runAll();
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_TRUE(session->hasStoredBiometricKey()) << "stored after the unlock";
    EXPECT_TRUE(sensor->prompts().empty()) << "storing never prompts";
    session->lock(true);

    for (int i = 0; i < 3; ++i) {
        session->unlock(SecureString("wrong"), std::nullopt);
        harness.runAll();
    }
    ASSERT_EQ(failureCode(*session), "auth.locked_out");

    auto told = startBiometricUnlock(*session);
    EXPECT_EQ(session->state().kind, Kind::unlocking);
    harness.runAll();
    EXPECT_EQ(*told, UnlockOutcome::unlocked);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_TRUE(treeHasEntry(*session->rootGroup(), "Mail"));
    EXPECT_FALSE(session->sessionKeyFileData().has_value());
    EXPECT_EQ(session->failedAttempts(), 0);
    EXPECT_FALSE(session->lockoutUntil().has_value());
    auto prompts = sensor->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].policy, AuthPolicy::deviceOwnerAuthenticationWithBiometrics);
    EXPECT_EQ(prompts[0].reason, "Unlock your password database");
    EXPECT_EQ(prompts[0].fallbackTitle, "Use Password");
}

TEST_F(BiometricUnlockTest, PromptsEndingWithoutAKeyReturnToLockedUncounted) {
    struct Case {
        AuthErrorCode answer;
        UnlockOutcome outcome;
    };
    for (auto c : {Case{AuthErrorCode::userCancel, UnlockOutcome::cancelled},
                   Case{AuthErrorCode::systemCancel, UnlockOutcome::cancelled},
                   Case{AuthErrorCode::appCancel, UnlockOutcome::cancelled},
                   Case{AuthErrorCode::userFallback, UnlockOutcome::fallbackRequested},
                   Case{AuthErrorCode::notInteractive, UnlockOutcome::interactionNotAllowed}}) {
        auto session = listedSession();
        storeKey(*session, fixturePassword);
        session->unlock(SecureString("wrong"), std::nullopt);
        harness.runAll();
        ASSERT_EQ(session->failedAttempts(), 1);

        sensor->queueOutcome(c.answer);
        EXPECT_EQ(unlockWithBiometrics(*session), c.outcome) << static_cast<int>(c.answer);
        EXPECT_EQ(session->state().kind, Kind::locked) << static_cast<int>(c.answer);
        EXPECT_EQ(session->failedAttempts(), 1) << "not counted";
        EXPECT_FALSE(session->canRemoveMissingDocumentsFile());
        EXPECT_EQ(session->compositeKey(), nullptr);
    }
}

TEST_F(BiometricUnlockTest, RealFailuresAreShownWithBiometricDiagnostics) {
    struct Case {
        const char* name;
        std::function<void(DatabaseViewModel&)> arrange;
        const char* code;
        int failedAttempts;
    };
    const Case cases[] = {
        {"the sensor refuses the finger",
         [this](DatabaseViewModel& s) {
             storeKey(s, fixturePassword);
             sensor->queueOutcome(AuthErrorCode::authenticationFailed);
         },
         "biometric.authentication_failed", 0},
        {"the sensor is locked out",
         [this](DatabaseViewModel& s) {
             storeKey(s, fixturePassword);
             sensor->biometryUnavailable = AuthErrorCode::biometryLockout;
         },
         "biometric.unavailable", 0},
        {"no key is stored", [](DatabaseViewModel&) {}, "open.unexpected", 0},
        {"the enrolled fingers changed since the key was stored",
         [this](DatabaseViewModel& s) {
             storeKey(s, fixturePassword);
             sensor->changeEnrollment();
         },
         "open.unexpected", 0},
        {"the stored key is of an older password", [this](DatabaseViewModel& s) { storeKey(s, "older password"); },
         "auth.invalid_credentials", 1},
    };
    for (const auto& c : cases) {
        auto session = listedSession();
        c.arrange(*session);
        EXPECT_EQ(unlockWithBiometrics(*session), UnlockOutcome::failed) << c.name;
        ASSERT_EQ(failureCode(*session), c.code) << c.name;
        EXPECT_EQ(session->failedAttempts(), c.failedAttempts) << c.name;
        const auto& failure = *session->state().failure;
        ASSERT_TRUE(failure.diagnostics.has_value());
        EXPECT_EQ(failure.diagnostics->lines.at(0), "Unlock Method: biometrics") << c.name;
        EXPECT_EQ(failure.diagnostics->lines.at(1), "Password Supplied: no") << c.name;
        EXPECT_EQ(session->compositeKey(), nullptr) << c.name;
        sensor->biometryUnavailable.reset();
    }
}

TEST_F(BiometricUnlockTest, AMissingItemSaysSoInTheTechnicalDetails) {
    auto session = listedSession();
    unlockWithBiometrics(*session);
    ASSERT_EQ(failureCode(*session), "open.unexpected");
    EXPECT_EQ(session->state().failure->technicalDetails,
              "Keychain retrieve failed (status -25300) [KeychainService.KeychainError 1]");
}

TEST_F(BiometricUnlockTest, TheLegacyItemUnlocksAndMovesUnderTheIdentifier) {
    const std::string legacyName = "legacy-" + Uuid::random().string() + ".kdbx";
    auto session = listedSession(legacyName);
    KeychainService::store(keyFor(fixturePassword), KeychainService::compositeKeyAccount(legacyName));
    EXPECT_TRUE(session->hasStoredBiometricKey()) << "found under the legacy name";

    EXPECT_EQ(unlockWithBiometrics(*session), UnlockOutcome::unlocked);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_TRUE(KeychainService::exists(KeychainService::compositeKeyAccount(session->databaseReference().id)));
    EXPECT_FALSE(KeychainService::exists(KeychainService::compositeKeyAccount(legacyName)));
    EXPECT_FALSE(session->databaseReference().legacyKeychainFilename.has_value());
    for (const auto& listed : DatabaseListStore::load()) {
        if (listed.id == session->databaseReference().id) {
            EXPECT_FALSE(listed.legacyKeychainFilename.has_value());
        }
    }

    // The legacy item is only a fallback: the identifier's item wins when both exist.
    session->lock(true);
    KeychainService::store(keyFor("older password"), KeychainService::compositeKeyAccount(legacyName));
    EXPECT_EQ(unlockWithBiometrics(*session), UnlockOutcome::unlocked);
}

TEST_F(BiometricUnlockTest, AnAuthenticatedContextUnlocksWithoutASecondPrompt) {
    auto session = listedSession();
    storeKey(*session, fixturePassword);
    auto context = BiometricService::authenticateWithBiometrics("Unlock your password database");
    ASSERT_EQ(sensor->prompts().size(), 1u);

    std::optional<UnlockOutcome> told;
    session->unlockWithAuthenticatedContext(context, [&](UnlockOutcome outcome) { told = outcome; });
    harness.runAll();
    EXPECT_EQ(told, UnlockOutcome::unlocked);
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(sensor->prompts().size(), 1u);
}

// A lock at every point of the attempt: it ends cancelled, and no key or tree survives it.
TEST_F(BiometricUnlockTest, ALockDuringTheAttemptDropsIt) {
    bool reachedTheEnd = false;
    for (int steps = 0; !reachedTheEnd; ++steps) {
        ASSERT_LT(steps, 20);
        auto session = listedSession();
        storeKey(*session, fixturePassword);
        auto told = startBiometricUnlock(*session);
        for (int i = 0; i < steps; ++i) {
            harness.workers.runUntilIdle();
            harness.mainQueue.runUntilIdle();
        }
        if (told->has_value()) {
            EXPECT_EQ(**told, UnlockOutcome::unlocked);
            reachedTheEnd = true;
            continue;
        }
        session->lock(false);
        harness.runAll();
        EXPECT_EQ(*told, UnlockOutcome::cancelled) << "after " << steps << " steps";
        EXPECT_EQ(session->state().kind, Kind::locked);
        EXPECT_EQ(session->compositeKey(), nullptr);
        EXPECT_EQ(session->rootGroup(), nullptr);
        EXPECT_FALSE(session->openTimeSHA512().has_value());
    }
}

// The desktop has no biometric check: nothing is stored, nothing counts as stored, and the
// road fails quietly toward the password.
TEST(DesktopBiometricUnlock, IsUnavailable) {
    SessionHarness harness;
    setAuthenticationBackendForTesting(nullptr);
    auto secrets = std::make_shared<InMemorySecretBackend>();
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(secrets));

    auto reference = harness.addFixture(fixture);
    auto session = harness.make(reference);
    session->unlock(SecureString(fixturePassword), std::nullopt);
    harness.runAll();
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(secrets->itemCount(), 0u) << "no key stored without a biometric check";

    // Even an item left by another program does not offer the road.
    KeychainStore::shared()->add({std::string(KeychainService::service),
                                  KeychainService::compositeKeyAccount(reference.id),
                                  std::string(KeychainStore::defaultAccessGroup)},
                                 toBytes("not a key"), KeychainAccessControl::none);
    EXPECT_FALSE(session->hasStoredBiometricKey());

    session->lock(true);
    std::optional<UnlockOutcome> told;
    session->unlockWithBiometrics([&](UnlockOutcome outcome) { told = outcome; });
    harness.runAll();
    EXPECT_EQ(told, UnlockOutcome::failed);
    EXPECT_EQ(failureCode(*session), "biometric.unavailable");
    EXPECT_EQ(session->failedAttempts(), 0);
    KeychainStore::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace tessaly::testing
