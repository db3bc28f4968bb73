/*
 * Keeps the cloud accounts as one JSON array under a single settings key. The list is not cached:
 * lookups decode the stored array again, while upsert and remove decode it, change that copy and
 * pass it to save, which replaces the whole value.
 */
#include "Tessaly/sync/CloudAccountStore.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly {

namespace {

// Identity is the pair: the same id under two providers means two accounts, and the display name
// plays no part.
bool sameAccount(const CloudAccount& a, std::string_view provider, std::string_view id) {
    return a.provider == provider && a.id == id;
}

}  // namespace

std::vector<CloudAccount> CloudAccountStore::load() {
    const auto data = UserDefaults::standard()->data(key);
    if (!data) return {};
    try {
        const auto j = nlohmann::json::parse(data->begin(), data->end());
        // Iterating a JSON object would visit its member values as if they were accounts, so
        // anything but an array counts as an empty list.
        if (!j.is_array()) return {};
        std::vector<CloudAccount> accounts;
        accounts.reserve(j.size());
        for (const auto& element : j) accounts.push_back(cloudAccountFromJSON(element));
        return accounts;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<CloudAccount> CloudAccountStore::accounts(std::string_view provider) {
    auto all = load();
    std::vector<CloudAccount> matching;
    std::copy_if(all.begin(), all.end(), std::back_inserter(matching),
                 [&](const CloudAccount& a) { return a.provider == provider; });
    // Stable, so accounts whose names compare equal stay in stored order.
    std::stable_sort(matching.begin(), matching.end(), [](const CloudAccount& a, const CloudAccount& b) {
        return unicode::localizedCaseInsensitiveCompare(a.displayName, b.displayName) < 0;
    });
    return matching;
}

std::optional<CloudAccount> CloudAccountStore::account(std::string_view provider, std::string_view id) {
    // The loop keeps the temporary list alive, and nobody else holds it, so the match can be moved
    // out.
    for (auto& a : load())
        if (sameAccount(a, provider, id)) return std::move(a);
    return std::nullopt;
}

void CloudAccountStore::save(const std::vector<CloudAccount>& accounts) {
    std::string text;
    try {
        auto array = nlohmann::ordered_json::array();
        for (const auto& a : accounts) array.push_back(toJSON(a));
        text = array.dump();
    } catch (const std::exception&) {
        return;  // text that is not UTF-8 cannot be encoded; the stored value stays
    }
    UserDefaults::standard()->set(key, SettingsValue(toBytes(text)));
}

void CloudAccountStore::upsert(const CloudAccount& account) {
    auto accounts = load();
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const CloudAccount& a) { return sameAccount(a, account.provider, account.id); });
    // Overwriting in place keeps the account's position, which decides ties in the sorted listing.
    if (it != accounts.end())
        *it = account;
    else
        accounts.push_back(account);
    save(accounts);
}

void CloudAccountStore::remove(std::string_view provider, std::string_view id) {
    auto accounts = load();
    // With no match the list is still written back, its accounts unchanged.
    std::erase_if(accounts, [&](const CloudAccount& a) { return sameAccount(a, provider, id); });
    save(accounts);
}

}  // namespace tessaly
