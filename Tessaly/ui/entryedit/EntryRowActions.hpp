#pragma once

// The entry-specific items of an entry row's context menu, as data: an item is present or
// absent, never disabled. The lists add them to their own menus. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/entryedit/EntryEditViewModel.hpp"

namespace tessaly::ui {

// Whether the open database lets the entry be duplicated, merged, moved or dropped onto a
// group: not when it is read-only, was opened from a KDBX 3.1 file, or the entry is in the
// recycle bin.
bool canModifyEntry(const SessionBrowsing& session, const Uuid& entryID);

struct EntryRowMenuItem {
    enum class Action { copyUsername, copyPassword, duplicate, merge, move };
    Action action;
    std::string title;
    std::string identifier;
    bool operator==(const EntryRowMenuItem&) const = default;
};

struct PendingMerge {
    Uuid id;  // the entry merged into another
    bool operator==(const PendingMerge&) const = default;
};

struct PendingMove {
    Uuid entryID;
    static PendingMove entry(const Uuid& id) { return {id}; }
    bool operator==(const PendingMove&) const = default;
};

class EntryRowActions {
public:
    struct Environment {
        // Puts the text on the clipboard, concealed, cleared after the timeout.
        std::function<void(std::string_view)> copy;
        // Whether copying a password needs the owner's check (the setting).
        std::function<bool()> requiresOwnerCheckToCopy;
        // The owner's check; passes only when the owner proved it (polkit, else the master password).
        std::function<void(std::function<void(bool)>)> confirmOwnerToCopy;
        std::function<Date()> now;
    };

    // The copy items, then duplicate, merge and move, each when it applies.
    static std::vector<EntryRowMenuItem> menuItems(const KPEntry& entry, const SessionBrowsing& session);

    static void copyUsername(const KPEntry& entry, SessionBrowsing& session, const Environment& environment);
    // After the owner's check the copy needs the same lock cycle and a password that resolves:
    // a relock meanwhile copies nothing.
    static void copyPassword(const KPEntry& entry, const std::shared_ptr<SessionBrowsing>& session,
                             const Environment& environment);
    static void copyVerificationCode(const KPEntry& entry, SessionBrowsing& session, const Environment& environment);

    static bool canDuplicate(const SessionBrowsing& session, const Uuid& entryID);
    static std::shared_ptr<EntryEditViewModel> makeDuplicateEditor(const SessionBrowsing& session,
                                                                   const Uuid& entryID);
    // The database's tag names in the order suggestions list them.
    static std::vector<std::string> knownTags(const SessionBrowsing& session);
};

}  // namespace tessaly::ui
