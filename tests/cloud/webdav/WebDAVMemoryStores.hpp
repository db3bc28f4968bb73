/*
 * Stands in for the provider's persistent storage in tests: stores() hands out functions that read
 * and write this object's public fields, so a test can inspect or preset them directly.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"

namespace tessaly {

// Credentials and accounts in memory, as the cloud keychain and account list keep them.
struct MemoryStores {
    std::map<std::string, SecureBytes, std::less<>> credentials;
    std::vector<CloudAccount> accounts;
    bool saveWorks = true;
    Date now = Date{800000000};

    // The functions capture this, so the object must outlive each provider built from them and
    // stay where it is.
    WebDAVCloudProvider::Stores stores() {
        return {
            [this](std::string_view id) -> std::optional<SecureBytes> {
                auto it = credentials.find(id);
                if (it == credentials.end()) return std::nullopt;
                return it->second;
            },
            [this](ByteView data, std::string_view id) {
                // A refused save leaves the map as it was.
                if (!saveWorks) return false;
                credentials[std::string(id)] = SecureBytes(data.begin(), data.end());
                return true;
            },
            [this](const CloudAccount& account) {
                // Removing the same id first keeps one entry per account when it is connected
                // again.
                std::erase_if(accounts, [&](const CloudAccount& a) { return a.id == account.id; });
                accounts.push_back(account);
            },
            [this](std::string_view id) {
                credentials.erase(std::string(id));
                std::erase_if(accounts, [&](const CloudAccount& a) { return a.id == id; });
                return true;
            },
            [this] { return now; },
        };
    }
};

}  // namespace tessaly
