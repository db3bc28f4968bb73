/*
 * Offers typing an entry as an action for menus or toolbars, and a dialog that explains the typing
 * permission. The action is kept up to date by a binding that asks AutoTypeEntryAction how to
 * present it, and triggering it starts the run through the coordinator. The dialog takes its texts
 * and its choice of buttons from the settings model once, when it is built.
 */
#include "Tessaly/ui/autotype/views/AutoTypeViews.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

// The returned action belongs to `parent`, and the binding to the action, so deleting the parent
// ends the updates too.
QAction* makeAutoTypeEntryAction(QObject* parent, const Uuid& entryID, std::shared_ptr<DatabaseViewModel> session,
                                 AutoTypeEntryAction::Placement placement,
                                 std::shared_ptr<AutoTypeCoordinator> coordinator) {
    auto* action = new QAction(parent);
    // Weak pointers, because the action may outlive the session; the callbacks stored in it must
    // not keep a closed database alive.
    std::weak_ptr<DatabaseViewModel> weakSession = session;
    std::weak_ptr<AutoTypeCoordinator> weakCoordinator = coordinator;
    auto* binding = new ViewModelBinding(action, [action, entryID, weakSession, weakCoordinator, placement] {
        auto session = weakSession.lock();
        auto coordinator = weakCoordinator.lock();
        // Receives null for a session or coordinator that is gone, and decides from that whether
        // there is anything to show.
        auto presentation = AutoTypeEntryAction::presentation(entryID, session.get(), placement, coordinator.get());
        action->setVisible(presentation.has_value());
        // A hidden action keeps its last texts; they are written again once there is a
        // presentation.
        if (!presentation) return;
        action->setObjectName(qs(presentation->identifier));
        action->setText(trText(presentation->title));
        if (presentation->icon) action->setIcon(themeIcon(presentation->icon->c_str(), QStyle::SP_ComputerIcon));
        action->setEnabled(presentation->enabled);
        action->setToolTip(trText(presentation->help));
    });
    if (session) binding->watch(session->registrar());
    // Of the coordinator only isRunning is watched, the state that changes when a run starts or
    // ends.
    if (coordinator) binding->watch(coordinator->observation(), {"isRunning"});
    binding->start();
    QObject::connect(action, &QAction::triggered, action, [entryID, weakSession, weakCoordinator] {
        auto session = weakSession.lock();
        auto coordinator = weakCoordinator.lock();
        // Locked anew when triggered: the pointers may have expired since the last update, and
        // then the action does nothing.
        if (session && coordinator) AutoTypeEntryAction::perform(entryID, session, *coordinator);
    });
    return action;
}

AutoTypePermissionView::AutoTypePermissionView(std::shared_ptr<AutoTypePermissionProviding> permission, QWidget* parent)
    : QDialog(parent), model_(std::move(permission)) {
    // Must come before permissionSheet, which describes the state last read. The sheet is a copy,
    // so a change made while the dialog is open does not alter it.
    model_.readPermission();
    const auto sheet = model_.permissionSheet();
    setObjectName("auto-type-permission");
    setWindowTitle(tr("Allow Calvento to Type"));
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->setContentsMargins(24, 24, 24, 24);

    auto* heading = new QHBoxLayout;
    auto* symbol = new QLabel(this);
    symbol->setPixmap(themeIcon("input-keyboard", QStyle::SP_ComputerIcon).pixmap(24, 24));
    heading->addWidget(symbol);
    auto* title = plainLabel(tr("Allow Calvento to Type"), this);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    heading->addWidget(title, 1);
    column->addLayout(heading);

    auto* message = plainLabel(trText(sheet.message), this);
    message->setObjectName("auto-type-permission.message");
    column->addWidget(message);
    if (sheet.reason) {
        auto* reason = plainLabel(trText(*sheet.reason), this);
        reason->setObjectName("auto-type-permission.reason");
        column->addWidget(reason);
    }
    auto* followUp = plainLabel(trText(sheet.followUp), this);
    followUp->setObjectName("auto-type-permission.follow-up");
    followUp->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(followUp);

    auto* buttons = new QHBoxLayout;
    auto* dismiss = new QPushButton(trText(sheet.dismissTitle), this);
    dismiss->setObjectName("auto-type-permission.cancel");
    dismiss->setAutoDefault(false);
    column->addLayout(buttons);
    // Escape rejects the dialog: it only closes. None of the buttons starts a run.
    connect(dismiss, &QPushButton::clicked, this, &QDialog::reject);
    // With no request to offer, the constructor ends here and the dialog has this one button.
    if (!sheet.offersRequest) {
        // Alone, it stands where the default button does and takes Return too.
        buttons->addStretch(1);
        buttons->addWidget(dismiss);
        dismiss->setDefault(true);
        return;
    }
    // The stretch keeps the dismissing button on the left, apart from the two that act.
    buttons->addWidget(dismiss);
    buttons->addStretch(1);

    auto* openSettings = new QPushButton(tr("Open Desktop Settings"), this);
    openSettings->setObjectName("auto-type-permission.open-settings");
    // In a dialog an auto-default button takes Return while it has the focus; switched off here
    // and on the dismissing button, Return stays with Allow Typing.
    openSettings->setAutoDefault(false);
    buttons->addWidget(openSettings);
    auto* grant = new QPushButton(tr("Allow Typing\u2026"), this);
    grant->setObjectName("auto-type-permission.grant");
    grant->setDefault(true);
    buttons->addWidget(grant);
    connect(openSettings, &QPushButton::clicked, this, [this] {
        model_.openSettings();
        // Ends with the same result as dismissing, so a caller cannot tell the two apart by the
        // dialog's result code.
        reject();
    });
    // The answer is not looked at: the next run checks the permission again.
    connect(grant, &QPushButton::clicked, this, [this] {
        model_.requestAccess();
        accept();
    });
}

}  // namespace tessaly
