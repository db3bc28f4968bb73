/*
 * Reduces a stored entry to the plain values a list row paints, and turns those values into text.
 * entryRowContent copies what it needs from the entry and takes its badges from one static table.
 * shownTitle and accessibleText later build their strings from that copy and translate fixed texts
 * only, so titles, user names and folder paths never pass through the translator.
 */
#include "Tessaly/ui/lists/EntryRow.hpp"

#include <array>

#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {

namespace {

const std::array<EntryRowBadge, 3>& badgeTable() {
    // Rows follow the order of Kind's enumerators, because of() uses the enumerator's value as the
    // index: totp is 2 and finds the third row. A new kind needs its row at the matching position.
    static const std::array<EntryRowBadge, 3> table{{
        {EntryRowBadge::Kind::expired, "exclamationmark.triangle.fill", EntryRowBadge::Tint::red, "Expired",
         "entry-row.expired"},
        {EntryRowBadge::Kind::passkey, "person.badge.key.fill", EntryRowBadge::Tint::purple, "Has a passkey",
         "entry-row.passkey"},
        {EntryRowBadge::Kind::totp, "clock.badge.checkmark", EntryRowBadge::Tint::green, "Has a verification code",
         "entry-row.totp"},
    }};
    return table;
}

std::string translated(const std::function<std::string(std::string_view)>& translate, std::string_view text) {
    return translate ? translate(text) : std::string(text);
}

}  // namespace

const EntryRowBadge& EntryRowBadge::of(Kind kind) { return badgeTable()[static_cast<std::size_t>(kind)]; }

std::string EntryRowContent::shownTitle(const std::function<std::string(std::string_view)>& translate) const {
    return isUntitled() ? translated(translate, untitledText) : title;
}

std::string EntryRowContent::accessibleText(const std::function<std::string(std::string_view)>& translate) const {
    // Without a translator, an empty title, user name "ann" and a totp badge give "(untitled),
    // ann, Has a verification code".
    std::string text = shownTitle(translate);
    if (username) text += ", " + *username;
    if (folderPath) text += ", " + *folderPath;
    for (const auto& badge : badges) text += ", " + translated(translate, badge.accessibilityLabel);
    return text;
}

EntryRowContent entryRowContent(const KPEntry& entry, std::string_view username,
                                std::optional<std::string_view> folderPath, Date now) {
    EntryRowContent content;
    content.entryID = entry.id;
    content.title = entry.title;
    if (!username.empty()) content.username = std::string(username);
    if (folderPath && !folderPath->empty()) content.folderPath = std::string(*folderPath);
    if (entry.isExpired(now)) content.badges.push_back(EntryRowBadge::of(EntryRowBadge::Kind::expired));
    // A stored key alone earns no badge: fromEntry must also build a credential from the custom
    // fields. Entries without a key skip that work.
    if (entry.passkeyPrivateKey && PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey))
        content.badges.push_back(EntryRowBadge::of(EntryRowBadge::Kind::passkey));
    if (entry.totpConfig) content.badges.push_back(EntryRowBadge::of(EntryRowBadge::Kind::totp));
    content.iconID = entry.iconID;
    content.url = entry.url;
    return content;
}

}  // namespace tessaly
