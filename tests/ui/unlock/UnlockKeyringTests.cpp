#include <gtest/gtest.h>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/ui/unlock/UnlockScreenModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/DesktopKeyringTest.hpp"

namespace tessaly {
namespace {

// On the desktop no stored key is bound to a biometric check: even with an item for the
// database in the real keyring, the unlock screen offers no biometric unlock and Return with
// nothing typed starts nothing.
class UnlockKeyringTest : public testsupport::DesktopKeyringTest {
protected:
    testing::SessionHarness harness;
};

TEST_F(UnlockKeyringTest, AnItemInTheKeyringOffersNoBiometricUnlockWithoutBiometry) {
    auto reference = harness.addFixture("kdbx/CliPassword.kdbx");
    auto account = KeychainService::compositeKeyAccount(reference.id);
    KeychainItemKey key{std::string(KeychainService::service), account,
                        std::string(KeychainStore::defaultAccessGroup)};
    Bytes secret(32, 0x5A);
    ASSERT_EQ(KeychainStore::shared()->add(key, secret, KeychainAccessControl::none), KeychainStatus::success);
    EXPECT_TRUE(KeychainService::exists(account));

    auto session = harness.make(reference);
    auto environment = UnlockScreenModel::Environment::standard(harness.mainQueue, harness.workers, harness.scheduler);
    auto model = UnlockScreenModel::make(session, true, [] {}, environment);
    model->appear();
    harness.runAll();
    EXPECT_FALSE(model->hasStoredBiometricKey());
    EXPECT_EQ(model->header().biometricBadge, std::nullopt);
    EXPECT_EQ(model->biometricButtonTitle(), std::nullopt);
    model->submitPassword();
    harness.runAll();
    EXPECT_EQ(session->state().kind, DatabaseViewModel::State::Kind::locked);
    KeychainService::remove(account);
    EXPECT_FALSE(KeychainService::exists(account));
}

}  // namespace
}  // namespace tessaly
