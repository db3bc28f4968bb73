/*
 * Runs KeychainService and BiometricService against a scripted sensor and an in-memory secret
 * store, both installed as process-wide shared objects. The usual path stores a key under an
 * account name, authenticates to obtain a context, then reads the key back with that context so
 * that no second prompt appears. The sensor records its prompts, which lets the tests count them
 * and check their wording. The fixture installs the doubles before each test and clears them after
 * it. The last two tests do without the fixture and put back what they replace themselves.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/BiometricService.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"

namespace tessaly {
namespace {

using KeychainService::KeychainError;
using KeychainService::KeychainErrorCode;

// All 32 bytes have the same value, so the bytes read back show which of several stored keys was
// returned.
SymmetricKey keyOf(std::uint8_t fill) { return SymmetricKey(Bytes(32, fill)); }
Bytes bytesOf(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// Only a KeychainError is caught; another exception leaves the helper and fails the test. The
// value returned at the end is reached only after a failure has been recorded.
template <class Body>
KeychainError keychainErrorFrom(Body&& body) {
    try {
        body();
    } catch (const KeychainError& e) {
        return e;
    }
    ADD_FAILURE() << "no KeychainError";
    return KeychainError::accessControlFailed();
}

// The counterpart for errors of the authentication itself. A KeychainError passes through it
// uncaught.
template <class Body>
AuthErrorCode authErrorFrom(Body&& body) {
    try {
        body();
    } catch (const AuthenticationError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no AuthenticationError";
    return AuthErrorCode::invalidContext;
}

class Keychain : public ::testing::Test {
protected:
    // The same sensor goes to the authentication side and to the store. A context evaluated by one
    // must count with the other, and prompts() then covers both.
    void SetUp() override {
        setAuthenticationBackendForTesting(sensor);
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(secrets, sensor));
    }
    // The shared objects outlive the fixture, so leaving them set would carry the doubles into
    // later tests, among them the desktop test that expects none.
    void TearDown() override {
        setAuthenticationBackendForTesting(nullptr);
        KeychainStore::setSharedForTesting(nullptr);
    }

    std::shared_ptr<TestAuthenticationBackend> sensor = std::make_shared<TestAuthenticationBackend>();
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    // The UUID is given in small letters on purpose: the account name must contain it in capitals,
    // whatever the case of the input.
    std::string account = KeychainService::compositeKeyAccount(*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
};

TEST_F(Keychain, StoringTwiceKeepsOneItemWithTheSecondKey) {
    EXPECT_EQ(account, "compositeKey:E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    KeychainService::store(keyOf(1), account);
    KeychainService::store(keyOf(2), account);
    // The second store replaces the first item instead of adding another beside it.
    EXPECT_EQ(secrets->itemCount(), 1u);
    // Authentication comes first because the read needs a context that has already been evaluated.
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock your password database");
    EXPECT_EQ(bytesOf(KeychainService::retrieveCompositeKey(account, *unlock.context)), Bytes(32, 2));
    // The read used the unlock's evaluation: one prompt in all.
    EXPECT_EQ(sensor->prompts().size(), 1u);
}

TEST_F(Keychain, MissingItemFailsWithItemNotFound) {
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock");
    auto error = keychainErrorFrom([&] { KeychainService::retrieveCompositeKey(account, *unlock.context); });
    EXPECT_EQ(error.code(), KeychainErrorCode::retrieveFailed);
    // -25300 is the keychain's status for an item that was not found. It has to arrive unchanged,
    // since a caller can use it to tell a missing key from a failed check.
    EXPECT_EQ(error.status(), -25300);
    EXPECT_STREQ(error.what(), "Keychain retrieve failed (status -25300)");
}

TEST_F(Keychain, ExistsNeverPromptsAndDeleteIsQuiet) {
    EXPECT_FALSE(KeychainService::exists(account));
    KeychainService::store(keyOf(1), account);
    EXPECT_TRUE(KeychainService::exists(account));
    // Neither storing nor asking for existence may bother the user; a prompt is due only when a
    // key is read.
    EXPECT_TRUE(sensor->prompts().empty());
    KeychainService::remove(account);
    EXPECT_FALSE(KeychainService::exists(account));
    EXPECT_NO_THROW(KeychainService::remove(account));
    // A keyring that cannot be reached answers "absent" rather than failing.
    KeychainService::store(keyOf(1), account);
    // The item has just been stored and is still there, yet the answer is false. A false result
    // therefore does not prove that nothing is stored.
    secrets->failNext(KeychainStatus::notAvailable);
    EXPECT_FALSE(KeychainService::exists(account));
}

TEST_F(Keychain, FailedStoreThrowsWithStatusAndLeavesNoItem) {
    KeychainService::store(keyOf(1), account);
    // The delete goes through; the add is refused.
    struct FailingAdd : SecretBackend {
        // Lookups and removals are passed on to the fixture's own backend, so the key stored above
        // can be found and deleted while additions fail.
        std::shared_ptr<InMemorySecretBackend> inner;
        OSStatus add(const KeychainItemKey&, const KeychainItemAttributes&, ByteView) override {
            return KeychainStatus::notAvailable;
        }
        // Refused as well, so the store must fail whether it adds a new item or overwrites the old
        // one.
        OSStatus replace(const KeychainItemKey&, ByteView) override { return KeychainStatus::notAvailable; }
        OSStatus find(const KeychainItemKey& k, bool s, KeychainItem& o) override { return inner->find(k, s, o); }
        OSStatus remove(const KeychainItemKey& k) override { return inner->remove(k); }
        OSStatus findWithoutPrompt(const KeychainItemKey& k, KeychainItem& o) override {
            return inner->findWithoutPrompt(k, o);
        }
        OSStatus list(const std::string& s, const std::string& g, std::vector<KeychainListedItem>& o) override {
            return inner->list(s, g, o);
        }
        OSStatus updateGeneric(const KeychainItemKey& k, std::string_view g) override {
            return inner->updateGeneric(k, g);
        }
    };
    auto failing = std::make_shared<FailingAdd>();
    failing->inner = secrets;
    // This takes the place of the store installed by SetUp, with the same sensor; TearDown clears
    // it like the other.
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(failing, sensor));
    auto error = keychainErrorFrom([&] { KeychainService::store(keyOf(2), account); });
    EXPECT_EQ(error.code(), KeychainErrorCode::storeFailed);
    EXPECT_STREQ(error.what(), "Keychain store failed (status -25291)");
    // The old key is gone too. After a failed store there is no item at all, rather than an
    // outdated key that still looks valid.
    EXPECT_EQ(secrets->itemCount(), 0u);
}

TEST_F(Keychain, NoBiometricBindingMeansNoStoredKey) {
    KeychainService::store(keyOf(1), account);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto setUp : {+[](TestAuthenticationBackend& s) { s.biometryType = BiometryType::none; },
                       +[](TestAuthenticationBackend& s) { s.biometryUnavailable = AuthErrorCode::biometryNotEnrolled; }}) {
        setUp(*sensor);
        auto error = keychainErrorFrom([&] { KeychainService::store(keyOf(2), account); });
        EXPECT_EQ(error.code(), KeychainErrorCode::accessControlFailed);
        EXPECT_STREQ(error.what(), "Failed to create biometric access control");
        // The key stored earlier is removed even though the new one could not be bound to a
        // biometric check.
        EXPECT_EQ(secrets->itemCount(), 0u);
    }
}

TEST_F(Keychain, ChangedEnrollmentMakesTheStoredKeyUnreadable) {
    KeychainService::store(keyOf(1), account);
    // The enrollment changes after the key was stored. The unlock that follows still succeeds, but
    // the item is bound to the earlier enrollment, so reading it fails.
    sensor->changeEnrollment();
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock");
    auto error = keychainErrorFrom([&] { KeychainService::retrieveCompositeKey(account, *unlock.context); });
    EXPECT_EQ(error.code(), KeychainErrorCode::retrieveFailed);
    EXPECT_EQ(error.status(), KeychainStatus::authFailed);
    // The unreadable item stays in the store. That exists returns true says nothing about whether
    // the key can still be read.
    EXPECT_TRUE(KeychainService::exists(account));
}

TEST_F(Keychain, BiometricUnlockFallsBackToTheLegacyAccount) {
    // The explicit string_view selects the overload for file names, which uses the name as it
    // stands instead of a UUID.
    auto legacy = KeychainService::compositeKeyAccount(std::string_view("Passwords.kdbx"));
    EXPECT_EQ(legacy, "compositeKey:Passwords.kdbx");
    KeychainService::store(keyOf(9), legacy);
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock your password database");
    auto error = keychainErrorFrom([&] { KeychainService::retrieveCompositeKey(account, *unlock.context); });
    ASSERT_EQ(error.status(), -25300);
    // The failed lookup under the new account does not use up the context. The same one then opens
    // the legacy item, which is why a single prompt is counted below.
    EXPECT_EQ(bytesOf(KeychainService::retrieveCompositeKey(legacy, *unlock.context)), Bytes(32, 9));
    EXPECT_EQ(sensor->prompts().size(), 1u);
}

TEST_F(Keychain, ReadWithAnUnevaluatedContextPromptsWithAReasonAndReportsCancel) {
    KeychainService::store(keyOf(1), account);
    // The queued outcome answers the next prompt only, so the second read below succeeds without
    // further setup.
    sensor->queueOutcome(AuthErrorCode::userCancel);
    AuthenticationContext fresh;
    auto error = keychainErrorFrom([&] { KeychainService::retrieveCompositeKey(account, fresh); });
    // -128 is the system status for an action the user cancelled; the store reports it in place of
    // the authentication error.
    EXPECT_EQ(error.status(), -128);

    AuthenticationContext explained;
    explained.setLocalizedReason("Fill in your password");
    EXPECT_EQ(bytesOf(KeychainService::retrieveCompositeKey(account, explained)), Bytes(32, 1));

    // The prompt was never blank: the context's own reason, else the unlock text.
    const auto prompts = sensor->prompts();
    // Both reads prompted, the cancelled one included, and the entries stand in the order in which
    // they were asked.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].policy, AuthPolicy::deviceOwnerAuthenticationWithBiometrics);
    EXPECT_EQ(prompts[0].reason, "Unlock your password database");
    EXPECT_EQ(prompts[1].reason, "Fill in your password");
}

TEST_F(Keychain, BiometryKindFollowsTheSensor) {
    struct Case {
        BiometryType type;
        std::optional<AuthErrorCode> unavailable;
        BiometryKind expected;
    };
    // The kind is reported only when the sensor can be used: enrollment missing or a lockout turns
    // touchID into none. opticID is reported as none even when it is available.
    const Case cases[] = {
        {BiometryType::touchID, std::nullopt, BiometryKind::touchID},
        {BiometryType::faceID, std::nullopt, BiometryKind::faceID},
        {BiometryType::opticID, std::nullopt, BiometryKind::none},
        {BiometryType::none, std::nullopt, BiometryKind::none},
        {BiometryType::touchID, AuthErrorCode::biometryNotEnrolled, BiometryKind::none},
        {BiometryType::touchID, AuthErrorCode::biometryLockout, BiometryKind::none},
    };
    for (const auto& c : cases) {
        // Each case sets both fields, so nothing remains from the case before.
        sensor->biometryType = c.type;
        sensor->biometryUnavailable = c.unavailable;
        EXPECT_EQ(BiometricService::biometryKind(), c.expected) << int(c.type);
    }
}

TEST_F(Keychain, AuthenticationFailuresReachTheCallerUnchanged) {
    for (auto code : {AuthErrorCode::userCancel, AuthErrorCode::userFallback, AuthErrorCode::authenticationFailed,
                      AuthErrorCode::biometryLockout}) {
        sensor->queueOutcome(code);
        EXPECT_EQ(authErrorFrom([] { BiometricService::authenticateWithBiometrics("Unlock"); }), code);
    }
    // From here the check fails because biometry is unavailable, with no queued outcome involved.
    // The caller sees the same error code either way.
    sensor->biometryUnavailable = AuthErrorCode::biometryLockout;
    EXPECT_EQ(authErrorFrom([] { BiometricService::authenticateWithBiometrics("Unlock"); }),
              AuthErrorCode::biometryLockout);

    sensor->queueOutcome(AuthErrorCode::userCancel);
    EXPECT_EQ(authErrorFrom([] { BiometricService::authenticateDeviceOwner("View protected field"); }),
              AuthErrorCode::userCancel);
    // Biometry is still locked out at this point, yet the device owner check goes through, since
    // it does not depend on the sensor being usable.
    auto owner = BiometricService::authenticateDeviceOwner("View protected field");
    EXPECT_EQ(owner.context->evaluatedPolicy(), AuthPolicy::deviceOwnerAuthentication);
    auto prompts = sensor->prompts();
    // The biometric prompt offers a fallback button with this title, while the device owner
    // prompt, checked last, leaves the title empty.
    EXPECT_EQ(prompts.front().fallbackTitle, "Use Password");
    EXPECT_EQ(prompts.back().reason, "View protected field");
    EXPECT_EQ(prompts.back().fallbackTitle, "");

    EXPECT_TRUE(BiometricService::canAuthenticateDeviceOwner());
    sensor->deviceOwnerUnavailable = AuthErrorCode::passcodeNotSet;
    EXPECT_FALSE(BiometricService::canAuthenticateDeviceOwner());
}

TEST(KeychainOnTheDesktop, NoBiometrySoNoKeyIsStored) {
    // The desktop backend, no test doubles: no biometric check, so nothing is bound or stored.
    EXPECT_EQ(BiometricService::biometryKind(), BiometryKind::none);
    // The store is built without a sensor of its own, so it relies on the platform's
    // authentication. Holding on to the backend makes it possible to see that nothing reached it.
    auto memory = std::make_shared<InMemorySecretBackend>();
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(memory));
    auto error = keychainErrorFrom([] { KeychainService::store(keyOf(1), "compositeKey:X"); });
    EXPECT_EQ(error.code(), KeychainErrorCode::accessControlFailed);
    EXPECT_EQ(memory->itemCount(), 0u);
    EXPECT_EQ(authErrorFrom([] { BiometricService::authenticateWithBiometrics("Unlock"); }),
              AuthErrorCode::biometryNotAvailable);
    KeychainStore::setSharedForTesting(nullptr);
}

TEST(KeychainOnTheDesktop, WholeRoadOverTheRealKeyring) {
    // Without the variable the test is skipped, so an ordinary run does not write into the user's
    // own keyring.
    if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    auto sensor = std::make_shared<TestAuthenticationBackend>();
    // Only the sensor is replaced here; the shared store is left alone, so the items go through
    // the real keyring.
    setAuthenticationBackendForTesting(sensor);
    // A random UUID keeps the item apart from any that an earlier run may have left behind.
    auto account = KeychainService::compositeKeyAccount(Uuid::random());
    KeychainService::store(keyOf(3), account);
    KeychainService::store(keyOf(4), account);
    EXPECT_TRUE(KeychainService::exists(account));
    auto unlock = BiometricService::authenticateWithBiometrics("Unlock your password database");
    EXPECT_EQ(bytesOf(KeychainService::retrieveCompositeKey(account, *unlock.context)), Bytes(32, 4));
    // This is part of the test and also its cleanup, because the keyring outlives the process.
    KeychainService::remove(account);
    EXPECT_FALSE(KeychainService::exists(account));
    auto error = keychainErrorFrom([&] { KeychainService::retrieveCompositeKey(account, *unlock.context); });
    EXPECT_EQ(error.status(), -25300);
    setAuthenticationBackendForTesting(nullptr);
}

}  // namespace
}  // namespace tessaly
