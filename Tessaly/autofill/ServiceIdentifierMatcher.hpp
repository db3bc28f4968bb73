#pragma once

// Which entries belong to the services a credential request names: pure functions over
// entries and service identifiers, shared by AutoFill and the browser bridge.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/KPEntryList.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

struct CredentialServiceIdentifier {
    enum class Type : std::int64_t { domain = 0, URL = 1, app = 2 };

    std::string identifier;
    Type type = Type::URL;

    bool operator==(const CredentialServiceIdentifier&) const = default;
};

namespace ServiceIdentifierMatcher {

// Trimmed, lower-cased, trailing dots and one leading "www." removed.
std::string normalizedHost(std::string_view text);
// The normalised host of a URL text, read as it stands or with "https://" in front.
std::optional<std::string> hostFromURLString(std::string_view text);
// Application identifiers (type app) name no host.
std::optional<std::string> hostForServiceIdentifier(const CredentialServiceIdentifier& identifier);
// The entry's URL fields that are not application identifiers, as stored.
std::vector<std::string> webURLs(const KPEntry& entry);
bool isAppIdentifier(std::string_view urlField);
bool isAppIdentifierTitled(const KPEntry& entry);

// The entries, in input order, that match at least one identifier. Loose mode also takes
// substrings of the URLs and of the title.
std::vector<const KPEntry*> matchingEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                            Date now = Date::now());
std::vector<KPEntry> matchingEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                     Date now = Date::now());
// The same over a tree's shared entries, sharing the matches instead of copying them.
std::vector<KPEntryConstPtr> matchingEntries(std::span<const KPEntryConstPtr> entries,
                                             std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                             Date now = Date::now());

// Entries on another host of the same registrable domain, in input order.
std::vector<const KPEntry*> sameSiteEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers,
                                            Date now = Date::now());
std::vector<KPEntry> sameSiteEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers,
                                     Date now = Date::now());
std::vector<KPEntryConstPtr> sameSiteEntries(std::span<const KPEntryConstPtr> entries,
                                             std::span<const CredentialServiceIdentifier> identifiers,
                                             Date now = Date::now());

// The public suffix of the host plus one label; none for a suffix itself or an address.
std::optional<std::string> registrableDomain(std::string_view host);

}  // namespace ServiceIdentifierMatcher

}  // namespace tessaly
