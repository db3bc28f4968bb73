/*
 * Builds the tabbed settings window and keeps it in step with two models and an optional database
 * list. Each tab is made once; its controls send the user's changes to a model, and bindings on
 * the models' registrars call the refresh methods, which write the current state back. Fixed
 * controls are updated in place with their signals blocked, while database, browser and cloud rows
 * are thrown away and made anew. The models must exist before the tabs, and the tabs before the
 * bindings. The pages behind About are built on demand within a stack.
 */
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/AccessibleWindow.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/TabOrder.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/ui/settings/Acknowledgments.hpp"
#include "Tessaly/ui/settings/AutoFillSettings.hpp"
#include "Tessaly/ui/settings/FeedbackMail.hpp"

namespace tessaly {

using ui::SettingsTab;
using Model = ui::SettingsWindowModel;

namespace {

// The parts of a group box that callers go on working with: the box to hide or name, the layout to
// add rows to, and the footer whose text can change. The pointers own nothing; the widgets belong
// to the parent given to addSection.
struct Section {
    QGroupBox* box;
    QVBoxLayout* rows;
    QLabel* footer;
};

// A grouped section: an optional header, its rows, and a footer under them.
Section addSection(QVBoxLayout* page, const QString& header, QWidget* parent) {
    auto* box = new QGroupBox(header, parent);
    auto* column = new QVBoxLayout(box);
    auto* rows = new QVBoxLayout;
    column->addLayout(rows);
    auto* footer = captionLabel({}, box);
    footer->setWordWrap(true);
    footer->hide();
    column->addWidget(footer);
    page->addWidget(box);
    return {box, rows, footer};
}

// A hidden label takes no room in its layout, so a section without a hint shows no gap under its
// rows. Going through this function keeps text and visibility in agreement when a footer changes
// later.
void setFooter(QLabel* footer, const QString& text) {
    footer->setText(text);
    footer->setVisible(!text.isEmpty());
}

// Returns an empty picker for the caller to fill and connect. The picker is made before its label
// because controlLabel needs it, although the label comes first in the row.
QComboBox* addPicker(QVBoxLayout* rows, const QString& title, QWidget* parent) {
    auto* row = new QHBoxLayout;
    auto* picker = new QComboBox(parent);
    auto* label = controlLabel(title, picker, parent);
    picker->setAccessibleName(title);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(picker);
    rows->addLayout(row);
    return picker;
}

// The object name may be null, in which case the toggle stays unnamed, as Quick AutoFill does.
QCheckBox* addToggle(QVBoxLayout* rows, const QString& title, const char* objectName, QWidget* parent) {
    auto* toggle = new QCheckBox(title, parent);
    if (objectName) toggle->setObjectName(objectName);
    rows->addWidget(toggle);
    return toggle;
}

// The page of a tab: a column in a scroll area, its content kept to the top.
QScrollArea* makePage(const char* objectName, QVBoxLayout*& column) {
    // Made without a parent: the tab widget, stack or layout that the page is added to takes
    // ownership. The inner column comes back through the reference argument. Callers end it with a
    // stretch, which takes up spare height and holds the sections at the top.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(objectName);
    // Lets the content follow the size of the viewport, so wrapped captions adapt to the width of
    // the window. Without it the content widget would keep its own size.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page scrolls for the fields it holds; it is no Tab stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget(scroll);
    column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    scroll->setWidget(content);
    return scroll;
}

// Empties a layout so that it can be filled again. A layout item does not own its widget, so the
// widget is released separately, and with deleteLater, because a rebuild can start from a signal
// of one of these very rows. One level of nested layout is handled; deeper layouts must sit inside
// a row widget, which takes them along.
void clearLayout(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        if (auto* inner = item->layout()) {
            while (auto* innerItem = inner->takeAt(0)) {
                if (auto* widget = innerItem->widget()) widget->deleteLater();
                delete innerItem;
            }
        }
        delete item;
    }
}

// The bundled picture of a symbol the texts name, else the desktop theme's.
QIcon symbolOr(const char* symbol, const char* themeName, QStyle::StandardPixmap fallback) {
    return hasSymbolIcon(symbol) ? symbolIcon(symbol) : themeIcon(themeName, fallback);
}

// Stores the integer value of each case as the item's data. The slots cast that number back and
// select searches for it, so the position of an item in the list carries no meaning and may
// change.
template <class E>
void fillEnumeration(QComboBox* picker) {
    for (auto value : SettingsService::allCases<E>()) {
        picker->addItem(trText(SettingsService::displayName(value)), static_cast<int>(value));
    }
}

// Shows a value from the model without emitting the index signals. If no item carries the value,
// findData gives -1 and the picker ends up with nothing selected.
void select(QComboBox* picker, int value) {
    QSignalBlocker blocker(picker);
    picker->setCurrentIndex(picker->findData(value));
}

// Unlike a picker's activated signal, toggled is also emitted when code changes the state. Without
// the blocker each refresh would send the value it had just read back to the model.
void check(QCheckBox* toggle, bool on) {
    QSignalBlocker blocker(toggle);
    toggle->setChecked(on);
}

QPushButton* linkButton(const QString& title, const char* iconName, const char* objectName, QWidget* parent) {
    // A button reads "&" as a mnemonic mark.
    auto* button = new QPushButton(themeIcon(iconName, QStyle::SP_CommandLink), QString(title).replace('&', "&&"), parent);
    // Screen readers get the title with its single "&": "License & Source Code" is drawn from a
    // button text that contains "&&", and that doubled form should not be read out.
    button->setAccessibleName(title);
    if (objectName) button->setObjectName(objectName);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setStyleSheet(QStringLiteral("text-align: left;"));
    return button;
}

// Returns a bare layout, which the caller has to add to a section. When valueLabel is given it
// receives the label on the right, so that its text can be set or its object name given later.
QHBoxLayout* valueRow(const QString& label, const QString& value, QWidget* parent, QLabel** valueLabel = nullptr) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(label, parent));
    row->addStretch(1);
    auto* shown = plainLabel(value, parent);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(shown);
    if (valueLabel) *valueLabel = shown;
    return row;
}

}  // namespace

SettingsWindow::SettingsWindow(Dependencies dependencies, QWidget* parent)
    : QWidget(parent, Qt::Window), dependencies_(std::move(dependencies)) {
    publishAsWindow(this);
    setObjectName("settings-window");
    setWindowTitle(tr("Settings"));
    // Both models come before the tabs, since makeSecurityTab already asks model_ whether screen
    // capture can be blocked, and the bindings further down watch the registrars of both.
    model_ = std::make_unique<Model>(dependencies_.settings);
    browser_ = std::make_unique<ui::BrowserExtensionSettingsModel>(dependencies_.browser);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("settings.tabs");
    // Tab positions are cast to SettingsTab and back, here in the currentChanged slot and in
    // showTab. The order of these five calls must therefore follow the enumerators; swapping two
    // of them would store and open the wrong tab.
    tabs_->addTab(makeSecurityTab(), symbolOr("lock.shield", "security-high", QStyle::SP_VistaShield), tr("Security"));
    tabs_->addTab(makeAutoFillTab(), symbolOr("text.cursor", "input-keyboard", QStyle::SP_FileDialogDetailedView), tr("AutoFill"));
    tabs_->addTab(makeDisplayTab(), symbolOr("eye.fill", "preferences-desktop-display", QStyle::SP_DesktopIcon), tr("Display"));
    tabs_->addTab(makeCloudTab(), symbolOr("icloud", "folder-cloud", QStyle::SP_DriveNetIcon), tr("Cloud"));
    tabs_->addTab(makeAboutTab(), symbolOr("info.circle", "help-about", QStyle::SP_MessageBoxInformation), tr("About"));
    tabs_->tabBar()->setAccessibleName(tr("Settings"));
    column->addWidget(tabs_);
    // Connected after the tabs are added, because the first tab put into an empty QTabWidget
    // becomes current and emits this signal. Connecting earlier would write that to the model as
    // if the user had picked a tab. Turning to AutoFill also reads the databases and the provider
    // state again.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        model_->setSelectedTab(static_cast<SettingsTab>(index));
        if (static_cast<SettingsTab>(index) == SettingsTab::autofill && dependencies_.list) {
            dependencies_.list->reload();
            dependencies_.list->refreshAutoFillProviderState();
        }
    });
    resize(600, 620);
    setMinimumSize(540, 520);

    (new ViewModelBinding(this, [this] { refreshValues(); }))->watch(model_->registrar, {"values"}).start();
    (new ViewModelBinding(this, [this] { refreshCloudRows(); }))
        ->watch(model_->registrar, {"cloudAccounts", "signingOutAccounts"})
        .start();
    (new ViewModelBinding(this, [this] { presentSignOutFailure(); }))->watch(model_->registrar, {"signOutFailure"}).start();
    (new ViewModelBinding(this, [this] { refreshBrowserRows(); }))->watch(browser_->registrar).start();
    // The database list is optional. Without one there is no registrar to watch, so the rows are
    // filled once here, which gives the "No databases added yet" caption and an unknown provider
    // state.
    if (dependencies_.list) {
        (new ViewModelBinding(this, [this] { refreshDatabases(); }))
            ->watch(dependencies_.list->registrar, {"databases", "isAutoFillProviderEnabled"})
            .start();
    } else {
        refreshDatabases();
    }
    // Every return to the program asks the provider state again (the desktop may have changed it).
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A hidden window skips the query, and nothing is lost by that, as showEvent asks for the
        // state itself.
        if (state == Qt::ApplicationActive && isVisible()) applicationBecameActive();
    });
}

// Cuts off callbacks that could reach a window already half destroyed. An alert that is still open
// emits destroyed when it goes, and the slot in presentSignOutFailure would then read model_,
// which has been freed by that time.
SettingsWindow::~SettingsWindow() {
    browser_->stopObserving();
    // Its end comes after the model's.
    if (signOutFailureAlert_) signOutFailureAlert_->disconnect(this);
}

// Qt sends ShortcutOverride before the key press. Accepting it claims Escape as an ordinary key,
// so a shortcut bound to Escape does not swallow it, and the KeyPress that follows closes the
// window. Escape with a modifier, and every other key, goes on to QWidget.
bool SettingsWindow::event(QEvent* event) {
    // Escape closes the window, as it does a dialog.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            if (event->type() == QEvent::KeyPress) close();
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window opens on the first control of its tab, as a dialog does; the tabs are one
    // Shift+Tab away.
    if (!focusWidget()) {
        // focusWidget still names the last focused child after the window was hidden, so a window
        // shown again keeps the user's place and this step is passed over. A page without a tab
        // stop leaves the focus alone.
        if (QWidget* first = firstTabStop(tabs_->currentWidget())) first->setFocus(Qt::TabFocusReason);
    }
    // The first showing follows the reads of the construction; later ones read again.
    if (shownBefore_) {
        model_->reloadCloudAccounts();
        browser_->reload();
    }
    shownBefore_ = true;
    // Paired with the stopObserving call in hideEvent, so observation started here ends when the
    // window is hidden.
    browser_->startObserving();
    if (dependencies_.list) {
        dependencies_.list->reload();
        dependencies_.list->refreshAutoFillProviderState();
    }
}

void SettingsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    browser_->stopObserving();
}

void SettingsWindow::applicationBecameActive() {
    if (dependencies_.list) dependencies_.list->refreshAutoFillProviderState();
}

// Asking for About leads to its first page even if the licence was left open. The explicit call is
// needed because setCurrentIndex emits nothing when the tab is already current.
void SettingsWindow::showTab(SettingsTab tab) {
    tabs_->setCurrentIndex(static_cast<int>(tab));
    if (tab == SettingsTab::about) showAboutPage(0);
}

// MARK: Security

QWidget* SettingsWindow::makeSecurityTab() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.tab.security", page);
    QWidget* content = scroll->widget();

    auto lock = addSection(page, {}, content);
    lockPolicy_ = addPicker(lock.rows, tr("Lock Automatically"), content);
    lockPolicy_->setObjectName("settings.lock-policy.picker");
    fillEnumeration<SettingsService::MacLockPolicy>(lockPolicy_);
    autoLock_ = addPicker(lock.rows, tr("Auto-Lock Timeout"), content);
    fillEnumeration<SettingsService::AutoLockTimeout>(autoLock_);
    // No biometric unlock on this desktop: the Touch ID toggle and its sentence are left out.
    setFooter(lock.footer, tr("Calvento always locks on screen lock, screensaver, system sleep, and user switching. "
                              "The stricter option also locks whenever another app becomes active."));
    // The activated signal is emitted for a choice made by the user, not for an index set by code,
    // so refreshValues does not come back through here. The item's data is the integer that
    // fillEnumeration stored.
    connect(lockPolicy_, &QComboBox::activated, this, [this] {
        model_->setMacLockPolicy(static_cast<SettingsService::MacLockPolicy>(lockPolicy_->currentData().toInt()));
    });
    connect(autoLock_, &QComboBox::activated, this, [this] {
        model_->setAutoLockTimeout(static_cast<SettingsService::AutoLockTimeout>(autoLock_->currentData().toInt()));
    });

    auto reopen = addSection(page, {}, content);
    reopenLastEntry_ = addToggle(reopen.rows, tr("Reopen Last Entry After Unlock"), "settings.reopen-last-entry.toggle",
                                 content);
    setFooter(reopen.footer, tr("When you unlock a database that locked while you were viewing an entry, Calvento "
                                "shows that entry again. Opening a database always starts at the top."));
    connect(reopenLastEntry_, &QCheckBox::toggled, this, [this](bool on) { model_->setReopenLastEntryAfterUnlock(on); });

    // Sections supplied from outside are placed between the reopen option and Screen Privacy, in
    // the order given. An empty function and one that returns null are both passed over, so a
    // supplier can decide at this point to show nothing.
    for (const auto& make : dependencies_.securitySections) {
        if (auto* section = make ? make(content) : nullptr) page->addWidget(section);
    }

    auto privacy = addSection(page, tr("Screen Privacy"), content);
    blockCapture_ = addToggle(privacy.rows, tr("Block Screen Capture"), "settings.block-screen-capture.toggle", content);
    // Availability is read once, while the tab is built. refreshValues later changes the check
    // mark but not whether the toggle can be used.
    blockCapture_->setEnabled(model_->isBlockScreenCaptureAvailable());
    blur_ = addToggle(privacy.rows, tr("Blur Windows When Inactive"), "settings.blur-when-inactive.toggle", content);
    setFooter(privacy.footer,
              tr("Linux desktops cannot keep a window out of screenshots or screen recordings, so Block Screen Capture "
                 "is unavailable. Blur Windows When Inactive covers Calvento's windows whenever another app is in "
                 "front."));
    connect(blockCapture_, &QCheckBox::toggled, this, [this](bool on) { model_->setBlockScreenCapture(on); });
    connect(blur_, &QCheckBox::toggled, this, [this](bool on) { model_->setBlurWhenInactive(on); });

    auto clipboard = addSection(page, tr("Clipboard"), content);
    clipboard_ = addPicker(clipboard.rows, tr("Clipboard Clear Timeout"), content);
    fillEnumeration<SettingsService::ClipboardTimeout>(clipboard_);
    requireAuth_ = addToggle(clipboard.rows, tr("Require Authentication to Copy Passwords"),
                             "settings.require-auth-to-copy.toggle", content);
    setFooter(clipboard.footer, tr("Copied values are cleared after this timeout (unless you copied something else "
                                   "since) and are marked as secret for clipboard managers that honour it."));
    connect(clipboard_, &QComboBox::activated, this, [this] {
        model_->setClipboardTimeout(static_cast<SettingsService::ClipboardTimeout>(clipboard_->currentData().toInt()));
    });
    connect(requireAuth_, &QCheckBox::toggled, this, [this](bool on) { model_->setRequireAuthenticationToCopy(on); });
    page->addStretch(1);
    return scroll;
}

// MARK: AutoFill

QWidget* SettingsWindow::makeAutoFillTab() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.tab.autofill", page);
    QWidget* content = scroll->widget();

    auto status = addSection(page, {}, content);
    // The value starts out empty. refreshAutoFillStatus fills it, along with the section's footer,
    // which is kept below as providerExplanation_ because its sentence depends on the provider
    // state.
    status.rows->addLayout(valueRow(trText(ui::AutoFillSettings::statusLabel), {}, content, &providerStatus_));
    providerStatus_->setObjectName("settings.autofill.provider-status");
    turnOnAutoFill_ = new QPushButton(trText(ui::AutoFillSettings::turnOnTitle), content);
    turnOnAutoFill_->setObjectName("settings.autofill.turn-on");
    turnOnAutoFill_->setAutoDefault(false);
    status.rows->addWidget(turnOnAutoFill_, 0, Qt::AlignLeft);
    connect(turnOnAutoFill_, &QPushButton::clicked, this, [this] {
        if (dependencies_.list) dependencies_.list->requestAutoFillEnable(alertPresenter(this));
    });
    providerExplanation_ = status.footer;

    auto quick = addSection(page, {}, content);
    quickAutoFill_ = addToggle(quick.rows, tr("Quick AutoFill"), nullptr, content);
    setFooter(quick.footer, trText(ui::AutoFillSettings::quickAutoFillFooter));
    connect(quickAutoFill_, &QCheckBox::toggled, this, [this](bool on) {
        model_->setQuickAutoFillEnabled(on);
        // The hints under Databases take this setting into account, so they are worked out again.
        // The model has to be changed first, since refreshDatabases reads the setting from there.
        refreshDatabases();
    });

    auto databases = addSection(page, tr("Databases"), content);
    databaseRows_ = databases.rows;
    databaseHints_ = databases.footer;

    auto clear = addSection(page, {}, content);
    auto* clearButton = new QPushButton(tr("Clear AutoFill Entries"), content);
    clearButton->setObjectName("settings.autofill.clear-entries");
    clearButton->setAutoDefault(false);
    clear.rows->addWidget(clearButton, 0, Qt::AlignLeft);
    connect(clearButton, &QPushButton::clicked, this, [this] { confirmClearEntries(); });

    auto browser = addSection(page, tr("Browser Extension"), content);
    browserEnabled_ = addToggle(browser.rows, tr("Allow Browser Extension"), "settings.browser.enabled", content);
    // The pairings get a layout of their own inside the section, so that refreshBrowserRows can
    // clear them without removing the toggle above.
    browserRows_ = new QVBoxLayout;
    browser.rows->addLayout(browserRows_);
    setFooter(browser.footer, trText(ui::BrowserExtensionSettingsModel::footer));
    connect(browserEnabled_, &QCheckBox::toggled, this, [this](bool on) { browser_->setEnabled(on); });
    page->addStretch(1);
    return scroll;
}

// Works with three states: on, off, and unknown, which is an empty optional and also what a window
// without a database list gets. The status text, the button and the explanation are derived from
// the one value read here, so they cannot disagree.
void SettingsWindow::refreshAutoFillStatus() {
    std::optional<bool> state = dependencies_.list ? dependencies_.list->isAutoFillProviderEnabled() : std::nullopt;
    auto text = ui::AutoFillSettings::statusText(state);
    // The dash is no word to translate.
    providerStatus_->setText(state ? trText(text) : qs(text));
    // Repeats the text set just above for assistive tools, so it has to stay after setText; placed
    // before, it would describe the previous state.
    providerStatus_->setAccessibleDescription(providerStatus_->text());
    turnOnAutoFill_->setVisible(ui::AutoFillSettings::offersTurnOn(state));
    auto explanation = ui::AutoFillSettings::statusExplanation(state);
    setFooter(providerExplanation_, explanation ? trText(*explanation) : QString());
}

// Rebuilds the status, the rows and the hints together. It runs when the list reports a change and
// when Quick AutoFill is toggled, and it reads everything anew, so it can be called at any time
// once the AutoFill tab has been made.
void SettingsWindow::refreshDatabases() {
    refreshAutoFillStatus();
    clearLayout(databaseRows_);
    std::vector<DatabaseReference> databases;
    if (dependencies_.list) databases = dependencies_.list->databases();
    // The rows live in a layout, which cannot be a widget's parent. The footer sits in the same
    // group box, so its parent is the box that should own the new rows.
    QWidget* content = databaseHints_->parentWidget();
    if (databases.empty()) {
        auto* none = captionLabel(tr("No databases added yet"), content);
        none->setObjectName("settings.autofill.no-databases");
        databaseRows_->addWidget(none);
    }
    // The rows are made anew after the rest of the tab: Tab must still reach them where they
    // stand, between Quick AutoFill and "Clear AutoFill Entries".
    QWidget* before = quickAutoFill_;
    for (const auto& reference : databases) {
        // A name from the list is shown as it stands.
        auto* toggle = new QCheckBox(qs(reference.displayName()), content);
        // setTabOrder puts the second widget straight after the first, so each row is chained to
        // the one before it. With databases A and B the order becomes Quick AutoFill, A, B, and
        // then whatever used to follow Quick AutoFill.
        setTabOrder(before, toggle);
        before = toggle;
        toggle->setObjectName(qs("settings.autofill.database-toggle." + reference.id.string()));
        // Set before the slot is connected; otherwise showing a database that is already enabled
        // would report a change to the list.
        toggle->setChecked(reference.autoFillEnabled);
        // The slot needs a copy of the id, because the vector that reference points into is gone
        // when this method returns.
        Uuid id = reference.id;
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
            if (dependencies_.list) dependencies_.list->setAutoFillEnabled(on, id);
        });
        databaseRows_->addWidget(toggle);
    }
    QStringList hints;
    std::optional<bool> state = dependencies_.list ? dependencies_.list->isAutoFillProviderEnabled() : std::nullopt;
    // There may be several hints, or none. They are joined with a blank line between them, and an
    // empty result makes setFooter hide the label.
    for (auto hint : ui::AutoFillSettings::databaseHints(state, model_->quickAutoFillEnabled(), databases)) {
        hints << trText(hint);
    }
    setFooter(databaseHints_, hints.join(QStringLiteral("\n\n")));
}

// Clears nothing itself; the alert and its choices come from the model. The confirming button is
// picked out by its role, which holds whatever its translated title or its place in the box.
void SettingsWindow::confirmClearEntries() {
    auto* box = presentAlert(this, model_->clearEntriesAlert());
    for (auto* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) {
            button->setObjectName("settings.autofill.clear-entries.confirm");
        }
    }
}

void SettingsWindow::refreshBrowserRows() {
    {
        // Keeps the toggle from calling setEnabled with the state just read from the model. The
        // enclosing braces end the blocking before the rows are built.
        QSignalBlocker blocker(browserEnabled_);
        browserEnabled_->setChecked(browser_->isEnabled());
    }
    clearLayout(browserRows_);
    QWidget* content = browserEnabled_->parentWidget();
    auto rows = browser_->rows();
    using Loading = ui::BrowserExtensionSettingsModel::Loading;
    // A read again of rows already shown keeps them without a flicker.
    const bool failed = browser_->loading() == Loading::failed;
    // Sorts out what stands above the pairings: a failure text, a loading text while there is
    // nothing to show yet, or the note that no browser is connected. The rows are added whatever
    // the case, so after a failed read with two known pairings the failure line appears with both
    // of them beneath it.
    if (failed || (browser_->loading() == Loading::inProgress && rows.empty())) {
        auto* state = captionLabel(trText(failed ? ui::BrowserExtensionSettingsModel::failedText
                                                 : ui::BrowserExtensionSettingsModel::loadingText),
                                   content);
        state->setObjectName(failed ? "settings.browser.failed" : "settings.browser.loading");
        state->setWordWrap(true);
        browserRows_->addWidget(state);
    } else if (rows.empty()) {
        auto* none = captionLabel(tr("No browsers connected."), content);
        none->setObjectName("settings.browser.none");
        browserRows_->addWidget(none);
    }
    for (const auto& row : rows) {
        auto* line = new QWidget(content);
        line->setObjectName("settings.browser.pairing");
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        // The general title "Browser" is a word of the interface and gets translated; other titles
        // are shown as the model gives them.
        texts->addWidget(plainLabel(row.title == "Browser" ? tr("Browser") : qs(row.title), line));
        auto* detail = captionLabel(qs(row.detail), line);
        texts->addWidget(detail);
        if (row.lastUsed) texts->addWidget(captionLabel(qs(*row.lastUsed), line));
        layout->addLayout(texts, 1);
        auto* remove = new QPushButton(tr("Remove"), line);
        remove->setObjectName("settings.browser.remove");
        // Each button reads "Remove", so the accessible name from the row is what tells a screen
        // reader user which pairing it belongs to.
        remove->setAccessibleName(qs(row.removeAccessibleName));
        remove->setAutoDefault(false);
        layout->addWidget(remove, 0, Qt::AlignVCenter);
        // Copied for the slot, since row belongs to a local list that no longer exists when the
        // button is clicked.
        std::string id = row.id;
        connect(remove, &QPushButton::clicked, this, [this, id] { browser_->remove(id); });
        browserRows_->addWidget(line);
    }
}

// MARK: Display

QWidget* SettingsWindow::makeDisplayTab() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.tab.display", page);
    QWidget* content = scroll->widget();

    auto theme = addSection(page, {}, content);
    theme_ = addPicker(theme.rows, tr("Theme"), content);
    theme_->setObjectName("settings.display.theme-picker");
    fillEnumeration<SettingsService::AppearanceMode>(theme_);
    connect(theme_, &QComboBox::activated, this, [this] {
        model_->setAppearanceMode(static_cast<SettingsService::AppearanceMode>(theme_->currentData().toInt()));
    });

    auto icons = addSection(page, {}, content);
    usageStats_ = addToggle(icons.rows, tr("Show Usage Stats in Database List"), "settings.display.usage-stats-toggle",
                            content);
    favicons_ = addToggle(icons.rows, tr("Download Website Favicons"), "settings.display.favicons-toggle", content);
    faviconsFooter_ = icons.footer;
    connect(usageStats_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowDatabaseUsageStats(on); });
    connect(favicons_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowWebsiteIcons(on); });

    auto list = addSection(page, tr("Entry List"), content);
    sortOrder_ = addPicker(list.rows, tr("Default Sort Order"), content);
    for (auto order : DatabaseViewModelTypes::allSortOrders) {
        sortOrder_->addItem(trText(displayName(order)), static_cast<int>(order));
    }
    sortDirection_ = addPicker(list.rows, tr("Sort Direction"), content);
    // The model holds the direction as a bool, and the picker's data stands in for it as 1 or 0.
    // The slot below compares with 1 and refreshValues selects 1 or 0, so the three places have to
    // agree.
    sortDirection_->addItem(tr("Ascending"), 1);
    sortDirection_->addItem(tr("Descending"), 0);
    connect(sortOrder_, &QComboBox::activated, this, [this] {
        model_->setSortOrder(static_cast<Model::SortOrder>(sortOrder_->currentData().toInt()));
    });
    connect(sortDirection_, &QComboBox::activated, this,
            [this] { model_->setSortAscending(sortDirection_->currentData().toInt() == 1); });

    auto cache = addSection(page, {}, content);
    // The box is kept so that refreshValues can hide the whole section, and the button with it,
    // while website icons are turned off.
    faviconCache_ = cache.box;
    auto* clear = new QPushButton(tr("Clear Favicon Cache"), content);
    clear->setObjectName("settings.display.clear-favicon-cache");
    clear->setAutoDefault(false);
    cache.rows->addWidget(clear, 0, Qt::AlignLeft);
    connect(clear, &QPushButton::clicked, this, [this] {
        if (dependencies_.clearFaviconCache) dependencies_.clearFaviconCache();
    });
    page->addStretch(1);
    return scroll;
}

// Copies the model's settings into the controls, and is bound to "values", so it also follows a
// change that one of these controls has just made. That does not go round in circles, because
// select and check block the signals that would write to the model again. The controls of the
// Security, AutoFill and Display tabs must all exist before it runs.
void SettingsWindow::refreshValues() {
    select(lockPolicy_, static_cast<int>(model_->macLockPolicy()));
    select(autoLock_, static_cast<int>(model_->autoLockTimeout()));
    check(reopenLastEntry_, model_->reopenLastEntryAfterUnlock());
    check(blockCapture_, model_->showsBlockScreenCaptureOn());
    check(blur_, model_->blurWhenInactive());
    select(clipboard_, static_cast<int>(model_->clipboardTimeout()));
    check(requireAuth_, model_->requireAuthenticationToCopy());
    check(quickAutoFill_, model_->quickAutoFillEnabled());
    select(theme_, static_cast<int>(model_->appearanceMode()));
    check(usageStats_, model_->showDatabaseUsageStats());
    check(favicons_, model_->showWebsiteIcons());
    setFooter(faviconsFooter_, model_->showWebsiteIcons()
                                   ? tr("Fetches icons from DuckDuckGo. Only the website domain is sent.")
                                   : QString());
    faviconCache_->setVisible(model_->showWebsiteIcons());
    select(sortOrder_, static_cast<int>(model_->sortOrder()));
    select(sortDirection_, model_->sortAscending() ? 1 : 0);
}

// MARK: Cloud

QWidget* SettingsWindow::makeCloudTab() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.tab.cloud", page);
    QWidget* content = scroll->widget();
    auto accounts = addSection(page, tr("Cloud Accounts"), content);
    // The section is left empty here. Its rows and footer are kept for refreshCloudRows, which is
    // bound to the accounts and to the sign-outs in progress.
    cloudRows_ = accounts.rows;
    cloudFooter_ = accounts.footer;
    page->addStretch(1);
    return scroll;
}

void SettingsWindow::refreshCloudRows() {
    clearLayout(cloudRows_);
    QWidget* content = cloudFooter_->parentWidget();
    const auto& accounts = model_->cloudAccounts();
    if (accounts.empty()) {
        auto* none = captionLabel(tr("No cloud accounts connected"), content);
        none->setObjectName("settings.cloud.none");
        cloudRows_->addWidget(none);
    }
    for (const auto& account : accounts) {
        auto* line = new QWidget(content);
        line->setObjectName(qs("settings.cloud.account." + account.id));
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(line);
        auto kind = cloudProviderKind(account.provider);
        // The provider's own symbol; an unknown kind shows the cloud.
        QIcon image = kind == CloudProviderKind::ftp
                          ? symbolOr("externaldrive.connected.to.line.below", "network-server", QStyle::SP_DriveNetIcon)
                      : kind == CloudProviderKind::webDAV ? symbolOr("server.rack", "network-server", QStyle::SP_DriveNetIcon)
                                                          : symbolOr("icloud", "folder-cloud", QStyle::SP_DriveNetIcon);
        icon->setPixmap(image.pixmap(18, 18));
        layout->addWidget(icon);
        // The name as stored: never a key to translate, never markup.
        auto* name = plainLabel(qs(account.displayName), line);
        name->setObjectName("settings.cloud.account.label");
        layout->addWidget(name, 1);
        // The keyring may take its time: the button waits, the window answers.
        const bool signingOut = model_->isSigningOut(account);
        auto* signOut = new QPushButton(signingOut ? tr("Signing Out\u2026") : tr("Sign Out"), line);
        signOut->setObjectName("settings.cloud.signout.button");
        signOut->setAutoDefault(false);
        // While the sign-out runs, the button cannot be clicked a second time for the same
        // account. The next rebuild after it ends creates an enabled one.
        signOut->setEnabled(!signingOut);
        layout->addWidget(signOut);
        // The loop variable refers into the model's own list, which can change before the user
        // clicks, so the slot carries a copy of the account.
        CloudAccount copy = account;
        connect(signOut, &QPushButton::clicked, this, [this, copy] { confirmSignOut(copy); });
        cloudRows_->addWidget(line);
    }
    setFooter(cloudFooter_, accounts.empty()
                                ? tr("Add a cloud database from the database list to connect an account.")
                                : tr("Signing out disconnects future syncs but keeps cached cloud databases available "
                                     "until you remove them."));
}

// The request comes first because it tells the model which account is meant; signOutAlert takes no
// argument and can know the account only from there.
void SettingsWindow::confirmSignOut(const CloudAccount& account) {
    model_->requestSignOut(account);
    presentAlert(this, model_->signOutAlert());
}

// Shows one failure at a time. If an alert is open, the call returns, and the slot on that alert's
// destruction looks again for a failure. There the pointer has to be reset before the call, or the
// check at the top would return at once.
void SettingsWindow::presentSignOutFailure() {
    if (!model_->signOutFailure() || signOutFailureAlert_) return;
    signOutFailureAlert_ = presentAlert(this, model_->signOutFailureAlert());
    // Another account's failure that came meanwhile shows next.
    connect(signOutFailureAlert_, &QObject::destroyed, this, [this] {
        signOutFailureAlert_ = nullptr;
        presentSignOutFailure();
    });
}

// MARK: About

QWidget* SettingsWindow::makeAboutTab() {
    auto* tab = new QWidget;
    auto* column = new QVBoxLayout(tab);
    // The pages in the stack bring their own margins, so the tab adds none around them.
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    aboutBack_ = new QToolButton(tab);
    aboutBack_->setObjectName("settings.about.back");
    aboutBack_->setIcon(themeIcon("go-previous", QStyle::SP_ArrowBack));
    aboutBack_->setText(tr("Back"));
    aboutBack_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    aboutBack_->setAutoRaise(true);
    header->addWidget(aboutBack_);
    aboutTitle_ = new QLabel(tab);
    QFont titleFont = aboutTitle_->font();
    titleFont.setWeight(QFont::DemiBold);
    aboutTitle_->setFont(titleFont);
    header->addWidget(aboutTitle_, 1, Qt::AlignCenter);
    header->setContentsMargins(8, 4, 8, 0);
    column->addLayout(header);
    aboutStack_ = new QStackedWidget(tab);
    aboutStack_->setObjectName("settings.about.stack");
    column->addWidget(aboutStack_, 1);
    connect(aboutBack_, &QToolButton::clicked, this, [this] { showAboutPage(0); });

    QVBoxLayout* page = nullptr;
    auto* root = makePage("settings.tab.about", page);
    QWidget* content = root->widget();
    // Captures only the window, and is copied into the slots below, as this local object is gone
    // by the time a button is clicked. Without an openURL function a click does nothing.
    auto open = [this](const std::string& url) {
        if (dependencies_.openURL) dependencies_.openURL(QUrl(qs(url)));
    };

    auto support = addSection(page, tr("Support"), content);
    // Without a mail address URL the Support section would be an empty box, so it is hidden as a
    // whole. Further down, the contact button is merely left out, since its section has other
    // rows.
    if (auto url = ui::FeedbackMail::mailtoURL(tr("Calvento Feedback").toStdString(), "")) {
        auto* feedback = linkButton(tr("Send Feedback"), "mail-send", "settings.send-feedback", content);
        connect(feedback, &QPushButton::clicked, this, [open, url = *url] { open(url); });
        support.rows->addWidget(feedback, 0, Qt::AlignLeft);
    } else {
        support.box->hide();
    }

    auto about = addSection(page, tr("About"), content);
    about.rows->addLayout(valueRow(tr("App"), QStringLiteral("Calvento"), content));
    QLabel* version = nullptr;
    // An absent version or revision stays an empty optional, which leaves it to bundleVersionText
    // to choose the wording. The views refer to strings held in dependencies_, so they are valid
    // during the call.
    std::optional<std::string_view> versionInput, revisionInput;
    if (dependencies_.version) versionInput = *dependencies_.version;
    if (dependencies_.revision) revisionInput = *dependencies_.revision;
    about.rows->addLayout(valueRow(tr("Version"), qs(ui::About::bundleVersionText(versionInput, revisionInput)),
                                   content, &version));
    version->setObjectName("settings.about.version");
    if (auto url = ui::FeedbackMail::mailtoURL(tr("Calvento Support").toStdString(), "")) {
        auto* contact = linkButton(tr("Contact Support"), "mail-message-new", "settings.about.contact", content);
        connect(contact, &QPushButton::clicked, this, [open, url = *url] { open(url); });
        about.rows->addWidget(contact, 0, Qt::AlignLeft);
    }
    auto* license = linkButton(tr("License & Source Code"), "text-x-generic", "settings.about.license", content);
    connect(license, &QPushButton::clicked, this, [this] { showAboutPage(1); });
    about.rows->addWidget(license, 0, Qt::AlignLeft);
    auto* acknowledgments =
        linkButton(tr("Acknowledgments"), "document-properties", "settings.about.acknowledgments", content);
    connect(acknowledgments, &QPushButton::clicked, this, [this] { showAboutPage(2); });
    about.rows->addWidget(acknowledgments, 0, Qt::AlignLeft);

    // tr expects a null-terminated string, so the sentence's view must cover a whole literal;
    // data() would otherwise run past the end of the view. The translated sentence passes through
    // std::string because credits does not work on QString.
    auto* credits = captionLabel(qs(ui::About::credits(tr(ui::About::acknowledgmentsSentence.data()).toStdString())), content);
    credits->setObjectName("settings.about.credits");
    credits->setWordWrap(true);
    credits->setTextInteractionFlags(Qt::TextSelectableByMouse);
    page->addWidget(credits);
    page->addStretch(1);

    // The order in the stack fixes the page numbers used by showAboutPage: 0 for this page, 1 for
    // the licence and 2 for the acknowledgments. The last two start as bare widgets.
    aboutStack_->addWidget(root);
    // The licence and the notices are long and rarely read: each page is built the first
    // time it is shown, so opening the window stays quick.
    aboutStack_->addWidget(new QWidget);
    aboutStack_->addWidget(new QWidget);
    // Sets the title and hides the Back button for the first page. It needs the stack filled,
    // since it looks the page up there.
    showAboutPage(0);
    return tab;
}

// Switches to page 0, 1 or 2; another index would run past the titles below. A holder without a
// layout has not been built yet, and giving it one marks it as done, so a later visit reuses the
// page. Page 0 is left out of that test because it is a scroll area, which has no layout set on it
// and would look unbuilt.
void SettingsWindow::showAboutPage(int index) {
    if (auto* holder = aboutStack_->widget(index); index != 0 && holder->layout() == nullptr) {
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(index == 1 ? makeLicensePage() : makeAcknowledgmentsPage());
    }
    aboutStack_->setCurrentIndex(index);
    aboutBack_->setVisible(index != 0);
    // QT_TR_NOOP marks the titles for the translation tools but leaves them in English; the
    // translation happens in the tr call below, each time a page is shown.
    static const char* titles[] = {QT_TR_NOOP("About"), QT_TR_NOOP("License & Source Code"),
                                   QT_TR_NOOP("Acknowledgments")};
    aboutTitle_->setText(tr(titles[index]));
}

QWidget* SettingsWindow::makeLicensePage() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.about.license-page", page);
    QWidget* content = scroll->widget();
    auto* credits = plainLabel(qs(ui::About::credits(tr(ui::About::acknowledgmentsSentence.data()).toStdString())), content);
    credits->setWordWrap(true);
    credits->setTextInteractionFlags(Qt::TextSelectableByMouse);
    page->addWidget(credits);
    // With an empty repository URL the page has no source button. Otherwise the address is copied
    // into a string that the slot can keep.
    if (!ui::About::sourceRepositoryURL().empty()) {
        auto* source = linkButton(tr("Source Code"), "applications-development", "license.source", content);
        std::string url(ui::About::sourceRepositoryURL());
        connect(source, &QPushButton::clicked, this, [this, url] {
            if (dependencies_.openURL) dependencies_.openURL(QUrl(qs(url)));
        });
        page->addWidget(source, 0, Qt::AlignLeft);
    }
    auto* header = plainLabel(tr("GNU General Public License v3.0"), content);
    header->setObjectName("license.header");
    page->addWidget(header);
    auto* text = new QPlainTextEdit(content);
    text->setObjectName("license.text");
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setMinimumHeight(320);
    QFile resource(QStringLiteral(":/settings/LICENSE"));
    // The condition opens the resource before readAll is reached. If that fails, the box shows the
    // name of the licence and where to find it, so it does not stay blank.
    text->setPlainText(resource.open(QIODevice::ReadOnly)
                           ? QString::fromUtf8(resource.readAll())
                           : QStringLiteral("GNU General Public License version 3: https://www.gnu.org/licenses/gpl-3.0.html"));
    // The stretch factor gives spare height to the licence text, which is why this page, unlike
    // the others, does not end with an addStretch.
    page->addWidget(text, 1);
    return scroll;
}

QWidget* SettingsWindow::makeAcknowledgmentsPage() {
    QVBoxLayout* page = nullptr;
    auto* scroll = makePage("settings.about.acknowledgments-page", page);
    QWidget* content = scroll->widget();
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Notices are set smaller than the system's fixed font: 10 points become 8.5.
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    for (const auto& component : ui::acknowledgedComponents()) {
        auto section = addSection(page, qs(component.name), content);
        section.box->setObjectName(qs("settings.acknowledgments." + std::string(component.id)));
        auto* notice = new QPlainTextEdit(content);
        notice->setObjectName("settings.acknowledgments.notice");
        notice->setReadOnly(true);
        notice->setFont(mono);
        // A fixed height keeps a long notice from pushing the next component far down the page;
        // the text scrolls inside its own box.
        notice->setFixedHeight(160);
        // Has to follow setReadOnly, which sets interaction flags of its own. In the reverse order
        // the notice could be selected again.
        notice->setTextInteractionFlags(Qt::NoTextInteraction);
        QFile file(QStringLiteral(":/acknowledgments/") + qs(component.notice));
        // A notice that cannot be opened leaves its box empty, while the footer still names the
        // component's licence.
        notice->setPlainText(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
        section.rows->addWidget(notice);
        setFooter(section.footer, qs(component.license));
    }
    page->addStretch(1);
    return scroll;
}

}  // namespace tessaly
