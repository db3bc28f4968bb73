#pragma once

// What the "Perform Auto-Type" item of one entry shows and does, for the entry detail's
// toolbar and the entry row's context menu. Qt-free; the views follow it.

#include <memory>
#include <optional>
#include <string>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

class AutoTypeEntryAction {
public:
    enum class Placement { contextMenu, toolbar };

    struct Presentation {
        std::string title;
        // Freedesktop icon name; the context menu shows none.
        std::optional<std::string> icon;
        std::string identifier;
        bool enabled = false;
        std::string help;
        bool operator==(const Presentation&) const = default;
    };

    static constexpr std::string_view title = "Perform Auto-Type";

    // None: the item is not shown (no coordinator, or the session is locked).
    static std::optional<Presentation> presentation(const Uuid& entryID, const DatabaseViewModel* session,
                                                    Placement placement, const AutoTypeCoordinator* coordinator);

    // Types the entry into the application that was active before this program. Where
    // keystrokes cannot be posted at all (a Wayland session) there is no target to look
    // for: the permission sheet explains why instead.
    static void perform(const Uuid& entryID, const std::shared_ptr<DatabaseViewModel>& session,
                        AutoTypeCoordinator& coordinator, std::optional<std::string> sequence = std::nullopt,
                        std::optional<AutoTypeTarget> target = std::nullopt);
};

}  // namespace tessaly
