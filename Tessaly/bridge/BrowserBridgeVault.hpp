#pragma once

// How the bridge reads the open database: the session implements this on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/SecureString.hpp"

namespace tessaly {

class BrowserBridgeVault {
public:
    virtual ~BrowserBridgeVault() = default;
    virtual bool isUnlocked() const = 0;
    virtual std::string databaseName() const = 0;
    // The entries the bridge may see, in tree order. The pointers stay valid until the
    // session changes its tree, which cannot happen within one request.
    virtual std::vector<const KPEntry*> entries() const = 0;
    virtual SecureString resolveReferences(std::string_view text) const = 0;
    virtual SecureString resolvedPassword(const KPEntry& entry) const = 0;
    // The request counts as user activity for the automatic lock.
    virtual void noteActivity() = 0;
};

// The entries of a tree that the bridge may offer: searchable ones (no recycle bin, no
// group with searching off), neither expired nor without both password and passkey.
std::vector<const KPEntry*> bridgeEntries(const KPGroup& root, Date now);

// The notification on which the application starts or stops the bridge, after the
// setting below was written.
inline constexpr std::string_view browserExtensionSettingDidChange = "Tessaly.browserExtensionSettingDidChange";
inline constexpr std::string_view browserExtensionEnabledSetting = "Tessaly.browserExtensionEnabled";

}  // namespace tessaly
