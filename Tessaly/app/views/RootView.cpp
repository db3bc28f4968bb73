/*
 * Shows the view that the root model's route asks for above the status bar, and opens the alerts
 * and sheets the model offers. Bindings on the model's registrar call back here: rebuildRoute
 * compares a snapshot of route, detail and session with the last one and changes the view only on
 * a difference. The split view with the database list is built once and then hidden or shown,
 * while the launch view, the workspace and the right-hand pane are made anew. A choice in the list
 * goes to the model, and the view follows through the model's notifications.
 */
#include "Tessaly/app/views/RootView.hpp"

#include <QDesktopServices>
#include <QDialog>
#include <QUrl>
#include <QDialogButtonBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/SavingChrome.hpp"
#include "Tessaly/app/views/StatusBar.hpp"
#include "Tessaly/app/views/AreaJoins.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/ui/cloud/views/CloudBrowserView.hpp"
#include "Tessaly/ui/database/views/DatabaseSheets.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/enrollment/views/TOTPEnrollmentView.hpp"
#include "Tessaly/ui/settings/FeedbackMail.hpp"
#include "Tessaly/ui/settings/views/WhatsNewView.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"

namespace tessaly {

namespace {

// The text format is set before the text, so characters such as < and & show as they are; a label
// left to guess could take them for rich text.
QLabel* plainLabel(const QString& text, QWidget* parent, Qt::Alignment alignment = Qt::AlignCenter) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(alignment);
    label->setWordWrap(true);
    return label;
}

// The size is a factor on the label's own font, so titles follow the desktop's font setting: 10 pt
// becomes 14 pt at the default 1.4.
QLabel* titleLabel(const QString& text, QWidget* parent, double scale = 1.4) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// A session moving from one state to the next fades its new view in rather than jumping.
void fadeIn(QWidget* view) {
    // The opacity is zero before the view gets its first paint, otherwise the pane would flash up
    // fully drawn and then start to fade. The view takes ownership of the effect.
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(0);
    view->setGraphicsEffect(effect);
    // Parented to the view, so a pane that is replaced in the middle of its fade takes the
    // animation with it.
    auto* fade = new QPropertyAnimation(effect, "opacity", view);
    fade->setObjectName("detail.fade");
    fade->setDuration(RootView::detailFadeMilliseconds);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // The effect paints the whole pane through a pixmap: it goes once the view is opaque.
    QObject::connect(fade, &QPropertyAnimation::finished, view, [view] { view->setGraphicsEffect(nullptr); });
    fade->start();
}

// A view that a later part of the program fills: says what will stand here.
QWidget* placeholder(const char* objectName, const QString& title, const QString& detail, const QIcon& icon,
                     QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName(objectName);
    auto* column = new QVBoxLayout(view);
    // This stretch and the equal one at the end share the spare height and so centre the icon,
    // title and text.
    column->addStretch(1);
    auto* image = new QLabel(view);
    image->setPixmap(icon.pixmap(44, 44));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    column->addWidget(titleLabel(title, view));
    auto* description = plainLabel(detail, view);
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description);
    column->addStretch(1);
    return view;
}

}  // namespace

// The order matters here. rebuildRoute calls sessionBinding_, so that binding is created before
// the route binding starts, and the status bar is in the layout before any content is put above
// it.
RootView::RootView(AppRootModel& root, Scheduler& scheduler, const Clock& clock, QWidget* parent)
    : QWidget(parent), root_(root), scheduler_(scheduler) {
    setObjectName("root");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    statusBar_ = new StatusBar(ClipboardCountdown::shared(), scheduler, clock, this);
    enrollmentEditor = [this](const ui::EnrollmentEditorRequest& request, const OTPAuthURI& uri,
                              std::function<void(ui::EntryEditCompletion)> done, QWidget* parent) -> QDialog* {
        // The window and the session are looked up when the editor opens, not when this closure is
        // made: the view may not stand in its window yet, and sessions come and go. In any other
        // window the editor gets no owner check.
        auto* main = dynamic_cast<MainWindow*>(window());
        return makeEnrollmentEditor(root_.session(), request, uri, std::move(done), parent,
                                    main ? main->ownerCheck() : nullptr);
    };
    layout_->addWidget(statusBar_);

    // The opening view shows the session's name, status and progress.
    sessionBinding_ = new ViewModelBinding(this, [this] {
        // Status text and progress are not part of the snapshot, so it has to be cleared or
        // rebuildRoute would return at once. With no snapshot there is also no earlier state to
        // compare with, so a progress update swaps the opening view without a fade.
        built_.reset();
        rebuildRoute();
    }, ViewModelBinding::FirstValue::skip);
    (new ViewModelBinding(this, [this] { rebuildRoute(); }))
        ->watch(root_.registrar, {"route", "session", "didResolveInitialRoute"})
        .start();
    (new ViewModelBinding(this, [this] { showAlerts(); }, ViewModelBinding::FirstValue::skip))
        ->watch(root_.registrar, {"totpEnrollmentAlert", "openFailure"})
        .start();
    (new ViewModelBinding(this, [this] { showEnrollmentSheet(); }, ViewModelBinding::FirstValue::skip))
        ->watch(root_.registrar, {"presentedTOTPEnrollment"})
        .start();
    (new ViewModelBinding(this, [this] { showWhatsNew(); }, ViewModelBinding::FirstValue::skip))
        ->watch(root_.registrar, {"whatsNewRelease"})
        .start();
}

// Brings the content in line with the model. It can be called at any time: an unchanged snapshot
// returns early and leaves the view, with whatever the user has typed in it, alone. An empty
// built_ equals no snapshot, so the first call always gets through.
void RootView::rebuildRoute() {
    Built now{root_.route(), root_.detail(), root_.session().get()};
    if (built_ == now && content_) return;
    // True only when the same session changes state, as from unlock to opening. Choosing another
    // database changes the session pointer, and that pane appears without a fade. This has to be
    // worked out before built_ takes the new snapshot.
    const bool sessionChangedState = built_ && built_->route == AppRootModel::Route::split && now.session &&
                                     built_->session == now.session && built_->detail != now.detail;
    built_ = now;
    // Without this, each rebuild would add a further watch, and a session that has been left could
    // still trigger rebuilds.
    sessionBinding_->unwatchAll();
    if (root_.session() && root_.detail() == AppRootModel::Detail::opening) {
        // Watched in the opening state alone, because the binding rebuilds whatever is on show: in
        // another state a status message would throw away the unlock form or the workspace.
        sessionBinding_->watch(root_.session()->registrar(), {"unlockStatusMessage", "cloudSyncProgress"});
    }
    switch (now.route) {
        case AppRootModel::Route::launching: setContent(makeLaunchView()); break;
        case AppRootModel::Route::workspace: setContent(makeWorkspace()); break;
        case AppRootModel::Route::split:
            if (!split_) {
                split_ = makeSplitView();
            } else {
                // Only the right-hand pane follows the session; the list stays as it is.
                std::optional<Uuid> selected;
                // With no session the selection stays empty, which clears the highlight in the
                // list.
                if (root_.session()) selected = root_.session()->databaseReference().id;
                sidebar_->setSelectedDatabaseID(selected);
                // Index 0 is the list and index 1 the pane, in the order makeSplitView adds them.
                // The old pane is fetched first, while it still stands at that index.
                QWidget* old = split_->widget(1);
                QWidget* detail = makeDetail();
                split_->replaceWidget(1, detail);
                // replaceWidget leaves the old pane without a parent, so nothing else would delete
                // it. Deletion waits for the event loop because the change can start inside the
                // old pane, as when the unlock form's model calls returnToList.
                if (old) old->deleteLater();
                if (sessionChangedState && detail) fadeIn(detail);
            }
            setContent(split_);
            break;
    }
}

// Takes over the next view and lets the current one go. A return to the pane's own route passes
// the same split view again, which the first line lets through untouched.
void RootView::setContent(QWidget* next) {
    if (next == content_) return;
    // Leaving the workspace puts the plain program title back. It is checked while content_ is
    // still the outgoing view. When window() is this view itself, there is no surrounding window
    // to name and the title is left alone.
    if (qobject_cast<WorkspaceView*>(content_) && window() != this) window()->setWindowTitle(QStringLiteral("Calvento"));
    if (content_) {
        layout_->removeWidget(content_);
        // The split view is hidden, not dropped, while another route shows.
        if (content_ == split_) {
            // Hiding keeps the list with its prompts and pending work, and split_ and sidebar_
            // stay valid for the next time.
            content_->hide();
        } else {
            content_->deleteLater();
        }
    }
    content_ = next;
    // Index 0 puts the content above the status bar, and the stretch of 1 gives it the spare
    // height, since the bar was added with none.
    layout_->insertWidget(0, content_, 1);
    // Needed both for the split view hidden earlier and for a new view: a child added to a parent
    // that is already visible stays hidden until it is shown.
    content_->show();
}

QWidget* RootView::makeLaunchView() {
    auto* view = new QWidget(this);
    view->setObjectName("launch");
    view->setAutoFillBackground(true);
    view->setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(view);
    column->setSpacing(16);
    column->addStretch(1);
    auto* image = new QLabel(view);
    image->setPixmap(themeIcon("security-high", QStyle::SP_DialogApplyButton).pixmap(44, 44));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    column->addWidget(titleLabel(QStringLiteral("Calvento"), view));
    auto* progress = new QProgressBar(view);
    // Equal minimum and maximum make the bar a busy indicator with no percentage.
    progress->setRange(0, 0);
    progress->setMaximumWidth(120);
    progress->setTextVisible(false);
    column->addWidget(progress, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

// Runs once, on the first split route. The factories given to the list build a dialog and return
// it without opening it. They run long after this method has ended, so they copy the queues they
// need and reach the session and sidebar through this.
QSplitter* RootView::makeSplitView() {
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName("split");
    split->setChildrenCollapsible(false);

    // The sidebar: the list of known databases, its toolbar and its dialogs.
    DatabaseListScreenModel::Environment environment;
    environment.scheduler = &scheduler_;
    // The screen shares the main queue of the list's view model, so both deliver their results in
    // the same place.
    environment.mainQueue = root_.list().environment().mainQueue;
    std::optional<Uuid> selected;
    // The split view can be built when a session already exists, so the list starts with that
    // database selected.
    if (root_.session()) selected = root_.session()->databaseReference().id;
    DatabaseListView::Sheets sheets;
    // From the list, as from the workspace, the generator only suggests and copies.
    sheets.passwordGenerator = [mainQueue = environment.mainQueue](QWidget* parent) -> QDialog* {
        return makePasswordGeneratorSheet(mainQueue, parent);
    };
    // The cloud sources of the add menu: the file browser over the installed providers.
    environment.cancelCloudProvider = [](CloudProviderKind kind) {
        if (auto provider = CloudProviderRegistry::provider(kind)) provider->cancelAuthentication();
    };
    sheets.cloudBrowser = [this, mainQueue = environment.mainQueue,
                           workers = root_.list().environment().workers](QWidget* parent,
                                                                         CloudProviderKind kind) -> QDialog* {
        // Queues, scheduler and clock are handed to the browser at each opening. Both of its
        // results, a picked file or a failure, go to the list's screen model, which carries on
        // from there.
        CloudBrowserEnvironment cloud;
        cloud.browser.listing = {mainQueue, workers};
        cloud.connect.mainQueue = mainQueue;
        cloud.connect.workers = workers;
        cloud.connect.scheduler = &scheduler_;
        cloud.connect.clock = &SystemClock::shared();
        CloudBrowserModel::Callbacks callbacks;
        callbacks.selectFile = [this](const CloudDatabaseSelection& selection) {
            // sidebar_ is assigned at the end of this method, after the closure is made, so it is
            // read at the time of the call.
            if (sidebar_) sidebar_->screen().finishCloudPick(selection);
        };
        callbacks.failure = [this, kind](std::exception_ptr error) {
            if (sidebar_) sidebar_->screen().reportCloudFailure(kind, cloudErrorText(error));
        };
        return new CloudBrowserView(CloudBrowserModel::Mode::databaseFile, std::string(rawValue(kind)), cloud,
                                    std::move(callbacks), parent);
    };
    sheets.openSettings = [this] {
        if (auto* main = dynamic_cast<MainWindow*>(window())) main->showSettings();
    };
    // New database, details and export copies.
    const DatabaseSheetQueues queues{environment.mainQueue, root_.list().environment().workers, &scheduler_};
    sheets.creation = [this, queues](QWidget* parent) -> QDialog* {
        auto picker = [this, queues](QWidget* at, DatabaseCreationDestinationChoice choice,
                                     std::function<void(const std::string&, const std::string&,
                                                        const std::optional<std::string>&)>
                                         onSelect) -> QDialog* {
            // Each choice other than WebDAV ends up as FTP, so a new kind of remote destination
            // needs its own case here.
            const auto kind = choice == DatabaseCreationDestinationChoice::webDAV ? CloudProviderKind::webDAV
                                                                                : CloudProviderKind::ftp;
            CloudBrowserEnvironment cloud;
            cloud.browser.listing = {queues.mainQueue, queues.workers};
            cloud.connect.mainQueue = queues.mainQueue;
            cloud.connect.workers = queues.workers;
            cloud.connect.scheduler = &scheduler_;
            cloud.connect.clock = &SystemClock::shared();
            CloudBrowserModel::Callbacks callbacks;
            // The creation sheet takes the destination as three values: provider, account id and
            // folder path.
            callbacks.selectFolder = [onSelect](const CloudFolderSelection& selection) {
                onSelect(selection.provider, selection.account.id, selection.folderPath);
            };
            // A failure can arrive after the creation sheet has closed. The guarded pointer is
            // null by then and the alert is dropped, where a plain pointer would dangle.
            QPointer<QWidget> host(at);
            const QString title = tr("Couldn\u2019t Open %1").arg(qs(DatabaseCreationDestinationChoices::title(choice)));
            callbacks.failure = [host, title](std::exception_ptr error) {
                if (host) openAlert(host, "database-create.cloud-alert", title, qs(cloudErrorText(error)),
                                    {{tr("OK"), QMessageBox::AcceptRole, {}}});
            };
            auto* browser = new CloudBrowserView(CloudBrowserModel::Mode::destinationFolder, std::string(rawValue(kind)),
                                                 cloud, std::move(callbacks), at);
            // However the browser ends, a sign-in that is still waiting is given up. Both kinds
            // are told, and one without an installed provider is skipped.
            QObject::connect(browser, &QDialog::finished, browser, [] {
                for (auto each : {CloudProviderKind::webDAV, CloudProviderKind::ftp})
                    if (auto provider = CloudProviderRegistry::provider(each)) provider->cancelAuthentication();
            });
            return browser;
        };
        // A finished database goes to the root model, which opens it, so the view changes through
        // the same route notifications as for any other.
        return newDatabaseCreationSheet(
            parent, queues, [this](const CreatedDatabase& created) { root_.openCreatedDatabase(created); }, picker);
    };
    sheets.details = [this, queues](QWidget* parent, const DatabaseReference& reference) -> QDialog* {
        DatabaseDetailsView::Hooks hooks;
        hooks.selectKeyFile = [this, reference] {
            if (sidebar_) sidebar_->screen().presentKeyFilePicker(reference);
        };
        // The null stands for the open session: from the list the sheet has only the reference to
        // work with, while the workspace passes its session.
        return newDatabaseDetailsSheet(parent, queues, reference, nullptr, root_.list(), false, std::move(hooks));
    };
    sheets.exportCopy = [queues](QWidget* parent, const DatabaseListScreenModel::ExportRequest& request) -> QDialog* {
        return newDatabaseExportSheet(parent, queues, DatabaseExportRequest::from(request));
    };
    auto* sidebar = new DatabaseListView(root_.list(), environment, selected, split, std::move(sheets));
    sidebar->setMinimumWidth(300);
    sidebar->setMaximumWidth(420);
    // Selecting only tells the model. The pane on the right changes when the model's notification
    // comes back to rebuildRoute.
    sidebar->setOnSelectDatabase([this](const DatabaseReference& reference) { root_.selectDatabase(reference); });
    sidebar_ = sidebar;
    split->addWidget(sidebar);
    // Must be the second widget added, because rebuildRoute replaces the one at index 1.
    split->addWidget(makeDetail());
    // Width gained by enlarging the window goes to the pane, not to the list.
    split->setStretchFactor(1, 1);
    // The splitter treats these as proportions of the width it has. At 1080 pixels the list gets
    // 340, which lies within its limits of 300 and 420.
    split->setSizes({340, 740});
    return split;
}

// Builds the pane for the model's current detail. Opening and unlock read the session without a
// check, so the model must have one in those two states.
QWidget* RootView::makeDetail() {
    const auto& session = root_.session();
    switch (root_.detail()) {
        case AppRootModel::Detail::selectDatabase:
            return placeholder("detail.select-database", tr("Select a Database"),
                               tr("Choose a database from the sidebar to unlock and browse it."),
                               themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon), this);
        case AppRootModel::Detail::opening:
            // The view gets name, status and progress as they are now. Later values reach the
            // screen because the session binding has this pane built again.
            return new DatabaseOpeningView(session->databaseReference().displayName(), session->unlockStatusMessage(),
                                           session->cloudSyncProgress(), session->runtime().scheduler, this);
        case AppRootModel::Detail::unlock: {
            const auto& runtime = session->runtime();
            auto environment = UnlockScreenModel::Environment::standard(runtime.mainQueue, runtime.workers, runtime.scheduler);
            // Only a build with a feedback address offers the report by mail.
            environment.feedbackURL = [](const DatabaseOpenFailure& failure) {
                return ui::FeedbackMail::openFailureURL(failure);
            };
            // The address goes to the desktop's handler for its scheme, so a mail address opens
            // the user's mail program.
            environment.openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
            // Going back is a request to the model: returnToList changes its state, and the route
            // binding then replaces this view.
            auto model = UnlockScreenModel::make(session, true, [this] { root_.returnToList(); }, std::move(environment));
            return new UnlockView(std::move(model), this);
        }
    }
    return nullptr;
}

// Needs a session, which the workspace route implies. The model is made first, then the parts the
// view is put together from, since several of them refer back to the model.
QWidget* RootView::makeWorkspace() {
    const auto& session = root_.session();
    WorkspaceModel::Environment environment;
    environment.mainQueue = &session->runtime().mainQueue;
    environment.authenticate = [](CloudProviderKind kind) {
        auto provider = CloudProviderRegistry::provider(kind);
        // A kind with no installed provider has to throw: a plain return would look like a sign-in
        // that succeeded.
        if (!provider) throw CloudProviderError(CloudProviderErrorCode::invalidConfiguration);
        provider->authenticate();
    };
    // The workspace is a child of this view: the commands outlive it.
    environment.copySelectedPassword = [this] {
        // commands_ is null until setCommands is called, so it is tested on each use and copying
        // does nothing before that.
        if (commands_) commands_->copyPassword();
    };
    environment.copyVerificationCode = [this] {
        if (commands_) commands_->copyVerificationCode();
    };
    auto model = WorkspaceModel::make(session, std::move(environment));

    WorkspaceView::Parts parts;
    // The parts hold the model weakly so that they do not keep it alive. Once it is gone,
    // reconnecting does nothing and counts as not in flight.
    std::weak_ptr<WorkspaceModel> weak = model;
    parts.banners = [session, weak](QWidget* parent) -> QWidget* {
        DatabaseBannerColumn::Reconnect reconnect;
        reconnect.action = [weak] {
            if (auto model = weak.lock()) model->reconnectCloudAccount();
        };
        reconnect.isInFlight = [weak] {
            auto model = weak.lock();
            return model && model->isCloudReconnectInFlight();
        };
        auto* banners = new DatabaseBannerColumn(session, std::move(reconnect), parent);
        // The banner column watches the session, but the reconnect flag belongs to the workspace
        // model. This extra binding refreshes the column when the flag changes and goes away with
        // it.
        if (auto model = weak.lock()) {
            (new ViewModelBinding(banners, [banners] { banners->refresh(); }, ViewModelBinding::FirstValue::skip))
                ->watch(model->registrar(), {"isCloudReconnectInFlight"})
                .start();
        }
        return banners;
    };
    parts.cloudSyncWarning = [](const std::string& message, QWidget* parent) -> QWidget* {
        return new CloudSyncWarningButton(message, parent);
    };
    parts.savingOverlay = [session](QWidget* content, QWidget* parent) -> QWidget* {
        return new SavingOverlayHost(session, content, parent);
    };
    parts.databaseList = &root_.list();
    // The Edit menu's Copy gives Ctrl+C and calls the workspace's copy.
    parts.ownsCopyShortcut = false;
    const DatabaseSheetQueues queues{&session->runtime().mainQueue, &session->runtime().workers, &scheduler_};
    parts.sheets.databaseDetails = [this, queues](QWidget* parent, const std::shared_ptr<DatabaseViewModel>& open,
                                                  DatabaseListViewModel* list) -> QDialog* {
        DatabaseDetailsView::Hooks hooks;
        hooks.masterKeyChange = [this](QWidget* at) -> QDialog* {
            auto* main = dynamic_cast<MainWindow*>(window());
            // A null result means there is no main window to build the dialog.
            return main ? main->makeMasterKeyChange(at) : nullptr;
        };
        hooks.openSettings = [this] {
            if (auto* main = dynamic_cast<MainWindow*>(window())) main->showSettings();
        };
        // The application's list: its one pending-upload drainer serves the sheet too.
        return newDatabaseDetailsSheet(parent, queues, open->databaseReference(), open, list ? *list : root_.list(),
                                       false, std::move(hooks));
    };
    parts.sheets.exportCopy = [queues](QWidget* parent,
                                       const DatabaseListScreenModel::ExportRequest& request) -> QDialog* {
        return newDatabaseExportSheet(parent, queues, DatabaseExportRequest::from(request));
    };
    parts.openSettings = [this] {
        if (auto* main = dynamic_cast<MainWindow*>(window())) main->showSettings();
    };
    // The owner check is asked for through a function, so the parts get the one the window holds
    // at that moment.
    joinWorkspaceParts(parts, model, [this]() -> std::shared_ptr<const OwnerCheck> {
        auto* main = dynamic_cast<MainWindow*>(window());
        return main ? main->ownerCheck() : nullptr;
    });
    return new WorkspaceView(std::move(model), std::move(parts), this);
}

// Each kind of alert has its own box, and the two are handled independently, so both can be up
// together. A box already on show is not opened a second time.
void RootView::showAlerts() {
    if (auto alert = root_.totpEnrollmentAlert(); alert && !totpAlert_) {
        totpAlert_ = openAlert(window(), "totp-enrollment-alert", trText(title(*alert)), trText(message(*alert)),
                               {{tr("OK"), QMessageBox::AcceptRole, {}}});
        // Any way of closing the box clears the alert in the model, so it does not come up again
        // on the next notification.
        QObject::connect(totpAlert_, &QMessageBox::finished, this, [this] { root_.dismissTOTPEnrollmentAlert(); });
    } else if (alert && totpAlert_) {
        // A newer alert replaces the one shown.
        totpAlert_->setText(trText(title(*alert)));
        // Updating the box in place keeps the connection made at its opening, so closing it once
        // still dismisses the alert.
        totpAlert_->setWindowTitle(trText(title(*alert)));
        totpAlert_->setInformativeText(trText(message(*alert)));
    }
    if (const auto& failure = root_.openFailure(); failure && !openFailureAlert_) {
        openFailureAlert_ = openAlert(window(), "open-failure-alert", trText(AppRootModel::openFailureTitle),
                                      trText(failure->message), {{tr("OK"), QMessageBox::AcceptRole, {}}});
        QObject::connect(openFailureAlert_, &QMessageBox::finished, this, [this] { root_.dismissOpenFailure(); });
    }
}

// Called whenever the presented link changes, in both directions: a link opens the sheet and a
// missing one closes it.
void RootView::showEnrollmentSheet() {
    const auto& link = root_.presentedTOTPEnrollment();
    if (!link) {
        // Closing runs the handler given to openSheet below. It finds no link any more and so does
        // not finish an enrollment that was only put back.
        if (enrollmentSheet_) enrollmentSheet_->close();
        return;
    }
    if (enrollmentSheet_) return;
    std::shared_ptr<DatabaseViewModel> session = root_.session();
    // An enrollment needs the groups of an open database, so without a session no sheet is shown.
    if (!session) return;
    // The offered tree: the top-level group, without the current tree's recycle bin.
    const KPGroup* top = nullptr;
    if (auto id = session->topLevelGroupID()) top = session->group(*id);
    std::optional<Uuid> recycleBin;
    if (auto current = session->currentRootGroup()) recycleBin = current->recycleBinUUID;
    auto model = std::make_unique<ui::TOTPEnrollmentViewModel>(link->uri, top, recycleBin);
    ui::TOTPEnrollmentDestination::Environment environment;
    // The sheet must not keep a closed session alive. When the session has gone, the entry counts
    // as missing and the key as absent.
    std::weak_ptr<DatabaseViewModel> weak = session;
    environment.entryExists = [weak](const Uuid& id) {
        auto current = weak.lock();
        return current && current->entry(id) != nullptr;
    };
    environment.hasSessionKey = [weak] {
        auto current = weak.lock();
        return current && current->sessionKey() != nullptr;
    };
    const auto& version = session->openedFormatVersion();
    // Either reason is enough: a KDBX 3.1 file counts as read-only even when its reference is
    // writable. With no known version the reference alone decides.
    environment.isReadOnly = session->databaseReference().isReadOnly ||
                             (version && version->kind() == KDBXParser::FileVersion::Kind::kdbx3_1);
    QPointer<RootView> self(this);
    environment.onFinished = [self] {
        if (self && self->enrollmentSheet_) self->enrollmentSheet_->close();
    };
    auto* sheet = new TOTPEnrollmentView(std::move(model), std::move(environment), enrollmentEditor, window());
    sheet->setObjectName("totp-enrollment");
    sheet->setMaximumHeight(560);
    // Set before the model is told, so that a notification raised by that call finds the sheet and
    // does not open a second one.
    enrollmentSheet_ = sheet;
    root_.enrollmentSheetShown();
    openSheet(sheet, [this](int) {
        // Closed by the user, not moved back to pending by a lock.
        if (root_.presentedTOTPEnrollment()) root_.finishTOTPEnrollment();
    });
}

void RootView::showWhatsNew() {
    const auto& version = root_.whatsNewRelease();
    if (!version) {
        if (whatsNewSheet_) whatsNewSheet_->close();
        return;
    }
    if (whatsNewSheet_) return;
    auto release = ui::WhatsNewRelease::catalog(*version, ui::WhatsNewPlatform::macOS);
    if (!release) {
        // With nothing to show for this version, the dismissal is reported at once, since a
        // database may be waiting for it.
        root_.handleWhatsNewDismissed();
        return;
    }
    auto* sheet = new WhatsNewView(std::move(*release), window());
    whatsNewSheet_ = sheet;
    // Closed in any way: the deferred database opens.
    openSheet(sheet, [this](int) { root_.handleWhatsNewDismissed(); });
}

}  // namespace tessaly
