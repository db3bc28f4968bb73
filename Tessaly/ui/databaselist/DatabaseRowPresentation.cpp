/*
 * Turns a database record and its probed status into the icon, texts and tones of one list row, as
 * plain values. The make function decides everything from its arguments and does no probing; the
 * caller works out the subtitle and the last-opened text and passes them in. The symbol, the part
 * identifiers and the spoken text are then derived from the filled row, so they follow whatever
 * make put there.
 */
#include "Tessaly/ui/databaselist/DatabaseRowPresentation.hpp"

#include <filesystem>


namespace tessaly {

namespace {
// None and a nickname of nothing but spaces both come back empty, so callers test one case. Inner
// spaces stay: in "  My vault " first is 2 and last is 9, which keeps the 8 characters of "My
// vault".
std::string trimmedNickname(const std::optional<std::string>& nickname) {
    if (!nickname) return {};
    const auto* spaces = " \t\n\r\v\f";
    auto first = nickname->find_first_not_of(spaces);
    if (first == std::string::npos) return {};
    auto last = nickname->find_last_not_of(spaces);
    return nickname->substr(first, last - first + 1);
}
}  // namespace

std::optional<std::string> DatabaseRowPresentation::filenameSubtitle(const DatabaseReference& reference) {
    const std::string nickname = trimmedNickname(reference.nickname);
    if (nickname.empty()) return std::nullopt;
    const std::string stem = std::filesystem::path(reference.filename).stem().string();
    // For "Home.kdbx" the nicknames "Home" and "Home.kdbx" give no subtitle, while "Family" does.
    // The comparison is exact, so "home" also gets one.
    if (nickname == reference.filename || nickname == stem) return std::nullopt;
    return reference.filename;
}

std::string_view DatabaseRowPresentation::iconSymbol() const {
    switch (icon) {
        case Icon::warning: return "exclamationmark.triangle.fill";
        case Icon::local: return "externaldrive.fill";
        // The namespace is spelled out because the member named icon hides the free function here.
        case Icon::cloud: return provider ? tessaly::icon(*provider).name : "icloud";
    }
    return {};
}

DatabaseRowPresentation DatabaseRowPresentation::make(const DatabaseReference& reference,
                                                      const DatabaseRowStatus& status,
                                                      const std::optional<std::string>& lastOpenedDescription,
                                                      const std::optional<std::string>& filenameSubtitle) {
    DatabaseRowPresentation row;
    // Trouble outranks the kind of storage: a cloud row with an access issue shows the triangle
    // and its provider stays unset.
    if (status.hasAccessIssue || status.isDocumentsFileMissing) {
        row.icon = Icon::warning;
    } else if (reference.isLocal()) {
        row.icon = Icon::local;
    } else {
        row.icon = Icon::cloud;
        row.provider = cloudProviderKind(reference.source.cloud->provider);
    }
    row.title = reference.displayName();
    if (reference.isReadOnly) row.badges.push_back({"READ ONLY", "database-row.read-only-badge", Tone::warning});
    if (reference.isQuickLaunch) row.badges.push_back({"QUICK LAUNCH", "database-row.quick-launch-badge", Tone::warning});
    // With 3 uploads queued and 2 of them conflicted, the badge reads "Pending 3" in the warning
    // tone, and the conflicts get their own status item below.
    if (status.pendingUploadCount >= 1)
        row.badges.push_back({"Pending " + std::to_string(status.pendingUploadCount),
                              "database-row.pending-uploads-badge",
                              status.pendingUploadConflictCount > 0 ? Tone::warning : Tone::secondary});
    row.subtitle = filenameSubtitle;
    row.lastOpened = lastOpenedDescription;

    if (reference.keyFileFilename) row.statusItems.push_back({*reference.keyFileFilename, Tone::secondary, true, {}});
    // Conflicts take the place of the cloud warning, so a row never shows both.
    if (status.pendingUploadConflictCount >= 1) {
        row.statusItems.push_back(
            {std::to_string(status.pendingUploadConflictCount) + " pending upload conflicts", Tone::warning, false, {}});
    } else if (status.cloudState && status.cloudState->warningText) {
        row.statusItems.push_back({*status.cloudState->warningText, Tone::warning, false, {}});
    }
    if (status.isDocumentsFileMissing) {
        row.statusItems.push_back({"File removed from Calvento\u2019s folder", Tone::warning, false,
                                   "database-row.documents-file-missing"});
    } else if (status.hasAccessIssue && !status.cloudState) {
        row.statusItems.push_back({"File unavailable", Tone::warning, false, {}});
    }
    // This excludes the "File unavailable" branch above, which needs an absent cloudState: the
    // same flag is worded by where the database lives.
    if (status.hasAccessIssue && status.cloudState) row.statusItems.push_back({"Cache unavailable", Tone::warning, false, {}});
    return row;
}

std::vector<std::string> DatabaseRowPresentation::partIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& badge : badges) identifiers.push_back(badge.identifier);
    if (lastOpened) identifiers.emplace_back(lastOpenedIdentifier);
    // Items without an identifier, such as the key file, are left out.
    for (const auto& item : statusItems)
        if (!item.identifier.empty()) identifiers.push_back(item.identifier);
    return identifiers;
}

std::string DatabaseRowPresentation::accessibleText() const {
    std::string text = title;
    for (const auto& badge : badges) text += ", " + badge.text;
    if (subtitle) text += ", " + *subtitle;
    if (lastOpened) text += ", " + *lastOpened;
    // A bare file name would not tell a listener what it is, hence the prefix: "Home, READ ONLY,
    // Key file home.key".
    for (const auto& item : statusItems) text += ", " + (item.isKeyFile ? "Key file " + item.text : item.text);
    return text;
}

}  // namespace tessaly
