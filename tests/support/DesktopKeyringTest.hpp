#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace testsupport {

// The shared keychain on the desktop keyring (the private one scripts/with-keyring.sh runs),
// and settings in memory, so that the standard stores of the cloud providers run for real.
class DesktopKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("CALVENTO_PRIVATE_BUS")) GTEST_SKIP() << "needs scripts/with-keyring.sh";
        tessaly::UserDefaults::setStandardForTesting(defaults);
        tessaly::KeychainStore::setSharedForTesting(
            std::make_shared<tessaly::KeychainStore>(std::make_shared<tessaly::LibsecretBackend>()));
    }
    void TearDown() override {
        tessaly::KeychainStore::setSharedForTesting(nullptr);
        tessaly::UserDefaults::setStandardForTesting(nullptr);
    }

    std::shared_ptr<tessaly::InMemorySettingsStore> defaults = std::make_shared<tessaly::InMemorySettingsStore>();
};

}  // namespace testsupport
