/*
 * Frames the root view with a menu bar whose items pass their work to the shell commands or open
 * the window's own sheets and secondary windows. Changes in the root model, the session and added
 * registrars reach one binding, which calls refreshMenus to read the command state and update the
 * items. A new session makes sessionChanged rebuild what that binding watches. A close passes a
 * guard that can hold it back and later let it through with a second close() under a flag. The
 * owner's check and the settings sections arrive after construction and are read when a sheet or
 * the settings window is made.
 */
#include "Tessaly/app/views/MainWindow.hpp"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/app/desktop/LockMonitor.hpp"
#include "Tessaly/app/views/Appearance.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/app/views/ShellPrompts.hpp"
#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"
#include "Tessaly/ui/settings/views/AboutPanel.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"
#include "Tessaly/ui/unlock/views/MasterKeyChangeView.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {


// The close guard gets callables rather than values, so it sees the session that is open when the
// window closes, not the one present at construction.
MainWindow::MainWindow(AppRootModel& root, ShellCommands& commands, Scheduler& scheduler, const Clock& clock,
                       BuildInfo build, QWidget* parent)
    : QMainWindow(parent),
      root_(root),
      commands_(commands),
      build_(std::move(build)),
      closeGuard_({[this] { return root_.session(); },
                   [this](bool canSave, std::function<void(WindowCloseGuard::Choice)> answer) {
                       openWindowClosePrompt(this, canSave, std::move(answer));
                   }}) {
    setObjectName("main");
    setWindowTitle(QStringLiteral("Calvento"));
    // On a small screen the window opens at the room there is, its status bar in sight.
    const QSize room = windowRoom(this);
    // boundedTo takes the smaller width and the smaller height separately: room of 1000 by 600
    // gives a minimum of 900 by 600 and an opening size of 1000 by 600.
    setMinimumSize(QSize(900, 620).boundedTo(room));
    resize(QSize(1080, 700).boundedTo(room));
    rootView_ = new RootView(root_, scheduler, clock, this);
    rootView_->setCommands(&commands_);
    setCentralWidget(rootView_);
    // The items must exist before the bindings below start, because both callbacks end in
    // refreshMenus, which looks the items up.
    buildMenus();
    // Made before the session binding, whose callback uses menuBinding_.
    menuBinding_ = new ViewModelBinding(this, [this] { refreshMenus(); });
    menuBinding_->watch(root_.registrar, {"session", "route"}).start();
    (new ViewModelBinding(this, [this] { sessionChanged(); }))->watch(root_.registrar, {"session"}).start();
}

// The id serves as object name and as key in actions_, so it must be unique: a second item with
// the same id would replace the first in the map while both stay in the menu. An empty shortcut
// leaves the item without one.
QAction* MainWindow::add(QMenu* menu, const char* id, const QString& title, const QKeySequence& shortcut,
                         std::function<void()> action) {
    auto* item = menu->addAction(title);
    item->setObjectName(id);
    if (!shortcut.isEmpty()) item->setShortcut(shortcut);
    QObject::connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    actions_[id] = item;
    return item;
}

// Gives null for an unknown id, unlike the lookups in refreshMenus.
QAction* MainWindow::action(const std::string& id) const {
    auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second;
}

// Called once, by the constructor. Close Window, Settings, Quit, Copy and About aren't touched by
// refreshMenus and so stay enabled; an item that depends on the session needs a line there as
// well.
void MainWindow::buildMenus() {
    auto* bar = menuBar();
    bar->setObjectName("menu-bar");
    auto* file = bar->addMenu(tr("&File"));
    add(file, "menu.file.new-database", tr("New Database…"), {}, [this] { commands_.newDatabase(); });
    file->addSeparator();
    add(file, "menu.file.new-entry", tr("New Entry"), QKeySequence(Qt::CTRL | Qt::Key_N), [this] { commands_.newEntry(); });
    add(file, "menu.file.new-group", tr("New Group"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N),
        [this] { commands_.newGroup(); });
    file->addSeparator();
    add(file, "menu.file.open-database", tr("Open Database…"), QKeySequence(Qt::CTRL | Qt::Key_O),
        [this] { chooseDatabaseFile(); });
    // This ends in closeEvent, so the guard is asked here just as for the window frame's own
    // button.
    add(file, "menu.file.close-window", tr("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    file->addSeparator();
    add(file, "menu.file.save", tr("Save"), QKeySequence(Qt::CTRL | Qt::Key_S), [this] { commands_.save(); });
    file->addSeparator();
    add(file, "menu.file.close-database", tr("Close Database"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W),
        [this] { commands_.closeDatabase(); });
    file->addSeparator();
    auto* settings = add(file, "menu.file.settings", tr("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
                         [this] { showSettings(); });
    // On macOS Qt moves items with such a role into the application menu; elsewhere they stay in
    // the menu they were added to.
    settings->setMenuRole(QAction::PreferencesRole);
    auto* quit = add(file, "menu.file.quit", tr("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q),
                     [] { QApplication::closeAllWindows(); });
    quit->setMenuRole(QAction::QuitRole);

    auto* edit = bar->addMenu(tr("&Edit"));
    // Ctrl+C: the selected text of the focused field, else in the workspace the selected
    // entry's password (the entry detail's own copy when the focus is there). One item: a
    // second Ctrl+C shortcut would make Qt ignore both.
    add(edit, "menu.edit.copy", tr("Copy"), QKeySequence(QKeySequence::Copy), [this] {
        // findChild searches the whole tree below the root view, so a workspace at any depth comes
        // first. The focused line edit is tried only when there is none, and with neither the item
        // does nothing.
        if (auto* workspace = rootView_->findChild<WorkspaceView*>()) {
            workspace->copy();
        } else if (auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget())) {
            line->copy();
        }
    });
    edit->addSeparator();
    add(edit, "menu.edit.copy-username", tr("Copy Username"), QKeySequence(Qt::CTRL | Qt::Key_B),
        [this] { commands_.copyUsername(); });
    add(edit, "menu.edit.copy-password", tr("Copy Password"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
        [this] { commands_.copyPassword(); });
    add(edit, "menu.edit.copy-url", tr("Copy URL"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U),
        [this] { commands_.copyURL(); });
    add(edit, "menu.edit.copy-verification-code", tr("Copy Verification Code"),
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T), [this] { commands_.copyVerificationCode(); });
    edit->addSeparator();
    add(edit, "menu.edit.perform-auto-type", tr("Perform Auto-Type"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V),
        [this] { commands_.performAutoType(); });
    edit->addSeparator();
    add(edit, "menu.edit.edit-entry", tr("Edit Entry"), QKeySequence(Qt::CTRL | Qt::Key_E),
        [this] { commands_.editEntry(); });
    add(edit, "menu.edit.delete", tr("Delete"), QKeySequence(Qt::CTRL | Qt::Key_Backspace),
        [this] { commands_.deleteSelection(); });
    edit->addSeparator();
    add(edit, "menu.edit.find", tr("Find"), QKeySequence(Qt::CTRL | Qt::Key_F), [this] { commands_.find(); });

    auto* database = bar->addMenu(tr("&Database"));
    add(database, "menu.database.lock", tr("Lock"), QKeySequence(Qt::CTRL | Qt::Key_L),
        [this] { commands_.lockDatabase(); });
    add(database, "menu.database.change-master-key", tr("Change Master Key…"), {}, [this] { showMasterKeyChange(); });

    auto* help = bar->addMenu(tr("&Help"));
    auto* about = add(help, "menu.help.about", tr("About Calvento"), {}, [this] { showAbout(); });
    about->setMenuRole(QAction::AboutRole);
}

// Runs at each change of session, and also when one goes away and root_.session() is null.
void MainWindow::sessionChanged() {
    // The menus follow the session's own changes (state, selection, draft) too.
    menuBinding_->unwatchAll();
    // unwatchAll dropped the root and the added registrars along with the old session, so each has
    // to be watched again; one left out would no longer update the menus.
    menuBinding_->watch(root_.registrar, {"session", "route"});
    if (const auto& session = root_.session()) menuBinding_->watch(session->registrar());
    for (auto* source : menuSources_) menuBinding_->watch(*source);
    // The new session's present state has to be read here, as the watches report only what changes
    // later.
    refreshMenus();
}

// The address is kept and watched again at every session change, so the registrar must live as
// long as this window uses its menus.
void MainWindow::refreshMenusOn(ObservationRegistrar& registrar) {
    menuSources_.push_back(&registrar);
    menuBinding_->watch(registrar);
}

void MainWindow::refreshMenus() {
    auto state = commands_.state();
    // at() throws for an id that has no item, so an id changed in buildMenus must be changed here
    // too.
    auto set = [this](const char* id, bool enabled) { actions_.at(id)->setEnabled(enabled); };
    set("menu.file.new-database", state.newDatabase);
    set("menu.file.new-entry", state.newEntry);
    set("menu.file.new-group", state.newGroup);
    set("menu.file.open-database", state.openDatabase);
    set("menu.file.save", state.save);
    set("menu.file.close-database", state.closeDatabase);
    set("menu.edit.copy-username", state.copyUsername);
    set("menu.edit.copy-password", state.copyPassword);
    set("menu.edit.copy-url", state.copyURL);
    set("menu.edit.copy-verification-code", state.copyVerificationCode);
    set("menu.edit.perform-auto-type", state.performAutoType);
    set("menu.edit.edit-entry", state.editEntry);
    set("menu.edit.delete", state.deleteSelection);
    set("menu.edit.find", state.find);
    set("menu.database.lock", state.lock);
    // The command state has no field for the master key, so it is decided here, by the same test
    // as in makeMasterKeyChange; keep the two in step.
    const auto& session = root_.session();
    set("menu.database.change-master-key", session && session->state().kind == DatabaseViewModel::State::Kind::unlocked &&
                                               session->isWritable());
    // Replaces the plain title from buildMenus with the one the command state gives for Delete.
    actions_.at("menu.edit.delete")->setText(trText(state.deleteTitle));
}

QDialog* MainWindow::makeMasterKeyChange(QWidget* parent) {
    const auto& session = root_.session();
    // Tested again because callers other than the menu item aren't held back by its enablement.
    if (!session || session->state().kind != DatabaseViewModel::State::Kind::unlocked || !session->isWritable())
        return nullptr;
    // The sheet keeps the check that was set when it was made; a later setOwnerCheck affects only
    // sheets made afterwards.
    std::shared_ptr<const OwnerCheck> ownerCheck = ownerCheck_;
    auto model = MasterKeyChangeViewModel::forSession(
        session, MasterKeyChangeView::desktopEnvironment(session, [ownerCheck](std::function<void(bool)> done) {
            // The refusal is still delivered through done, so the sheet gets an answer instead of
            // waiting for one.
            if (!ownerCheck) return done(false);
            ownerCheck->confirm(OwnerCheck::Purpose::changeMasterKey, std::move(done));
        }));
    return new MasterKeyChangeView(std::move(model), parent);
}

void MainWindow::showMasterKeyChange() {
    // The downcast holds because makeMasterKeyChange creates no other type of dialog, and a null
    // result stays null through it.
    auto* sheet = static_cast<MasterKeyChangeView*>(makeMasterKeyChange(this));
    if (!sheet) return;
    const auto& session = root_.session();
    // A lock takes the sheet away with the workspace it belongs to.
    std::weak_ptr<DatabaseViewModel> weak = session;
    (new ViewModelBinding(sheet, [weak, sheet] {
        // The weak pointer keeps the open sheet's binding from prolonging the session's life; a
        // session that is gone is treated like a locked one.
        auto current = weak.lock();
        if (!current || current->state().kind != DatabaseViewModel::State::Kind::unlocked) sheet->reject();
    }, ViewModelBinding::FirstValue::skip))->watch(session->registrar(), {"state"}).start();
    openSheet(sheet);
}

void MainWindow::chooseDatabaseFile() {
    // The commands can decline the request, and then no dialog is made.
    if (!commands_.beginOpenDatabase()) return;
    auto* dialog = new QFileDialog(this, tr("Open Database"));
    dialog->setObjectName("open-database-panel");
    startInFolder(dialog, FileDialogKind::openDatabase);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::LookIn, tr("Choose a KeePass .kdbx database to open."));
    // The second type admits files that the system knows only as binary data, as happens where the
    // KeePass type isn't registered.
    dialog->setMimeTypeFilters({"application/x-keepass2", "application/octet-stream"});
    openSheet(dialog, [this, dialog](int result) {
        // Accepting without a file counts as cancelling.
        if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return;
        // Passed on as UTF-8, which is what toStdString produces.
        commands_.openPickedFile(dialog->selectedFiles().front().toStdString());
    });
}

namespace {

// A window of its own is placed by nobody: it would open at the screen's corner.
void centreOver(QWidget& window, const QWidget& owner) {
    // Centred on the owner's frame first; the limits below apply only when the owner has a screen.
    QRect placed(QPoint(), window.size());
    placed.moveCenter(owner.frameGeometry().center());
    if (const QScreen* shown = owner.screen()) {
        const QRect free = shown->availableGeometry();
        // A 600 wide window centred at x 1200 on a screen ending at 1279 would reach to about
        // 1500; this moves it back so that it spans 680 to 1279.
        placed.moveRight(std::min(placed.right(), free.right()));
        placed.moveBottom(std::min(placed.bottom(), free.bottom()));
        // Left and top come last so that they win for a window larger than the screen: one 1400
        // wide on 1280 is first pushed to -120, then back to 0, and runs over on the right, its
        // top left corner in sight.
        placed.moveLeft(std::max(placed.left(), free.left()));
        placed.moveTop(std::max(placed.top(), free.top()));
    }
    window.move(placed.topLeft());
}

}  // namespace

void MainWindow::showAbout() {
    if (!aboutPanel_) {
        aboutPanel_ = new AboutPanel(build_.version, build_.revision,
                                     QIcon(QStringLiteral(":/calvento/qx.lume.calvento.svg")), this);
        // Centred only when made, so asking for an open panel again leaves it where the user moved
        // it.
        centreOver(*aboutPanel_, *this);
    }
    aboutPanel_->show();
    // show() changes nothing for a window already visible, so raising and activating are what
    // bring it to the front.
    aboutPanel_->raise();
    aboutPanel_->activateWindow();
}

AboutPanel* MainWindow::aboutPanel() const { return aboutPanel_.data(); }

void MainWindow::showLicense() {
    showSettings();
    // showSettings has to run first: it ensures that settingsWindow_ is set before it is used
    // here.
    settingsWindow_->showTab(ui::SettingsTab::about);
    settingsWindow_->showAboutPage(1);
}

// Null before the first showSettings, and again once a closed window has been deleted.
SettingsWindow* MainWindow::settingsWindow() const { return settingsWindow_.data(); }

void MainWindow::showSettings() {
    if (!settingsWindow_) {
        SettingsWindow::Dependencies dependencies;
        // Asks the root model at each call, so an open settings window works with the current
        // session even after a change.
        const auto session = [this] { return root_.session(); };
        // The keyring's reads and removals run on the list's workers.
        const auto& queues = root_.list().environment();
        // live() fills the whole environment, so it comes before the lines that replace single
        // members of it.
        dependencies.settings = ui::SettingsWindowModel::Environment::live(session, session);
        dependencies.settings.mainQueue = queues.mainQueue;
        dependencies.settings.workers = queues.workers;
        dependencies.settings.appearanceChanged = [](SettingsService::AppearanceMode mode) { applyAppearance(mode); };
        // "Clear Entries" and Quick AutoFill turned off empty the provider's identity file.
        dependencies.settings.enqueueRemoveAllIdentities = [] { CredentialIdentityUpdater::scheduleClearAll(); };
        dependencies.browser = ui::BrowserExtensionSettingsModel::Environment::live(queues.mainQueue, queues.workers);
        dependencies.list = &root_.list();
        // Copied, as the next window needs the sections again. One added while the window is open
        // appears only in the next window made.
        dependencies.securitySections = settingsSections_;
        // The one cache the entry detail's website icons fill.
        dependencies.clearFaviconCache = [] {
            // There may be no shared service, and then nothing is cleared.
            if (auto service = sharedFaviconService()) service->clearCache();
        };
        dependencies.openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
        dependencies.version = build_.version;
        dependencies.revision = build_.revision;
        settingsWindow_ = new SettingsWindow(std::move(dependencies), this);
        // Closed, it goes: the next one reads the settings afresh, as the rest of the
        // program may have changed them meanwhile.
        settingsWindow_->setAttribute(Qt::WA_DeleteOnClose);
        centreOver(*settingsWindow_, *this);
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closeGranted_) return QMainWindow::closeEvent(event);
    // The guard's answer can arrive after this call has returned, when the window may already be
    // gone.
    QPointer<MainWindow> self(this);
    // close() sends another close event: the granted one passes through the flag.
    bool allowed = closeGuard_.shouldClose(remainingWindowCount(this), [self] {
        if (!self) return;
        // Set only around the close() below, which sends the event that passes at the top of this
        // method without asking again.
        self->closeGranted_ = true;
        self->close();
        // close() may have destroyed the window, hence the second test. Resetting the flag makes a
        // later close of a surviving window ask again.
        if (self) self->closeGranted_ = false;
    });
    if (allowed) return QMainWindow::closeEvent(event);
    // Close events start out accepted, so without this Qt would close the window while the
    // question is still open.
    event->ignore();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Qt sends this event both when the window gains activation and when it loses it;
    // isActiveWindow() tells the root model which of the two happened.
    if (event->type() == QEvent::ActivationChange) root_.handleScenePhaseChange(isActiveWindow());
}

}  // namespace tessaly
