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

QAction* makeAutoTypeEntryAction(QObject* parent, const Uuid& entryID, std::shared_ptr<DatabaseViewModel> session,
                                 AutoTypeEntryAction::Placement placement,
                                 std::shared_ptr<AutoTypeCoordinator> coordinator) {
    auto* action = new QAction(parent);
    std::weak_ptr<DatabaseViewModel> weakSession = session;
    std::weak_ptr<AutoTypeCoordinator> weakCoordinator = coordinator;
    auto* binding = new ViewModelBinding(action, [action, entryID, weakSession, weakCoordinator, placement] {
        auto session = weakSession.lock();
        auto coordinator = weakCoordinator.lock();
        auto presentation = AutoTypeEntryAction::presentation(entryID, session.get(), placement, coordinator.get());
        action->setVisible(presentation.has_value());
        if (!presentation) return;
        action->setObjectName(qs(presentation->identifier));
        action->setText(trText(presentation->title));
        if (presentation->icon) action->setIcon(themeIcon(presentation->icon->c_str(), QStyle::SP_ComputerIcon));
        action->setEnabled(presentation->enabled);
        action->setToolTip(trText(presentation->help));
    });
    if (session) binding->watch(session->registrar());
    if (coordinator) binding->watch(coordinator->observation(), {"isRunning"});
    binding->start();
    QObject::connect(action, &QAction::triggered, action, [entryID, weakSession, weakCoordinator] {
        auto session = weakSession.lock();
        auto coordinator = weakCoordinator.lock();
        if (session && coordinator) AutoTypeEntryAction::perform(entryID, session, *coordinator);
    });
    return action;
}

AutoTypePermissionView::AutoTypePermissionView(std::shared_ptr<AutoTypePermissionProviding> permission, QWidget* parent)
    : QDialog(parent), permission_(std::move(permission)) {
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

    column->addWidget(plainLabel(
        tr("Auto-Type types an entry's username and password into the app you were using, as if you typed them "
           "yourself. On Linux this needs an X11 session: under Wayland no program may type into another one or "
           "learn which one is in front. Choose an X11 session (often named “on Xorg”) at the login screen, or in "
           "the desktop's settings."),
        this));
    auto* after = plainLabel(tr("After switching to an X11 session, choose Perform Auto-Type again."), this);
    after->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(after);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName("auto-type-permission.cancel");
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    auto* openSettings = new QPushButton(tr("Open Desktop Settings"), this);
    openSettings->setObjectName("auto-type-permission.open-settings");
    openSettings->setAutoDefault(false);
    buttons->addWidget(openSettings);
    auto* grant = new QPushButton(tr("Allow Typing\u2026"), this);
    grant->setObjectName("auto-type-permission.grant");
    grant->setDefault(true);
    buttons->addWidget(grant);
    column->addLayout(buttons);

    // Escape rejects the dialog: it only closes. None of the buttons starts a run.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(openSettings, &QPushButton::clicked, this, [this] {
        if (permission_) permission_->openSettings();
        reject();
    });
    connect(grant, &QPushButton::clicked, this, [this] {
        if (permission_) permission_->requestAccess();
        accept();
    });
}

}  // namespace tessaly
