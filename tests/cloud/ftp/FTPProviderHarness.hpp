/*
 * Joins an FTPCloudProvider to a test server and answers its callbacks from fields that a test can
 * read or change. The constructor starts from the server and the limits, then builds the provider
 * from environment(); connect() signs in with the server's own user and password and returns the
 * account id. The callbacks hold a pointer to the harness, so it must stay in place and outlive
 * each provider made from its environment.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PyFTPServer.hpp"
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"

namespace tessaly {

// The provider over a real server, with the credential store and account list kept in
// memory so that each test sees only its own.
struct FTPHarness {
    explicit FTPHarness(std::vector<std::string> variants = {}, FTPClient::Limits limits = {})
        : server(std::move(variants)), limits(limits) {
        provider = std::make_shared<FTPCloudProvider>(environment());
    }

    // What the harness's provider is made with: another provider made with it is another
    // computer using the same server and account.
    FTPCloudProvider::Environment environment() {
        FTPCloudProvider::Environment environment;
        environment.client = FTPClient::standard();
        environment.client.timeout = 10;
        environment.client.limits = limits;
        // Reads the field at each call, so a test that changes now moves the clock of providers
        // that already exist.
        environment.now = [this] { return now; };
        // The token is fixed, which makes scratch names predictable; two providers made from this
        // environment get the same one.
        environment.makeScratchToken = [] { return std::string("0A1B2C3D"); };
        environment.loadCredential = [this](std::string_view id) -> std::optional<SecureBytes> {
            std::lock_guard lock(mutex);
            auto it = keychain.find(std::string(id));
            if (it == keychain.end()) return std::nullopt;
            return it->second;
        };
        environment.saveCredential = [this](ByteView bytes, std::string_view id) {
            std::lock_guard lock(mutex);
            // A refused save leaves an older credential under the same id untouched.
            if (refuseStore) return false;
            keychain[std::string(id)] = SecureBytes(bytes.begin(), bytes.end());
            return true;
        };
        environment.upsertAccount = [this](const CloudAccount& account) {
            std::lock_guard lock(mutex);
            // Removing the old record first keeps at most one account per id; an updated account
            // moves to the end.
            std::erase_if(accounts, [&](const CloudAccount& a) { return a.id == account.id; });
            accounts.push_back(account);
        };
        environment.signOut = [this](std::string_view id) {
            std::lock_guard lock(mutex);
            keychain.erase(std::string(id));
            std::erase_if(accounts, [&](const CloudAccount& a) { return a.id == id; });
            return true;
        };
        return environment;
    }

    FTPConnectionConfiguration configuration(const std::string& path = "/") const {
        return {server.url(path), server.user(), SecureString(server.password().begin(), server.password().end()), true};
    }
    std::string connect(const std::string& path = "/") { return provider->connect(configuration(path)).id; }

    testing::PyFTPServer server;
    FTPClient::Limits limits;
    Date now = Date::fromUnixSeconds(1893456000);  // 2030-01-01 00:00:00 UTC
    // The callbacks take this lock around keychain, accounts and refuseStore; a test that touches
    // them while a provider is working needs it too.
    std::mutex mutex;
    std::map<std::string, SecureBytes> keychain;
    std::vector<CloudAccount> accounts;
    bool refuseStore = false;
    // Declared last, so the harness lets go of it before the fields its callbacks use are
    // destroyed.
    std::shared_ptr<FTPCloudProvider> provider;
};

}  // namespace tessaly
