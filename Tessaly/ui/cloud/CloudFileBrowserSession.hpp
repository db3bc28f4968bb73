#pragma once

// The account half of a cloud browser: which provider it is for, that provider's stored
// accounts, the selected one, and the interactive sign-in. One per presented browser;
// nothing is kept between presentations. Main thread.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

struct CloudFileBrowserAuthenticationResult {
    enum class Kind { authenticated, failed, cancelled };
    Kind kind = Kind::cancelled;
    std::optional<CloudAccount> account;  // authenticated
    std::exception_ptr error;             // failed
};

// The user text of a failure: a CloudProviderError's own text, any other error's what().
std::string cloudErrorText(const std::exception_ptr& error);
// Whether the failure is the cancellation of a task (URLError cancelled).
bool isTaskCancellation(const std::exception_ptr& error);

class CloudFileBrowserSession {
public:
    using ProviderResolver = std::function<std::shared_ptr<CloudProvider>(std::string_view providerID)>;
    using AccountSource = std::function<std::vector<CloudAccount>(std::string_view providerID)>;

    // webdav and ftp: the process-wide providers; any other id: none.
    static std::shared_ptr<CloudProvider> defaultProviderResolver(std::string_view providerID);

    explicit CloudFileBrowserSession(std::string providerID, ProviderResolver resolver = defaultProviderResolver,
                                     AccountSource accounts = storedAccounts);
    // The provider's stored accounts, by display name.
    static std::vector<CloudAccount> storedAccounts(std::string_view providerID);

    // Properties: "accounts", "selectedAccountID", "isAuthenticating".
    ObservationRegistrar registrar;

    const std::string& providerID() const { return providerID_; }
    std::shared_ptr<CloudProvider> provider() const { return resolver_(providerID_); }
    const std::vector<CloudAccount>& accounts() const { return accounts_; }
    const std::optional<std::string>& selectedAccountID() const { return selectedAccountID_; }
    bool isAuthenticating() const { return isAuthenticating_; }

    std::optional<CloudAccount> selectedAccount() const;
    void setSelectedAccountID(std::optional<std::string> id);
    // Keeps the selection while it is still listed, else the first account, else none.
    void reloadAccounts();
    // The provider's interactive sign-in. Never throws.
    CloudFileBrowserAuthenticationResult authenticate();

private:
    std::string providerID_;
    ProviderResolver resolver_;
    AccountSource accountSource_;
    std::vector<CloudAccount> accounts_;
    std::optional<std::string> selectedAccountID_;
    bool isAuthenticating_ = false;
};

}  // namespace tessaly
