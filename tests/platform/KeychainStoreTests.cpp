#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/keychain/LibsecretStatus.hpp"

namespace tessaly {
namespace {

namespace S = KeychainStatus;
constexpr auto biometricAccess = AuthPolicy::deviceOwnerAuthenticationWithBiometrics;

KeychainItemKey itemKey(std::string account = "compositeKey:A") {
    return {"qx.lume.calvento", std::move(account), std::string(KeychainStore::defaultAccessGroup)};
}

struct Gate : ::testing::Test {
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<TestAuthenticationBackend> sensor = std::make_shared<TestAuthenticationBackend>();
    KeychainStore store{secrets, sensor};
    Bytes key = Bytes(32, 0x5A);

    std::unique_ptr<AuthenticationContext> evaluatedContext() {
        auto context = std::make_unique<AuthenticationContext>(sensor);
        context->evaluatePolicy(biometricAccess, "Unlock");
        return context;
    }
};

TEST_F(Gate, PlainItemsAddFindAndRemove) {
    EXPECT_EQ(store.add(itemKey(), key, KeychainAccessControl::none), S::success);
    EXPECT_EQ(store.add(itemKey(), key, KeychainAccessControl::none), S::duplicateItem);
    SecureBytes out;
    EXPECT_EQ(store.copyData(itemKey(), nullptr, out), S::success);
    EXPECT_EQ(Bytes(out.begin(), out.end()), key);
    EXPECT_TRUE(sensor->prompts().empty());
    EXPECT_EQ(store.remove(itemKey()), S::success);
    EXPECT_EQ(store.remove(itemKey()), S::itemNotFound);
    EXPECT_EQ(store.copyData(itemKey(), nullptr, out), S::itemNotFound);
    // Service, account and group each tell items apart.
    store.add(itemKey(), key, KeychainAccessControl::none);
    for (auto other : {KeychainItemKey{"other", "compositeKey:A", itemKey().accessGroup},
                       KeychainItemKey{"qx.lume.calvento", "compositeKey:B", itemKey().accessGroup},
                       KeychainItemKey{"qx.lume.calvento", "compositeKey:A", "other.group"}}) {
        EXPECT_EQ(store.copyAttributes(other, nullptr), S::itemNotFound);
    }
}

TEST_F(Gate, BiometryBoundItemUsesAnEvaluatedContextWithoutPromptingAgain) {
    ASSERT_EQ(store.add(itemKey(), key, KeychainAccessControl::biometryCurrentSet), S::success);
    auto context = evaluatedContext();
    SecureBytes out;
    EXPECT_EQ(store.copyData(itemKey(), context.get(), out), S::success);
    EXPECT_EQ(Bytes(out.begin(), out.end()), key);
    EXPECT_EQ(sensor->prompts().size(), 1u);
}

TEST_F(Gate, BiometryBoundItemWithAFreshContextRunsTheCheckItself) {
    store.add(itemKey(), key, KeychainAccessControl::biometryCurrentSet);
    SecureBytes out;
    struct Case {
        std::optional<AuthErrorCode> outcome;
        OSStatus expected;
    };
    for (auto c : {Case{std::nullopt, S::success}, Case{AuthErrorCode::userCancel, S::userCanceled},
                   Case{AuthErrorCode::userFallback, S::userCanceled},
                   Case{AuthErrorCode::authenticationFailed, S::authFailed}}) {
        sensor->queueOutcome(c.outcome);
        AuthenticationContext fresh(sensor);
        EXPECT_EQ(store.copyData(itemKey(), &fresh, out), c.expected);
    }
    sensor->biometryUnavailable = AuthErrorCode::biometryLockout;
    EXPECT_EQ(store.copyData(itemKey(), nullptr, out), S::authFailed);
}

TEST_F(Gate, ContextThatMayNotPromptSeesTheItemButCannotReadIt) {
    store.add(itemKey(), key, KeychainAccessControl::biometryCurrentSet);
    AuthenticationContext quiet(sensor);
    quiet.setInteractionNotAllowed(true);
    EXPECT_EQ(store.copyAttributes(itemKey(), &quiet), S::interactionNotAllowed);
    SecureBytes out;
    EXPECT_EQ(store.copyData(itemKey(), &quiet, out), S::interactionNotAllowed);
    EXPECT_TRUE(sensor->prompts().empty());
    EXPECT_EQ(store.copyAttributes(itemKey("compositeKey:none"), &quiet), S::itemNotFound);
}

TEST_F(Gate, ChangedEnrollmentMakesTheItemUnreadable) {
    store.add(itemKey(), key, KeychainAccessControl::biometryCurrentSet);
    sensor->changeEnrollment();
    auto context = evaluatedContext();
    SecureBytes out;
    EXPECT_EQ(store.copyData(itemKey(), context.get(), out), S::authFailed);
    EXPECT_TRUE(out.empty());
}

TEST_F(Gate, NoBiometryMeansNoBiometryBoundItem) {
    sensor->biometryType = BiometryType::none;
    EXPECT_EQ(store.add(itemKey(), key, KeychainAccessControl::biometryCurrentSet), S::authFailed);
    EXPECT_EQ(secrets->itemCount(), 0u);
}

TEST(LibsecretStatus, OneTableFromSecretServiceFailures) {
    struct Case {
        GQuark domain;
        int code;
        OSStatus expected;
    };
    const Case cases[] = {
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, S::interactionNotAllowed},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, S::itemNotFound},
        {SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, S::duplicateItem},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, S::userCanceled},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, S::notAvailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, S::authFailed},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, S::notAvailable},
        {G_IO_ERROR, G_IO_ERROR_NO_SPACE, S::internalComponent},
    };
    EXPECT_EQ(keychainStatusForError(nullptr), S::success);
    for (const auto& c : cases) {
        GError* error = g_error_new_literal(c.domain, c.code, "x");
        EXPECT_EQ(keychainStatusForError(error), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
        g_error_free(error);
    }
}

// The real desktop keyring; only on the private bus that scripts/with-keyring.sh sets up,
// never the user's own keyring.
struct Keyring : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    }
    LibsecretBackend backend;
    KeychainItemKey key{"qx.lume.calvento.test", "compositeKey:" + Uuid::random().string(),
                        std::string(KeychainStore::defaultAccessGroup)};
};

TEST_F(Keyring, StoresFindsAndRemovesBinarySecrets) {
    Bytes secret{0x00, 0xFF, 0x10, 0x00, 0x80};
    KeychainItemAttributes bound;
    bound.biometryBinding = "binding-1";
    ASSERT_EQ(backend.add(key, bound, secret), S::success);
    EXPECT_EQ(backend.add(key, {}, secret), S::duplicateItem);
    KeychainItem item;
    ASSERT_EQ(backend.find(key, true, item), S::success);
    EXPECT_EQ(Bytes(item.secret.begin(), item.secret.end()), secret);
    EXPECT_EQ(item.attributes.biometryBinding, "binding-1");
    ASSERT_EQ(backend.find(key, false, item), S::success);
    EXPECT_TRUE(item.secret.empty());
    auto otherGroup = key;
    otherGroup.accessGroup = "elsewhere";
    EXPECT_EQ(backend.find(otherGroup, true, item), S::itemNotFound);
    EXPECT_EQ(backend.remove(key), S::success);
    EXPECT_EQ(backend.remove(key), S::itemNotFound);
    EXPECT_EQ(backend.find(key, true, item), S::itemNotFound);
}

TEST_F(Keyring, BiometricGateWorksOverTheRealKeyring) {
    auto sensor = std::make_shared<TestAuthenticationBackend>();
    KeychainStore store(std::make_shared<LibsecretBackend>(), sensor);
    Bytes secret(32, 7);
    ASSERT_EQ(store.add(key, secret, KeychainAccessControl::biometryCurrentSet), S::success);
    AuthenticationContext context(sensor);
    context.evaluatePolicy(biometricAccess, "Unlock");
    SecureBytes out;
    EXPECT_EQ(store.copyData(key, &context, out), S::success);
    EXPECT_EQ(Bytes(out.begin(), out.end()), secret);
    sensor->changeEnrollment();
    AuthenticationContext later(sensor);
    EXPECT_EQ(store.copyData(key, &later, out), S::authFailed);
    store.remove(key);
}

}  // namespace
}  // namespace tessaly
