/*
 * Gathers what a group row displays into a plain value, so that drawing the row needs no further
 * look at the session, and formats counts for it and for the tags row.
 */
#include "Tessaly/ui/groups/GroupRow.hpp"

#include "Tessaly/session/SessionBrowsing.hpp"

namespace tessaly {

// Only the first marker is replaced, and after translation: "%lld entries" with 5 gives "5
// entries". A translation without the marker is returned as it is, and an empty Translate leaves
// the key untranslated.
std::string countText(std::string_view key, std::int64_t count, const Translate& translate) {
    std::string text = translate ? translate(key) : std::string(key);
    const auto at = text.find("%lld");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(count));
    return text;
}

std::string GroupRowContent::accessibleText(const Translate& translate) const {
    std::string text = name + ", " + entryCountText(translate);
    if (showsHiddenBadge) text += ", " + (translate ? translate(hiddenLabel) : std::string(hiddenLabel));
    return text;
}

std::optional<GroupRowContent> groupRowContent(const SessionBrowsing& session, const Uuid& groupID) {
    const KPGroup* group = session.group(groupID);
    if (!group) return std::nullopt;
    GroupRowContent content;
    content.groupID = groupID;
    content.name = group->name;
    content.entryCount = session.entryCount(groupID);
    content.iconID = group->iconID;
    const auto& bin = session.indexes().recycleBinID();
    content.isRecycleBin = bin && *bin == groupID;
    if (content.isRecycleBin) {
        content.symbol = GroupRowContent::recycleBinSymbol;
    } else {
        content.customIconData = session.groupCustomIconData(*group);
        auto standard = standardIconSymbols(group->iconID);
        content.symbol = standard ? *standard : GroupRowContent::fallbackSymbol;
    }
    // The bin itself and the groups in it get no badge, even when their IDs are in the excluded
    // set.
    content.showsHiddenBadge = !content.isRecycleBin && !session.recycleBinGroupIDs().contains(groupID) &&
                               session.autoFillExcludedGroupIDs().contains(groupID);
    return content;
}

TagBrowserRowContent tagBrowserRowContent(const SessionBrowsing& session) {
    return {static_cast<std::int64_t>(session.tagEntryIDs().size())};
}

}  // namespace tessaly
