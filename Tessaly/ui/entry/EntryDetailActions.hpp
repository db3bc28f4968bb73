#pragma once

// What the detail's actions change: the icon picker's choice and website-icon download, each
// followed by a save; the close step that runs at most once. Main thread.

#include <exception>
#include <functional>
#include <memory>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/session/SessionEditing.hpp"

namespace tessaly::EntryDetailActions {

// How the entry editor finished.
enum class EditorCompletion { created, saved, cancelled, deleted };

// The icon as chosen, then a save; a refused edit or a failed save lands in saveError.
void chooseIcon(const std::shared_ptr<SessionEditing>& session, const Uuid& entryID,
                const EntryIconSelection& selection);
// The website icon downloaded into the entry, then a save; `done` runs after the save ended
// (a failed save lands in saveError) or with the download's own failure, which nothing saves.
void downloadWebsiteIcon(const std::shared_ptr<SessionEditing>& session, const Uuid& entryID,
                         CancellationToken cancellation, std::function<void(std::exception_ptr)> done);

// The picker's selection for the entry as it is now.
EntryIconSelection currentIcon(const KPEntry& entry);

// Runs the close callback once, whichever trigger comes first.
class CloseStep {
public:
    explicit CloseStep(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
    void run() {
        if (finished_) return;
        finished_ = true;
        if (onClose_) onClose_();
    }
    bool hasFinished() const { return finished_; }

private:
    std::function<void()> onClose_;
    bool finished_ = false;
};

}  // namespace tessaly::EntryDetailActions
