#pragma once

// What the entry detail shows, decided without Qt: the sections in order, each with every
// condition already applied, from the session and the entry as stored. The view only
// renders the list; rebuilding it is cheap, so the view rebuilds on every change it hears.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"

namespace tessaly::EntryDetail {

inline constexpr std::string_view untitled = "(untitled)";
inline constexpr std::string_view unavailableTitle = "Entry Unavailable";
inline constexpr std::string_view unavailableSymbol = "doc.badge.questionmark";
inline constexpr std::string_view unavailableDescription = "This entry no longer exists in the current draft.";

// The field's part of an identifier: the given key, else the label lower-cased with each
// space made "_".
std::string fieldKey(std::string_view label, const std::optional<std::string>& accessibilityKey = std::nullopt);

enum class SectionKind {
    header,
    expiryWarning,
    username,
    password,
    url,
    additionalURL,
    oneTimeCode,
    notes,
    passkey,
    customFields,
    attachments,
    tags,
    details,
    history,
};

struct CustomFieldItem {
    std::string key;
    SecureString value;  // resolved
    bool isProtected = false;
    bool operator==(const CustomFieldItem&) const = default;
};

struct DetailItem {
    enum class Kind { autoType, created, modified, expires };
    Kind kind;
    std::string label;               // "Auto-Type", "Created", ...
    std::optional<std::string> text; // Auto-Type's summary
    std::optional<Date> date;        // the others
    std::string identifier;          // empty when the row has none
    bool operator==(const DetailItem&) const = default;
};

struct Section {
    SectionKind kind;
    std::string header;  // empty: none
    // header: the title as shown; username, url, additionalURL, notes: the resolved text;
    // passkey: the relying party.
    SecureString text;
    std::string label;                 // url rows: "URL", "URL 2", ...
    std::optional<Uuid> externalCopyID;  // username, password, url, oneTimeCode
    std::string secondText;            // passkey: its user name
    std::vector<CustomFieldItem> customFields;
    std::vector<std::string> ownTags;
    std::vector<std::string> inheritedTags;
    std::vector<DetailItem> details;
    std::size_t historyCount = 0;
    // header: what its icon is drawn from.
    std::string iconURL;
    std::int64_t iconID = 0;
    std::optional<Uuid> customIconUUID;
    bool operator==(const Section&) const = default;
    // Equal but for the identifier of a copy made elsewhere: the row stays and only confirms.
    bool sameRow(const Section& other) const;
};

struct Content {
    // False: the placeholder (entry gone or session locked).
    bool isAvailable = false;
    bool isEditable = false;
    std::vector<Section> sections;
    const Section* section(SectionKind kind) const;
    std::vector<SectionKind> kinds() const;
};

// Read-only database, or a KDBX 3.1 file: nothing of the entry can be changed here.
bool isEditable(const SessionBrowsing& session);
// "Disabled", "Custom sequence" or none.
std::optional<std::string> autoTypeSummary(const SessionBrowsing& session, const KPEntry& entry);

// The one-time code's ring: green while more than 30 % of the period is left.
inline bool countdownRingIsGreen(double progress) { return progress > 0.3; }

Content build(const SessionBrowsing& session, const Uuid& entryID, Date now);

}  // namespace tessaly::EntryDetail
