#pragma once

// What one row of the list shows, decided from the record and its status; the delegate
// only paints it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/ui/databaselist/DatabaseRowStatus.hpp"

namespace tessaly {

struct DatabaseRowPresentation {
    enum class Icon { warning, local, cloud };
    enum class Tone { secondary, warning };

    struct Badge {
        std::string text;
        std::string identifier;
        Tone tone = Tone::warning;
        bool operator==(const Badge&) const = default;
    };
    struct StatusItem {
        std::string text;
        Tone tone = Tone::secondary;
        bool isKeyFile = false;
        std::string identifier;
        bool operator==(const StatusItem&) const = default;
    };

    Icon icon = Icon::local;
    std::optional<CloudProviderKind> provider;  // for Icon::cloud; none: the generic cloud
    std::string title;
    std::vector<Badge> badges;
    std::optional<std::string> subtitle;
    std::optional<std::string> lastOpened;
    std::vector<StatusItem> statusItems;

    // The symbol the icon shows: the warning triangle, the local drive, or the provider's own;
    // "icloud" for a provider this build does not know.
    std::string_view iconSymbol() const;
    // The identifiers of the parts the row shows (badges, the last-opened line, status
    // items), in drawing order: what tests and accessibility find them by.
    std::vector<std::string> partIdentifiers() const;
    static constexpr std::string_view lastOpenedIdentifier = "database-row.last-opened";
    // Name, badges and status in one line, for screen readers.
    std::string accessibleText() const;
    bool operator==(const DatabaseRowPresentation&) const = default;

    static DatabaseRowPresentation make(const DatabaseReference& reference, const DatabaseRowStatus& status,
                                        const std::optional<std::string>& lastOpenedDescription,
                                        const std::optional<std::string>& filenameSubtitle);
    // The file name under a nickname that differs from it (and from it without extension).
    static std::optional<std::string> filenameSubtitle(const DatabaseReference& reference);
};

}  // namespace tessaly
