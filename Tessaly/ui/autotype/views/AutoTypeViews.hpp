#pragma once

// The entry's "Perform Auto-Type" item and the sheet that explains why typing is not
// possible here, with the request buttons only where the desktop has a request to make.

#include <memory>

#include <QAction>
#include <QDialog>

#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/ui/settings/AutoTypeSettingsModel.hpp"

class QLabel;

namespace tessaly {

// The item for the entry detail's toolbar or an entry row's context menu. It hides itself
// while the session is locked or there is no coordinator, and follows the coordinator's run.
QAction* makeAutoTypeEntryAction(QObject* parent, const Uuid& entryID, std::shared_ptr<DatabaseViewModel> session,
                                 AutoTypeEntryAction::Placement placement,
                                 std::shared_ptr<AutoTypeCoordinator> coordinator);

class AutoTypePermissionView final : public QDialog {
    Q_OBJECT

public:
    AutoTypePermissionView(std::shared_ptr<AutoTypePermissionProviding> permission, QWidget* parent = nullptr);

private:
    ui::AutoTypeSettingsModel model_;
};

}  // namespace tessaly
