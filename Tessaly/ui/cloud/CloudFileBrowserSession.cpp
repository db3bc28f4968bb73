/*
 * Keeps the accounts of one provider and the selection among them, and turns a sign-in that throws
 * into a result value. The selection is held as an id and looked up in the current list on each
 * query, so the list has to be reloaded before a newly connected id can be found. Changes go out
 * through the registrar, and the provider is resolved anew for each sign-in.
 */
#include "Tessaly/ui/cloud/CloudFileBrowserSession.hpp"

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"

namespace tessaly {

std::string cloudErrorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

bool isTaskCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& failure) {
        return failure.code() == URLErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<CloudProvider> CloudFileBrowserSession::defaultProviderResolver(std::string_view providerID) {
    return CloudProviderRegistry::provider(providerID);
}

std::vector<CloudAccount> CloudFileBrowserSession::storedAccounts(std::string_view providerID) {
    return CloudAccountStore::accounts(providerID);
}

CloudFileBrowserSession::CloudFileBrowserSession(std::string providerID, ProviderResolver resolver,
                                                 AccountSource accounts)
    : providerID_(std::move(providerID)), resolver_(std::move(resolver)), accountSource_(std::move(accounts)) {}

// An id that is no longer in the list gives none, the same as having no selection.
std::optional<CloudAccount> CloudFileBrowserSession::selectedAccount() const {
    if (!selectedAccountID_) return std::nullopt;
    for (const auto& account : accounts_)
        if (account.id == *selectedAccountID_) return account;
    return std::nullopt;
}

void CloudFileBrowserSession::setSelectedAccountID(std::optional<std::string> id) {
    setIfChanged(selectedAccountID_, std::move(id), registrar, "selectedAccountID");
}

// The new list is announced before the selection is corrected, so an observer of "accounts" can
// briefly find no selected account. If C was selected and the list is now A and B, the selection
// becomes A.
void CloudFileBrowserSession::reloadAccounts() {
    setIfChanged(accounts_, accountSource_(providerID_), registrar, "accounts");
    if (selectedAccountID_) {
        for (const auto& account : accounts_)
            if (account.id == *selectedAccountID_) return;
    }
    setSelectedAccountID(accounts_.empty() ? std::nullopt : std::optional<std::string>(accounts_.front().id));
}

CloudFileBrowserAuthenticationResult CloudFileBrowserSession::authenticate() {
    auto provider = resolver_(providerID_);
    if (!provider) {
        return {CloudFileBrowserAuthenticationResult::Kind::failed, std::nullopt,
                std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::invalidConfiguration))};
    }
    setIfChanged(isAuthenticating_, true, registrar, "isAuthenticating");
    CloudFileBrowserAuthenticationResult result;
    try {
        CloudAccount account = provider->authenticate();
        // Reloading comes first so that the new account is in the list when its id is selected and
        // observers look it up.
        reloadAccounts();
        setSelectedAccountID(account.id);
        result = {CloudFileBrowserAuthenticationResult::Kind::authenticated, std::move(account), nullptr};
    } catch (const CloudProviderError& error) {
        reloadAccounts();
        // Cancelling is reported without an error, apart from failures, so the caller can leave
        // the browser open instead of closing it with a message.
        if (error.code() == CloudProviderErrorCode::authenticationCancelled) {
            result = {CloudFileBrowserAuthenticationResult::Kind::cancelled, std::nullopt, nullptr};
        } else {
            result = {CloudFileBrowserAuthenticationResult::Kind::failed, std::nullopt, std::current_exception()};
        }
    } catch (...) {
        reloadAccounts();
        result = {CloudFileBrowserAuthenticationResult::Kind::failed, std::nullopt, std::current_exception()};
    }
    setIfChanged(isAuthenticating_, false, registrar, "isAuthenticating");
    return result;
}

}  // namespace tessaly
