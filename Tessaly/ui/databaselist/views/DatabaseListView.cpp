/*
 * Shows the list of databases with its toolbar, tip card and empty page, and opens the dialogs
 * that belong to it. User input goes to the screen model as a request and does not open these
 * dialogs directly. The model then changes a watched property, a binding calls the matching
 * present method, and that method compares the state with the dialog it remembers to open, update
 * or close it. When a dialog finishes, it reports back so that the state is cleared. Since dialogs
 * never block, handlers copy what they need instead of keeping pointers into the rows.
 */
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/AccessibleWindow.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/databaselist/AutoFillTipBanner.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseRowDelegate.hpp"

namespace tessaly {

namespace {

// The scale multiplies the point size the label inherits, so 1.3 turns a 10 point font into 13
// points. Plain text keeps a title with angle brackets from being read as markup.
QLabel* headingLabel(const QString& text, QWidget* parent, double scale) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QMessageBox::ButtonRole alertRole(DatabaseListScreenModel::AlertButton::Role role) {
    switch (role) {
        case DatabaseListScreenModel::AlertButton::Role::normal: return QMessageBox::AcceptRole;
        case DatabaseListScreenModel::AlertButton::Role::destructive: return QMessageBox::DestructiveRole;
        case DatabaseListScreenModel::AlertButton::Role::cancel: return QMessageBox::RejectRole;
    }
    // Only a value outside the enumerators gets here.
    return QMessageBox::AcceptRole;
}

// The alert's buttons by their titles, so each carries its identifier.
void nameButtons(QMessageBox* box, const std::vector<std::pair<QString, QString>>& titleAndName) {
    // Matches by the text shown, so the titles passed in must be the same translated strings the
    // box was built with. A button whose title is not found, or has an empty name, keeps the
    // object name it had.
    for (auto* button : box->buttons()) {
        for (const auto& [title, name] : titleAndName)
            if (button->text() == title && !name.isEmpty()) button->setObjectName(name);
    }
}

// A destructive question answers "Cancel" to a stray Return.
void preferCancel(QMessageBox* box) {
    // A box without a reject button keeps the default it already had.
    for (auto* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::RejectRole) box->setDefaultButton(static_cast<QPushButton*>(button));
}

// The list's own keys, before the view's default handling.
class RowKeys final : public QObject {
public:
    // The handler returns true to swallow a key; false lets the watched view process it as usual.
    RowKeys(QObject* parent, std::function<bool(int key)> handle) : QObject(parent), handle_(std::move(handle)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter arrives with KeypadModifier set, so that one is let through. Any
        // other modifier, such as Ctrl or Shift, leaves the key to the view.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        return handle_(key->key());
    }

private:
    std::function<bool(int)> handle_;
};

// The selected row is the open database; the arrow keys move the focus between rows and
// Return opens the focused one. A press still selects, so a drag carries the row pressed.
class DatabaseRows final : public QListView {
public:
    using QListView::QListView;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override {
        // Moves the current index without touching the selection. Calls without an event, such as
        // setCurrentIndex from code, go to the base class and still select the row.
        if (event && event->type() == QEvent::KeyPress) return QItemSelectionModel::NoUpdate;
        return QListView::selectionCommand(index, event);
    }
    // Reached by the keyboard with no row of its own (after the open database was closed,
    // say): the focus shows on the first row, where the next key starts.
    void focusInEvent(QFocusEvent* event) override {
        if (event->reason() != Qt::MouseFocusReason && !currentIndex().isValid() && model()->rowCount() > 0)
            selectionModel()->setCurrentIndex(model()->index(0, 0), QItemSelectionModel::NoUpdate);
        QListView::focusInEvent(event);
    }
};

}  // namespace

DatabaseListView::DatabaseListView(DatabaseListViewModel& list, DatabaseListScreenModel::Environment environment,
                                   std::optional<Uuid> selectedDatabaseID, QWidget* parent, Sheets sheets)
    : QWidget(parent),
      screen_(std::make_unique<DatabaseListScreenModel>(list, std::move(environment))),
      sheets_(std::move(sheets)) {
    // The order below matters: the bindings near the end read rows_, stack_ and autoFillTip_, so
    // these have to exist before any binding starts.
    setObjectName("database-list");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeToolbar());
    autoFillTip_ = makeAutoFillTip();
    column->addWidget(autoFillTip_);

    stack_ = new QStackedWidget(this);
    // The empty page takes index 0 and the list, added later, index 1; refreshContent switches by
    // these numbers.
    stack_->addWidget(makeEmptyState());
    listView_ = new DatabaseRows(stack_);
    listView_->setObjectName("database.list");
    listView_->setAccessibleName(tr("Databases"));
    listView_->setFrameShape(QFrame::NoFrame);
    listView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    listView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listView_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Takes drops only from this same view. The new order comes from the screen model, as the item
    // model never moves its rows.
    listView_->setDragDropMode(QAbstractItemView::InternalMove);
    listView_->setDefaultDropAction(Qt::MoveAction);
    listView_->setDragEnabled(true);
    listView_->setAcceptDrops(true);
    listView_->setDropIndicatorShown(true);
    listView_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Without tracking, the view hears of mouse moves only while a button is held, and rows could
    // not follow the pointer.
    listView_->setMouseTracking(true);
    listView_->viewport()->setAttribute(Qt::WA_Hover);
    listView_->setSpacing(2);
    rows_ = new DatabaseListItemModel(*screen_, this);
    listView_->setModel(rows_);
    listView_->setItemDelegate(new DatabaseRowDelegate(listView_));
    stack_->addWidget(listView_);
    column->addWidget(stack_, 1);

    // The id is kept in two places that must agree: the model answers SelectedRole from it, and
    // the view has its current index. If the database is not listed yet, refreshContent tries the
    // index again on later changes.
    rows_->setSelectedDatabaseID(selectedDatabaseID);
    if (selectedDatabaseID) listView_->setCurrentIndex(rows_->indexOf(*selectedDatabaseID));

    QObject::connect(listView_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (const auto* reference = rows_->reference(index)) {
            // A copy, because the pointer leads into the model's rows and selecting may cause a
            // reload that replaces them.
            auto chosen = *reference;
            screen_->select(chosen);
        }
    });
    QObject::connect(listView_, &QListView::customContextMenuRequested, this,
                     [this](const QPoint& at) { openRowMenu(listView_->indexAt(at), at); });
    // There is no swipe on a desktop: the Delete key asks to remove the selected row;
    // Return opens it.
    listView_->installEventFilter(new RowKeys(listView_, [this](int key) {
        if (key == Qt::Key_Delete) {
            // Works on the current row, the one with the focus. After the arrow keys have moved,
            // that can be another row than the selected one.
            selectedRowAction([this](const DatabaseReference& r) { screen_->requestRemoval(r); });
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            selectedRowAction([this](const DatabaseReference& r) { screen_->select(r); });
            return true;
        }
        // Every other key, the arrows included, stays with the view.
        return false;
    }));
    // Fires only while the focus is in this view or one of its children, so other parts of the
    // window can use the same key.
    auto* refresh = new QShortcut(QKeySequence::Refresh, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    QObject::connect(refresh, &QShortcut::activated, this, [this] { screen_->refresh(); });

    (new ViewModelBinding(this, [this] { refreshContent(); }))
        ->watch(list.registrar, {"databases", "rowStatuses"})
        .watch(screen_->registrar, {"showDatabaseUsageStats"})
        .start();
    (new ViewModelBinding(this, [this] { autoFillTip_->setVisible(screen_->list().shouldShowAutoFillTip()); }))
        ->watch(list.registrar, {"databases", "isAutoFillProviderEnabled", "isAutoFillTipDismissed"})
        .start();
    // Skips the value a property has when the watch starts, so that the present methods run on
    // changes only and no dialog opens halfway through this constructor.
    auto changes = [this](std::function<void()> present) {
        return new ViewModelBinding(this, std::move(present), ViewModelBinding::FirstValue::skip);
    };
    // Properties are watched by name. The compiler does not check these strings, so renaming a
    // property in the model means renaming it here too.
    changes([this] { presentPicker(); })->watch(screen_->registrar, {"pickerState"}).start();
    changes([this] { presentSelectionAlert(); })->watch(screen_->registrar, {"selectionAlert"}).start();
    changes([this] { presentRemoval(); })->watch(screen_->registrar, {"pendingRemoval"}).start();
    changes([this] { presentDiscard(); })->watch(screen_->registrar, {"pendingUploadDiscardTarget"}).start();
    changes([this] { presentRename(); })->watch(screen_->registrar, {"renameTarget"}).start();
    // This state lives in the list model and not in the screen model, hence the other registrar.
    changes([this] { presentPendingUploadAlert(); })->watch(list.registrar, {"pendingUploadAlert"}).start();
    // One binding serves five properties; presentSheets looks at each of them again and does not
    // ask which one changed.
    changes([this] { presentSheets(); })
        ->watch(screen_->registrar, {"detailsReference", "showPasswordGenerator", "activeCloudProvider",
                                     "isDatabaseCreationPresented", "exportRequest"})
        .start();
    // Comes after the watches, so that whatever it changes is already noticed.
    screen_->appear();
    // An alert published before the list was built is shown as well.
    if (list.pendingUploadAlert()) QMetaObject::invokeMethod(this, [this] { presentPendingUploadAlert(); }, Qt::QueuedConnection);
}

DatabaseListView::~DatabaseListView() = default;

QMenu* DatabaseListView::rowMenu() const { return rowMenu_; }
QFileDialog* DatabaseListView::fileDialog() const { return fileDialog_; }

void DatabaseListView::setOnSelectDatabase(std::function<void(const DatabaseReference&)> action) {
    screen_->onSelectDatabase = std::move(action);
}

bool DatabaseListView::event(QEvent* event) {
    // Back in the window: the browsers' setup may have changed meanwhile.
    if (event->type() == QEvent::WindowActivate) screen_->list().refreshAutoFillProviderState();
    // The activation is only observed; the base class still gets every event.
    return QWidget::event(event);
}

// The tip card: title and close button, the message, the button that turns AutoFill on.
QWidget* DatabaseListView::makeAutoFillTip() {
    AutoFillTipBanner banner{[this] { screen_->list().requestAutoFillEnable(alertPresenter(this)); },
                             [this] { screen_->list().dismissAutoFillTip(); }};
    // The outer widget carries the margin around the card. Hiding it hides the gap as well, so the
    // list moves up to the toolbar.
    auto* outer = new QWidget(this);
    auto* margin = new QVBoxLayout(outer);
    margin->setContentsMargins(12, 8, 12, 0);
    auto* card = new QFrame(outer);
    card->setObjectName(AutoFillTipBanner::identifier);
    publishAsGroup(card, trText(AutoFillTipBanner::title));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::AlternateBase);
    margin->addWidget(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    auto* title = new QLabel(trText(AutoFillTipBanner::title), card);
    QFont semibold = title->font();
    semibold.setWeight(QFont::DemiBold);
    title->setFont(semibold);
    // The stretch of 1 gives the title all spare width and pushes the close button to the far
    // edge.
    top->addWidget(title, 1, Qt::AlignTop);
    auto* dismiss = new QToolButton(card);
    dismiss->setObjectName(AutoFillTipBanner::dismissIdentifier);
    dismiss->setIcon(symbolIcon("xmark"));
    dismiss->setAutoRaise(true);
    dismiss->setAccessibleName(trText(AutoFillTipBanner::dismissLabel));
    dismiss->setToolTip(trText(AutoFillTipBanner::dismissLabel));
    top->addWidget(dismiss, 0, Qt::AlignTop);
    column->addLayout(top);
    auto* message = new QLabel(trText(AutoFillTipBanner::message), card);
    message->setWordWrap(true);
    message->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(message);
    auto* enable = new QPushButton(trText(AutoFillTipBanner::enableTitle), card);
    enable->setObjectName(AutoFillTipBanner::enableIdentifier);
    enable->setDefault(true);
    column->addWidget(enable, 0, Qt::AlignLeft);
    // The banner is a local that ends with this method, so each connection keeps its own copy of
    // the action.
    connect(enable, &QPushButton::clicked, this, [on = banner.onEnable] { on(); });
    connect(dismiss, &QToolButton::clicked, this, [off = banner.onDismiss] { off(); });
    // Hidden at first; the binding on the tip's properties decides when it shows.
    outer->setVisible(false);
    return outer;
}

QWidget* DatabaseListView::makeToolbar() {
    auto* toolbar = new QToolBar(this);
    toolbar->setObjectName("database.toolbar");
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(18, 18));
    auto* title = new QLabel(tr("Calvento"), toolbar);
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    title->setFont(font);
    title->setContentsMargins(8, 0, 8, 0);
    toolbar->addWidget(title);
    auto* spacer = new QWidget(toolbar);
    // Takes all spare width, which moves the buttons after it to the far edge.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    auto* add = new QToolButton(toolbar);
    add->setObjectName("database.add.button");
    add->setIcon(themeIcon("list-add", QStyle::SP_FileDialogNewFolder));
    add->setToolTip(tr("Add Database"));
    add->setAccessibleName(tr("Add Database"));
    // A click opens the menu at once; the button has no action of its own.
    add->setPopupMode(QToolButton::InstantPopup);
    add->setMenu(makeAddMenu(add, true));
    toolbar->addWidget(add);

    auto* generator = toolbar->addAction(themeIcon("roll", QStyle::SP_BrowserReload), tr("Password Generator"));
    generator->setToolTip(tr("Password Generator"));
    // The toolbar creates the button for an action when the action is added, so it can be looked
    // up only from here on.
    toolbar->widgetForAction(generator)->setObjectName("database.password-generator.button");
    toolbar->widgetForAction(generator)->setAccessibleName(tr("Password Generator"));
    // A toolbar's own buttons take no focus; these are the list's only way to them by keyboard.
    toolbar->widgetForAction(generator)->setFocusPolicy(Qt::TabFocus);
    QObject::connect(generator, &QAction::triggered, this, [this] { screen_->setShowPasswordGenerator(true); });

    auto* settings = toolbar->addAction(themeIcon("preferences-system", QStyle::SP_FileDialogDetailedView), tr("Settings"));
    settings->setToolTip(tr("Settings"));
    toolbar->widgetForAction(settings)->setObjectName("database.settings.button");
    toolbar->widgetForAction(settings)->setAccessibleName(tr("Settings"));
    toolbar->widgetForAction(settings)->setFocusPolicy(Qt::TabFocus);
    QObject::connect(settings, &QAction::triggered, this, [this] {
        // The settings callback is optional, and calling an empty std::function would throw.
        // Without one the button does nothing.
        if (sheets_.openSettings) sheets_.openSettings();
    });
    return toolbar;
}

// Builds both add menus. The toolbar's has New Database and a section title above the sources; the
// one on the empty page has the sources alone, because a create button stands beside it. Their
// object names differ so that each can be found.
QMenu* DatabaseListView::makeAddMenu(QWidget* parent, bool withNewDatabase) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(withNewDatabase ? "database.add.menu" : "database.empty.add.menu");
    if (withNewDatabase) {
        auto* create = menu->addAction(themeIcon("document-new", QStyle::SP_FileIcon), tr("New Database"));
        create->setObjectName("database.add.new");
        QObject::connect(create, &QAction::triggered, this, [this] { screen_->requestNewDatabase(); });
        const QString section = tr("Import Existing Database");
        menu->addSection(section);
        // The style sizes a menu by its items' texts, not by a section's title.
        menu->setMinimumWidth(menu->fontMetrics().horizontalAdvance(section) +
                              2 * (menu->style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, menu) +
                                   menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu)) +
                              32);
    }
    // Sources without a provider get a translated title and a folder icon as the fallback;
    // provider sources get a network drive icon.
    for (const auto& source : DatabaseListScreenModel::addSources()) {
        // Provider names are shown as they are.
        const QString title = source.provider && source.title != "Nextcloud" ? qs(source.title) : trText(source.title);
        auto* action = menu->addAction(
            themeIcon(source.icon.c_str(), source.provider ? QStyle::SP_DriveNetIcon : QStyle::SP_DirOpenIcon), title);
        action->setObjectName(qs(source.identifier));
        // Captures the source by value, as the action fires long after the loop variable is gone.
        QObject::connect(action, &QAction::triggered, this, [this, source] { screen_->chooseAddSource(source); });
    }
    return menu;
}

QWidget* DatabaseListView::makeEmptyState() {
    auto* view = new QWidget(this);
    view->setObjectName("database.empty");
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    // Stretches of 1 here and 2 at the end put the content above the middle: of 300 spare pixels,
    // 100 go above it and 200 below.
    column->addStretch(1);
    auto* image = new QLabel(view);
    image->setPixmap(themeIcon("folder-new", QStyle::SP_FileDialogNewFolder).pixmap(44, 44));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    column->addWidget(headingLabel(tr("No Databases"), view, 1.3));
    auto* description = plainLabel(tr("Create a new KeePass database or import an existing .kdbx file."), view);
    description->setAlignment(Qt::AlignCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description);
    auto* create = new QPushButton(themeIcon("document-new", QStyle::SP_FileIcon), tr("Create New Database"), view);
    create->setObjectName("database.empty.create");
    create->setDefault(true);
    create->setMinimumHeight(34);
    QObject::connect(create, &QPushButton::clicked, this, [this] { screen_->requestNewDatabase(); });
    column->addWidget(create, 0, Qt::AlignHCenter);
    auto* import = new QPushButton(themeIcon("document-import", QStyle::SP_DialogOpenButton),
                                   tr("Import Existing Database"), view);
    import->setObjectName("database.empty.add");
    import->setMenu(makeAddMenu(import, false));
    column->addWidget(import, 0, Qt::AlignHCenter);
    column->addStretch(2);
    return view;
}

void DatabaseListView::refreshContent() {
    // Goes first: the selection is looked up in the new rows, and a reset may just have cleared
    // the current index.
    rows_->reload();
    stack_->setCurrentIndex(screen_->isEmpty() ? 0 : 1);
    // Restores the current row only when there is none. A valid one may be where the user moved
    // the focus with the arrow keys, and a refresh must not pull it back.
    if (const auto& selected = rows_->selectedDatabaseID(); selected && !listView_->currentIndex().isValid())
        listView_->setCurrentIndex(rows_->indexOf(*selected));
}

void DatabaseListView::setSelectedDatabaseID(std::optional<Uuid> id) {
    // Setting the same id again would move the focus back to its row, although the user may have
    // moved on by keyboard.
    if (rows_->selectedDatabaseID() == id) return;
    rows_->setSelectedDatabaseID(id);
    if (id) {
        listView_->setCurrentIndex(rows_->indexOf(*id));
    } else {
        // Qt keeps the current index and the selection apart, so both are cleared.
        listView_->setCurrentIndex(QModelIndex());
        listView_->selectionModel()->clearSelection();
    }
}

// Runs an action for the current row and does nothing when there is none.
void DatabaseListView::selectedRowAction(const std::function<void(const DatabaseReference&)>& action) {
    if (const auto* reference = rows_->reference(listView_->currentIndex())) {
        // The action may reload the rows, which would leave the pointer dangling; it gets a copy
        // that lives until it returns.
        auto chosen = *reference;
        action(chosen);
    }
}

void DatabaseListView::openRowMenu(const QModelIndex& index, const QPoint& at) {
    const auto* found = rows_->reference(index);
    // A click on empty space below the rows has no reference and opens no menu.
    if (!found) return;
    // popup() returns at once, and the rows can be reloaded while the menu is open, so the
    // handlers below work on this copy.
    const DatabaseReference reference = *found;
    if (rowMenu_) rowMenu_->close();
    auto* menu = new QMenu(this);
    menu->setObjectName("database.row-menu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : screen_->menuItems(reference)) {
        auto* action = menu->addAction(trText(item.title));
        // Entries without an identifier get no object name.
        if (!item.identifier.empty()) action->setObjectName(qs(item.identifier));
        if (item.isToggle) {
            action->setCheckable(true);
            action->setChecked(item.isChecked);
        }
        // Copied out because the item is a loop reference and the handler runs much later.
        const auto kind = item.action;
        // Queued: the menu closes before a dialog opens.
        QObject::connect(action, &QAction::triggered, this, [this, kind, reference] {
            QMetaObject::invokeMethod(this, [this, kind, reference] { screen_->perform(kind, reference); },
                                      Qt::QueuedConnection);
        });
    }
    rowMenu_ = menu;
    // A scroll area reports the menu position in the coordinates of its viewport, so the viewport
    // and not the list does the mapping.
    menu->popup(listView_->viewport()->mapToGlobal(at));
}

// MARK: presentations

void DatabaseListView::presentPicker() {
    const auto& state = screen_->pickerState();
    // Keeps to one file dialog at a time. A state that is no longer presented only returns here;
    // it does not close a dialog that is still open.
    if (!state.isPresented || fileDialog_) return;
    // Without an active target the dialog is set up for a database.
    const bool keyFile = state.activeTarget && state.activeTarget->kind == DatabaseListScreenModel::PickerTarget::Kind::keyFile;
    auto* dialog = new QFileDialog(window(), keyFile ? tr("Choose Key File") : tr("Open Database"));
    dialog->setObjectName("database.file-dialog");
    startInFolder(dialog, keyFile ? FileDialogKind::keyFile : FileDialogKind::openDatabase);
    // Qt's own dialog: the same on every desktop, and reachable by assistive tools.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QStringList filters;
    for (const auto& filter : screen_->pickerFilters()) filters << trText(filter);
    dialog->setNameFilters(filters);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        // Stays empty when the dialog was cancelled or nothing was selected. finishPick is called
        // either way, so the model always learns that the pick is over.
        std::optional<std::filesystem::path> file;
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            file = std::filesystem::path(dialog->selectedFiles().front().toStdString());
        screen_->finishPick(file);
    });
    fileDialog_ = dialog;
    // Does not block; the result arrives through the finished handler above.
    dialog->open();
}

void DatabaseListView::presentSelectionAlert() {
    const auto& alert = screen_->selectionAlert();
    if (!alert) {
        // The state was cleared from elsewhere, so the box follows it.
        if (selectionAlert_) selectionAlert_->close();
        return;
    }
    // A new alert while the box is open changes its texts in place. Closing the box instead would
    // run its finished handler, which dismisses the alert just when the new one is the current
    // one.
    if (selectionAlert_) {
        selectionAlert_->setWindowTitle(trText(alert->title));
        selectionAlert_->setText(trText(alert->title));
        selectionAlert_->setInformativeText(qs(alert->message));
        return;
    }
    // The message may carry a file name: plain text (openAlert).
    selectionAlert_ = openAlert(window(), "database.selection-alert", trText(alert->title), qs(alert->message),
                                {{tr("OK"), QMessageBox::AcceptRole, {}}});
    // Runs however the box is closed: by OK, Escape or the window's close button.
    QObject::connect(selectionAlert_, &QMessageBox::finished, this, [this] { screen_->dismissSelectionAlert(); });
}

// Lets the question follow pendingRemoval: a set target opens it, a cleared one closes it. The
// binding can run again while the box is open, and then the second check below keeps a second box
// from opening.
void DatabaseListView::presentRemoval() {
    const auto& target = screen_->pendingRemoval();
    if (!target) {
        if (removalAlert_) removalAlert_->close();
        return;
    }
    if (removalAlert_) return;
    removalAlert_ = openAlert(window(), "database.remove-confirmation", tr("Remove Database?"),
                              qs(screen_->removalMessage(*target)),
                              {{tr("Remove"), QMessageBox::DestructiveRole, [this] { screen_->confirmRemoval(); }},
                               {tr("Cancel"), QMessageBox::RejectRole, {}}});
    // Uses the same strings as the buttons above; a title changed in one place only would leave
    // its button without a name.
    nameButtons(removalAlert_, {{tr("Remove"), "database.remove-confirmation.remove"},
                                {tr("Cancel"), "database.remove-confirmation.cancel"}});
    preferCancel(removalAlert_);
    // Cancel, Escape or closing: nothing removed.
    QObject::connect(removalAlert_, &QMessageBox::finished, this, [this] {
        // When the box closes because the target was cleared, there is nothing left to cancel.
        if (screen_->pendingRemoval()) screen_->cancelRemoval();
    });
}

// Follows the same course as presentRemoval, with the discard target as its state.
void DatabaseListView::presentDiscard() {
    const auto& target = screen_->pendingUploadDiscardTarget();
    if (!target) {
        if (discardAlert_) discardAlert_->close();
        return;
    }
    if (discardAlert_) return;
    discardAlert_ = openAlert(window(), "database.discard-confirmation", tr("Discard Pending Upload?"),
                              qs(screen_->discardMessage(*target)),
                              {{tr("Discard Upload"), QMessageBox::DestructiveRole, [this] { screen_->confirmDiscard(); }},
                               {tr("Cancel"), QMessageBox::RejectRole, {}}});
    preferCancel(discardAlert_);
    QObject::connect(discardAlert_, &QMessageBox::finished, this, [this] {
        // Skipped when the cleared target is what closed the box.
        if (screen_->pendingUploadDiscardTarget()) screen_->cancelDiscard();
    });
}

void DatabaseListView::presentRename() {
    const auto& target = screen_->renameTarget();
    if (!target) {
        if (renamePrompt_) renamePrompt_->close();
        return;
    }
    // An open prompt stays as it is, so a later change of the state does not overwrite what the
    // user is typing.
    if (renamePrompt_) return;
    auto* dialog = new QDialog(window());
    dialog->setObjectName("database.rename");
    dialog->setWindowTitle(tr("Rename Database"));
    dialog->setMinimumWidth(380);
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(headingLabel(tr("Rename Database"), dialog, 1.1));
    auto* message = plainLabel(tr("Use a custom name for %1.").arg(qs(target->filename)), dialog);
    column->addWidget(message);
    auto* field = new QLineEdit(dialog);
    field->setObjectName("database.rename.nickname");
    field->setAccessibleName(tr("Nickname"));
    field->setPlaceholderText(tr("Nickname"));
    // Starts from the text the model holds; edits stay in the field until Save.
    field->setText(qs(screen_->renameText()));
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    save->setObjectName("database.rename.save");
    save->setDefault(true);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("database.rename.cancel");
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    renamePrompt_ = dialog;
    openSheet(dialog, [this, field](int result) {
        if (result == QDialog::Accepted) {
            // saveRename takes no argument, so the typed text has to be in the model before the
            // call.
            screen_->setRenameText(field->text().toStdString());
            screen_->saveRename();
        } else {
            // Any result other than Accepted ends here, closing the window by its title bar
            // included.
            screen_->cancelRename();
        }
    });
}

void DatabaseListView::presentPendingUploadAlert() {
    auto& list = screen_->list();
    const auto& alert = list.pendingUploadAlert();
    if (!alert) {
        if (pendingUploadAlert_) pendingUploadAlert_->close();
        return;
    }
    if (pendingUploadAlert_) pendingUploadAlert_->close();
    std::vector<AlertButton> buttons;
    // Collects title and identifier while the buttons are described, since nameButtons can apply
    // them only once the box exists.
    std::vector<std::pair<QString, QString>> names;
    for (const auto& button : screen_->pendingUploadAlertButtons()) {
        // Each button keeps its own copy of the action, because the loop's reference does not
        // outlive this method.
        const auto action = button.action;
        buttons.push_back({trText(button.title), alertRole(button.role),
                           [this, action] { screen_->choosePendingUploadAlertButton(action); }});
        names.emplace_back(trText(button.title), qs(button.identifier));
    }
    // Unlike the message of the selection alert, which is shown as it is, this one is looked up
    // for translation.
    auto* box = openAlert(window(), "database.pending-upload-alert", trText(alert->title), trText(alert->message),
                          std::move(buttons));
    nameButtons(box, names);
    preferCancel(box);
    // Closed without a button: the alert is gone all the same.
    QObject::connect(box, &QMessageBox::finished, this, [this, box] {
        if (!box->clickedButton() && screen_->list().pendingUploadAlert()) screen_->list().setPendingUploadAlert(std::nullopt);
    });
    pendingUploadAlert_ = box;
}

// Stands in for a sheet whose callback was not supplied. It returns the dialog without opening it,
// as the supplied callbacks are expected to do, because the caller opens it.
QDialog* DatabaseListView::placeholderSheet(const QString& objectName, const QString& title, const QString& detail) {
    auto* dialog = new QDialog(window());
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setMinimumSize(540, 420);
    dialog->setMaximumHeight(560);
    auto* column = new QVBoxLayout(dialog);
    column->addStretch(1);
    column->addWidget(headingLabel(title, dialog, 1.3));
    auto* description = plainLabel(detail, dialog);
    description->setAlignment(Qt::AlignCenter);
    description->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(description);
    column->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // The Close button has the reject role, so a click on it arrives as rejected.
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    return dialog;
}

// Brings the sheets in line with the screen model. The blocks are independent, so one call can
// handle several of them. A block opens its sheet only if none is remembered in its slot, which
// makes repeated calls harmless.
void DatabaseListView::presentSheets() {
    auto open = [this](QPointer<QDialog>& slot, QDialog* dialog, std::function<void()> closed) {
        // The slot is filled before the sheet opens, so a call that comes in meanwhile finds it
        // taken.
        slot = dialog;
        openSheet(dialog, [closed = std::move(closed)](int) { closed(); });
    };
    if (const auto& reference = screen_->detailsReference(); reference && !detailsSheet_) {
        // Asks the list for its current entry, since the stored reference may be older than the
        // latest change.
        auto current = screen_->list().currentReference(*reference);
        auto* dialog = sheets_.details ? sheets_.details(window(), current)
                                       : placeholderSheet("database.details", tr("Database Details"),
                                                          tr("The details of %1 stand here: its name, file, key file, "
                                                             "AutoFill and backups.")
                                                              .arg(qs(current.displayName())));
        open(detailsSheet_, dialog, [this] { screen_->closeDetails(); });
    } else if (!reference && detailsSheet_) {
        // The details and cloud blocks also close their sheet when the state is cleared; the other
        // three only open theirs.
        detailsSheet_->close();
    }
    if (screen_->showPasswordGenerator() && !generatorSheet_) {
        auto* dialog = sheets_.passwordGenerator
                           ? sheets_.passwordGenerator(window())
                           : placeholderSheet("database.password-generator", tr("Password Generator"),
                                              tr("The password generator stands here."));
        // Turns the flag off when the sheet closes. If it stayed on, the next request would not be
        // a change and no sheet would open.
        open(generatorSheet_, dialog, [this] { screen_->setShowPasswordGenerator(false); });
    }
    if (const auto& kind = screen_->activeCloudProvider(); kind && !cloudSheet_) {
        // The callback gets the provider by value of the optional, which the surrounding condition
        // has shown to be set.
        auto* dialog = sheets_.cloudBrowser
                           ? sheets_.cloudBrowser(window(), *kind)
                           : placeholderSheet("database.cloud-browser", qs(displayName(*kind)),
                                              tr("Signing in to %1 and choosing a database there stands here.")
                                                  .arg(qs(displayName(*kind))));
        open(cloudSheet_, dialog, [this] { screen_->closeCloudSheet(); });
    } else if (!kind && cloudSheet_) {
        cloudSheet_->close();
    }
    if (screen_->isDatabaseCreationPresented() && !creationSheet_) {
        auto* dialog = sheets_.creation ? sheets_.creation(window())
                                        : placeholderSheet("database.creation", tr("New Database"),
                                                           tr("Creating a new KeePass database stands here."));
        // Closing is reported the same way whether or not a database was created; this view does
        // not look at the result.
        open(creationSheet_, dialog, [this] { screen_->closeCreationSheet(); });
    }
    if (const auto& request = screen_->exportRequest(); request && !exportSheet_) {
        auto* dialog = sheets_.exportCopy ? sheets_.exportCopy(window(), *request)
                                          : placeholderSheet("database.export", tr("Export Copy"),
                                                             tr("Saving a copy of %1 stands here.")
                                                                 .arg(qs(request->reference.displayName())));
        // Called for any result of the sheet, a cancelled export included, so the request does not
        // stay pending.
        open(exportSheet_, dialog, [this] { screen_->finishExport(); });
    }
}

}  // namespace tessaly
