#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/storage/CloudModels.hpp"

namespace tessaly {

// The connected cloud accounts, kept in the application's settings as one JSON value.
// An account is identified by its provider and id together. Nothing here throws: an
// absent or unreadable value reads as no accounts.
struct CloudAccountStore {
    static constexpr std::string_view key = "Tessaly.cloudAccounts";

    static std::vector<CloudAccount> load();
    // The provider's accounts by display name (user's locale, case ignored; stable).
    static std::vector<CloudAccount> accounts(std::string_view provider);
    static std::optional<CloudAccount> account(std::string_view provider, std::string_view id);
    static void save(const std::vector<CloudAccount>& accounts);
    // Replaces the account in its place, or appends it.
    static void upsert(const CloudAccount& account);
    static void remove(std::string_view provider, std::string_view id);
};

}  // namespace tessaly
