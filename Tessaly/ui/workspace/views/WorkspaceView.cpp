/*
 * Builds the workspace out of a toolbar row with the search field, banners, and a splitter holding
 * sidebar, entry list and detail. The constructor makes the lasting widgets, then sets up bindings
 * that watch named properties of the session and the model and call the refresh methods. User
 * actions mostly go to the model or the session, and the visible change comes back through those
 * bindings. Content, detail and sheets are compared with what already stands, so a refresh that
 * finds nothing new leaves them alone. Alerts come one at a time from a queue ordered by priority,
 * and callbacks in parts_ can replace several of the built-in pieces.
 */
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"

#include <QAbstractItemView>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/TabOrder.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/lists/views/SearchView.hpp"
#include "Tessaly/ui/lists/views/TagEntriesView.hpp"
#include "Tessaly/ui/workspace/PendingUploadMergeBannerModel.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceEntriesColumn.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceSidebar.hpp"

namespace tessaly {

namespace {

// A view of another area that is not there yet: says what will stand here.
QWidget* missingView(const char* objectName, const QString& what, QWidget* parent) {
    auto* view = new QWidget(parent);
    view->setObjectName(objectName);
    auto* column = new QVBoxLayout(view);
    // Equal stretches above and below keep the label in the middle at any height.
    column->addStretch(1);
    auto* label = plainLabel(what, view);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(label);
    column->addStretch(1);
    return view;
}

// Tests just these four modifiers, so Shift+Down counts as modified, while an arrow key that
// arrives with nothing but KeypadModifier counts as plain. The search field's key handling depends
// on that difference.
bool anyModifier(Qt::KeyboardModifiers modifiers) {
    return (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}

}  // namespace

// The order matters in three places: the widgets exist before the bindings that refresh them, both
// alert models exist before the queue is asked for an alert, and buildToolbar() runs directly
// because the toolbar's own binding skips its first value.
WorkspaceView::WorkspaceView(std::shared_ptr<WorkspaceModel> model, Parts parts, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), parts_(std::move(parts)) {
    setObjectName("regular-workspace.root");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Everything below is disabled while a save runs; the window and its dialogs are not.
    auto* content = new QWidget(this);
    content->setObjectName("workspace.content");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(content);
    bar->setObjectName("workspace.toolbar-row");
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(6, 2, 6, 2);
    toolbar_ = new QToolBar(bar);
    toolbar_->setObjectName("workspace.toolbar");
    toolbar_->setIconSize(QSize(18, 18));
    barRow->addWidget(toolbar_);
    barRow->addStretch(1);
    search_ = new QLineEdit(bar);
    search_->setObjectName("workspace.search-field");
    search_->setPlaceholderText(trText(WorkspaceTexts::searchPrompt));
    search_->setAccessibleName(trText(WorkspaceTexts::searchPrompt));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(220);
    search_->installEventFilter(this);
    barRow->addWidget(search_);
    column->addWidget(bar);

    // tabRegions_ is the Tab order by region, used by focusNextPrevChild: search field, banners if
    // there are any, the pending upload banner, sidebar, entry list, detail, and the toolbar last
    // although it stands at the top. A new region has to be pushed at the place where Tab should
    // reach it.
    tabRegions_.push_back(search_);
    if (parts_.banners) {
        tabRegions_.push_back(parts_.banners(content));
        column->addWidget(tabRegions_.back());
    }
    auto& runtime = model_->session().runtime();
    tabRegions_.push_back(new PendingUploadMergeBannerView(
        PendingUploadMergeBannerModel::make(model_->sharedSession(), runtime.scheduler), content));
    column->addWidget(tabRegions_.back());

    split_ = new QSplitter(Qt::Horizontal, content);
    split_->setObjectName("workspace.split");
    split_->setChildrenCollapsible(false);
    sidebarPages_ = new QStackedWidget(split_);
    sidebarPages_->setMinimumWidth(200);
    sidebarPages_->setMaximumWidth(340);
    WorkspaceSidebar::Actions sidebarActions;
    // A menu choice opens no sheet here. It asks the model, and the sheet or alert follows when
    // the model's state changes, through refreshSheets() or presentAlerts().
    sidebarActions.onGroupMenu = [this](const Uuid& groupID, WorkspaceGroupMenuItem::Action action) {
        using Action = WorkspaceGroupMenuItem::Action;
        switch (action) {
            case Action::newSubgroup: model_->presentNewSubgroupSheet(groupID); break;
            case Action::editGroup: model_->presentGroupEditor(groupID); break;
            case Action::move: model_->requestMove(PendingMove::group(groupID)); break;
            case Action::remove: model_->requestGroupDeletion(groupID); break;
        }
    };
    sidebar_ = new WorkspaceSidebar(model_, std::move(sidebarActions), sidebarPages_);
    vaultNotLoaded_ = makeWorkspacePlaceholder("sidebar.vault-not-loaded", "lock.doc",
                                               WorkspaceTexts::vaultNotLoadedTitle,
                                               WorkspaceTexts::vaultNotLoadedDetail, sidebarPages_);
    sidebarPages_->addWidget(sidebar_);
    sidebarPages_->addWidget(vaultNotLoaded_);

    contentPages_ = new QStackedWidget(split_);
    contentPages_->setMinimumWidth(260);
    contentPages_->setMaximumWidth(460);
    EntryListView::Actions listActions;
    // The part is looked up each time a row menu is built; without it the row gets the default
    // move and merge items.
    listActions.addRowActions = [this](const Uuid& entryID, QMenu& menu) {
        if (parts_.addEntryRowActions) {
            parts_.addEntryRowActions(entryID, menu);
        } else {
            addDefaultRowActions(entryID, menu);
        }
    };
    listActions.onRequestDeletion = [this](const Uuid& entryID, bool sendToRecycleBin) {
        model_->requestDeletion(PendingDeletion::entry(PendingEntryDeletion{entryID, sendToRecycleBin}));
    };
    // The search results and a tag's entries are the same list as the column's.
    entriesList_ = EntryListView::factory(listActions);
    // The factory above has to receive the actions before this move, otherwise the search results
    // and tag lists would be given moved-from callbacks.
    entries_ = new WorkspaceEntriesColumn(model_, std::move(listActions), contentPages_);
    contentPages_->addWidget(entries_);

    detail_ = new QWidget(split_);
    detail_->setObjectName("workspace.detail");
    detail_->setMinimumWidth(320);
    // detail_ is a lasting frame with a layout that holds one view at a time. refreshDetail()
    // swaps the view inside it, so the splitter keeps the pane and its width.
    detailLayout_ = new QVBoxLayout(detail_);
    detailLayout_->setContentsMargins(0, 0, 0, 0);

    split_->addWidget(sidebarPages_);
    split_->addWidget(contentPages_);
    split_->addWidget(detail_);
    tabRegions_.insert(tabRegions_.end(), {sidebarPages_, contentPages_, detail_, toolbar_});
    // Index 2 is the detail, the one pane given a stretch here, so it takes the extra width when
    // the window grows. The opening widths fit the limits set above: 240 lies within 200 to 340,
    // 320 within 260 to 460, and 520 is over the minimum of 320.
    split_->setStretchFactor(2, 1);
    split_->setSizes({240, 320, 520});
    column->addWidget(split_, 1);

    // With a savingOverlay part the content is handed to that part, and this view makes no
    // isSaving binding of its own. The plain branch disables the whole content while the session
    // saves.
    if (parts_.savingOverlay) {
        outer->addWidget(parts_.savingOverlay(content, this), 1);
    } else {
        outer->addWidget(content, 1);
        (new ViewModelBinding(this, [this, content] { content->setEnabled(!model_->session().isSaving()); }))
            ->watch(model_->session().registrar(), {"isSaving"})
            .start();
    }

    // Called directly because the toolbar binding further down skips its first value; otherwise
    // the bar would stay empty until one of the watched properties changed.
    buildToolbar();

    // The shortcut is limited to this view and its children. A dialog opened over the workspace is
    // a window of its own, so Copy pressed there does not arrive here.
    if (parts_.ownsCopyShortcut) {
        auto* copyShortcut =
            new QShortcut(QKeySequence::Copy, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        copyShortcut->setObjectName("workspace.copy-shortcut");
        connect(copyShortcut, &QShortcut::activated, this, [this] { copy(); });
    }
    // The shortcut is enabled only while the model can give a code. The binding below asks again
    // when the selected entry, the session key or the content changes, so a new condition in
    // canCopyVerificationCode() would need its property added to that list.
    auto* codeShortcut =
        new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    codeShortcut->setObjectName("workspace.copy-verification-code");
    connect(codeShortcut, &QShortcut::activated, this, [this] { model_->copyVerificationCode(); });
    (new ViewModelBinding(this, [this, codeShortcut] { codeShortcut->setEnabled(model_->canCopyVerificationCode()); }))
        ->watch(model_->session().registrar(), {"selectedEntryID", "sessionKey", "contentRevision"})
        .start();

    // textEdited comes from the user's typing and not from setText(), so refreshSearchText() can
    // write into the field without sending the text back to the session as a new search.
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->session().setSearchText(text.toStdString()); });
    // A binding runs for the property names it lists and no others. When a refresh method starts
    // to read another property, that name has to be added here, or the view will go stale until
    // something else changes.
    auto& session = model_->session();
    (new ViewModelBinding(this, [this] { refreshSearchText(); }))->watch(session.registrar(), {"searchText"}).start();
    (new ViewModelBinding(this, [this] { refreshContent(); }))
        ->watch(session.registrar(), {"searchText", "selectedTag", "contentRevision", "rootGroup", "groupIndex"})
        .start();
    (new ViewModelBinding(this, [this] { refreshDetail(); }))
        ->watch(session.registrar(), {"selectedEntryID", "searchText", "searchResults", "contentRevision"})
        .start();
    (new ViewModelBinding(this, [this] { refreshTitle(); }))->watch(session.registrar(), {"databaseReference"}).start();
    (new ViewModelBinding(this, [this] { refreshToolbar(); }, ViewModelBinding::FirstValue::skip))
        ->watch(session.registrar(), {"databaseReference", "openedFormatVersion", "cloudSyncBannerText", "sortOrder",
                                      "sortAscending"})
        .start();
    (new ViewModelBinding(this, [this] {
        // The request is compared with the last one seen because the binding also runs when
        // nothing new was asked for, as it does at the start; without the check the search field
        // would take the focus then. Selecting all the text lets the next keystroke replace the
        // old search.
        if (model_->searchFieldFocusRequest() != focusRequestSeen_) {
            focusRequestSeen_ = model_->searchFieldFocusRequest();
            search_->setFocus(Qt::OtherFocusReason);
            search_->selectAll();
        }
    }))->watch(model_->registrar(), {"searchFieldFocusRequest"}).start();
    (new ViewModelBinding(this, [this] { refreshSheets(); }))
        ->watch(model_->registrar(), {"commandEditor", "newGroupSheet", "groupEditor", "isShowingDatabaseDetails",
                                      "isShowingPasswordGenerator"})
        .start();
    // Both alert models have to stand before the queue's binding starts, since it watches their
    // registrars and the sources below call into them. The first refreshSheets() binding above
    // starts earlier than this, which is why that method checks pendingUploadAlerts_ for null.
    conflictAlerts_ = SaveConflictAlerts::make(model_->sharedSession());
    pendingUploadAlerts_ = PendingUploadMergeAlerts::make(model_->sharedSession(), runtime.scheduler);
    // In order of priority: what the user just asked for, then what a save found, then the lock.
    alerts_ = std::make_unique<AlertQueue>(std::vector<AlertQueue::Source>{
        [this] { return model_->deletionAlert(); },
        [this] { return conflictAlerts_->saveConflictAlert(); },
        [this] { return conflictAlerts_->mergeSummaryAlert(); },
        [this] { return conflictAlerts_->mergeFailureAlert(); },
        [this] { return model_->saveErrorAlert(); },
        [this] { return model_->lockAlert(); },
        [this] { return pendingUploadAlerts_->mergedAlert(); },
        [this] { return pendingUploadAlerts_->blockedAlert(); },
        [this] { return pendingUploadAlerts_->discardConfirmationAlert(); },
    });
    (new ViewModelBinding(this, [this] { presentAlerts(); }))
        ->watch(model_->registrar(), {"presentedSaveError", "pendingDeletion"})
        .watch(conflictAlerts_->registrar())
        .watch(pendingUploadAlerts_->registrar())
        .watch(session.registrar(), {"pendingLockRequest", "databaseReference", "openedFormatVersion", "saveConflict",
                                     "mergeFailure", "mergeSummaryMessage", "pendingUploadMergeNotice", "state"})
        .start();
    (new ViewModelBinding(this, [this] { refreshSheets(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar(), {"pendingMove", "pendingMerge"})
        .watch(pendingUploadAlerts_->registrar(), {"exportRequest"})
        .start();
}

WorkspaceView::~WorkspaceView() = default;

// A show event comes again after each time the view was hidden, so appeared_ limits appear() to
// the first one. The title is set on every show, because refreshTitle() passes it on to an
// enclosing window only while this view is visible, which it was not yet in the constructor.
void WorkspaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshTitle();
    if (!appeared_) {
        appeared_ = true;
        model_->appear();
    }
}

QWidget* WorkspaceView::contentView() const { return contentPages_->currentWidget(); }

void WorkspaceView::refreshTitle() {
    const QString title = qs(model_->windowTitle());
    setWindowTitle(title);
    // When this view is itself the window, the call above was enough. Inside another window the
    // title is passed on, but not from a hidden workspace, which would otherwise rename a window
    // that is showing something else.
    if (window() != this && isVisible()) window()->setWindowTitle(title);
}

void WorkspaceView::refreshSearchText() {
    const QString text = qs(model_->session().searchText());
    // Typing makes a round trip: the user types "ab", the session takes it, and this runs with the
    // same text. Calling setText() then would throw the cursor to the end and drop the undo
    // history, so the field is written only when the search text was changed elsewhere, such as by
    // a clear.
    if (search_->text() != text) search_->setText(text);
}

// Throws away every button and makes the whole bar again from toolbarItems(). Check marks, the
// warning text and the set of buttons are read at this moment, so a change in any of them shows
// only after another run.
void WorkspaceView::buildToolbar() {
    // clear() would only detach the buttons: each stays alive, with its menu, in the action
    // the toolbar made for it. Deleting that action deletes the button.
    for (QAction* action : toolbar_->actions()) {
        // actions() returned a copy of the list, so taking actions off the toolbar inside the loop
        // does not disturb it.
        toolbar_->removeAction(action);
        // Deleted later and not at once, because a choice in the sort menu can lead to this
        // rebuild while that menu's own signal is still being delivered.
        action->deleteLater();
    }
    auto& session = model_->session();
    for (const auto& item : model_->toolbarItems()) {
        using Kind = WorkspaceToolbarItem::Kind;
        const QString label = trText(item.label);
        auto* button = new QToolButton(toolbar_);
        button->setObjectName(qs(item.identifier));
        button->setAutoRaise(true);
        button->setToolTip(label.toHtmlEscaped());
        button->setAccessibleName(label);
        if (!item.symbol.empty()) button->setIcon(symbolIcon(item.symbol));
        // A symbol the bundled set lacks shows its label instead of an empty button.
        if (button->icon().isNull()) {
            button->setText(label);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        }
        switch (item.kind) {
            case Kind::lock: connect(button, &QToolButton::clicked, this, [this] { model_->lock(); }); break;
            case Kind::cloudWarning: {
                const std::string message = session.cloudSyncBannerText().value_or("");
                if (parts_.cloudSyncWarning) {
                    // The button is not in the toolbar yet and nothing is connected to it, so it
                    // can go at once. The continue has to follow, since the addWidget() after the
                    // switch would otherwise be given the deleted button.
                    delete button;
                    toolbar_->addWidget(parts_.cloudSyncWarning(message, toolbar_));
                    continue;
                }
                button->setObjectName("database.cloud-sync-warning");
                button->setIcon(symbolIcon("exclamationmark.triangle"));
                // The message comes from the session at run time and a tooltip may be read as rich
                // text. Escaped, a "<b>" in it shows as those characters and does not turn into
                // formatting.
                button->setToolTip(qs(message).toHtmlEscaped());
                button->setAccessibleName(tr("Cloud sync warning"));
                break;
            }
            case Kind::addMenu: {
                // setMenu() does not take ownership, so the menu is made a child of the button and
                // goes with it at the next rebuild.
                auto* menu = new QMenu(button);
                menu->setObjectName("entry-list.add-menu");
                QAction* newEntry = menu->addAction(symbolIcon("doc.badge.plus"), tr("New Entry"));
                newEntry->setObjectName("entry-list.new-entry");
                connect(newEntry, &QAction::triggered, this, [this] { model_->requestNewEntry(); });
                QAction* newGroup = menu->addAction(symbolIcon("folder.badge.plus"), tr("New Group"));
                newGroup->setObjectName("entry-list.new-group");
                connect(newGroup, &QAction::triggered, this, [this] { model_->presentNewGroupSheet(); });
                button->setMenu(menu);
                button->setPopupMode(QToolButton::InstantPopup);
                button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
                break;
            }
            case Kind::readOnlyBadge: {
                QPalette palette = button->palette();
                palette.setColor(QPalette::ButtonText, QColor(255, 149, 0));
                button->setPalette(palette);
                button->setText(label);
                button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
                connect(button, &QToolButton::clicked, this, [this] { showReadOnlyExplanation(); });
                break;
            }
            case Kind::sortMenu: {
                auto* menu = new QMenu(button);
                menu->setObjectName("sort.menu.items");
                menu->addSection(tr("Sort By"));
                // An action group is exclusive by default, so one order stays checked, and the
                // separate group below does the same for the direction. triggered does not fire
                // for the setChecked() calls, so building the menu does not write a sort order
                // back into the session.
                auto* orders = new QActionGroup(menu);
                for (auto order : DatabaseViewModel::allSortOrders) {
                    QAction* choice = menu->addAction(trText(displayName(order)));
                    choice->setObjectName(QStringLiteral("sort.order.") + qs(rawValue(order)));
                    choice->setCheckable(true);
                    choice->setChecked(session.sortOrder() == order);
                    orders->addAction(choice);
                    connect(choice, &QAction::triggered, this, [this, order] { model_->session().setSortOrder(order); });
                }
                menu->addSection(tr("Sort Direction"));
                auto* directions = new QActionGroup(menu);
                for (bool ascending : {true, false}) {
                    QAction* choice = menu->addAction(ascending ? tr("Ascending") : tr("Descending"));
                    choice->setObjectName(ascending ? "sort.direction.ascending" : "sort.direction.descending");
                    choice->setCheckable(true);
                    choice->setChecked(session.sortAscending() == ascending);
                    directions->addAction(choice);
                    connect(choice, &QAction::triggered, this,
                            [this, ascending] { model_->session().setSortAscending(ascending); });
                }
                button->setMenu(menu);
                button->setPopupMode(QToolButton::InstantPopup);
                button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
                break;
            }
            case Kind::details:
                connect(button, &QToolButton::clicked, this, [this] { model_->setShowingDatabaseDetails(true); });
                break;
            case Kind::generator:
                connect(button, &QToolButton::clicked, this, [this] { model_->setShowingPasswordGenerator(true); });
                break;
            case Kind::settings:
                connect(button, &QToolButton::clicked, this, [this] {
                    // Without an openSettings part the button still stands, but a click does
                    // nothing.
                    if (parts_.openSettings) parts_.openSettings();
                });
                break;
        }
        toolbar_->addWidget(button);
    }
}

void WorkspaceView::refreshToolbar() { buildToolbar(); }

void WorkspaceView::showReadOnlyExplanation() {
    openAlert(this, "database.read-only-alert", trText(WorkspaceTexts::readOnlyTitle),
              trText(WorkspaceModel::readOnlyExplanation(model_->isFormatReadOnly())),
              {{tr("OK"), QMessageBox::RejectRole, {}}}, QMessageBox::Information);
}

void WorkspaceView::refreshContent() {
    auto& session = model_->session();
    const auto top = session.topLevelGroupID();
    // An ID alone is not enough: the group must also be found in the session, or the placeholder
    // takes the sidebar's place.
    const bool hasTree = top && session.group(*top);
    sidebarPages_->setCurrentWidget(hasTree ? static_cast<QWidget*>(sidebar_) : vaultNotLoaded_);

    // This is the key that decides whether the middle pane is swapped. The revision counts for a
    // tag's entries only: going from revision 7 to 8 makes a new tag view, while the entries
    // column and the search results get 0 both times and keep standing, with their scroll position
    // and selection. The column also drops the tag.
    ShownContent now{model_->content(), session.selectedTag(), session.contentRevision()};
    if (now.content == WorkspaceModel::Content::searchResults) now.revision = 0;  // the results follow the session
    if (now.content == WorkspaceModel::Content::entriesColumn) {
        now.tag.reset();
        now.revision = 0;
    }
    if (shownContent_ == now) return;
    // Noted before the swap, so a refresh that comes in while the new view is being built returns
    // at the check above.
    shownContent_ = now;
    // Puts next into a slot and gets rid of what was there; nullptr just empties the slot.
    // removeWidget() leaves the old page alive, so it has to be deleted, and later, because the
    // change may have started in a handler of that very page.
    auto replace = [this](QWidget*& slot, QWidget* next) {
        if (slot) {
            contentPages_->removeWidget(slot);
            slot->deleteLater();
        }
        slot = next;
        if (slot) contentPages_->addWidget(slot);
    };
    switch (now.content) {
        case WorkspaceModel::Content::searchResults:
            replace(tagEntries_, nullptr);
            // The view is made once per search and kept while the text changes. A tag selected
            // meanwhile changes the key too, and this check keeps the results from being rebuilt
            // for it.
            if (!searchResults_) {
                auto* results = new SearchView(
                    session, [this](const Uuid& id) { model_->session().setSelectedEntryID(id); },
                    [this](const PendingDeletion& deletion) { model_->requestDeletion(deletion); }, entriesList_,
                    contentPages_);
                results->setObjectName("search.results");
                replace(searchResults_, results);
            }
            contentPages_->setCurrentWidget(searchResults_);
            break;
        case WorkspaceModel::Content::tagEntries: {
            replace(searchResults_, nullptr);
            // Relies on content() reporting tagEntries only while a tag is selected. The tag is
            // copied because the view is made for this one tag; another tag or a new revision gets
            // a fresh view.
            const std::string tag = *now.tag;
            auto* entries = new TagEntriesView(
                tag, session, [this](const Uuid& id) { model_->session().setSelectedEntryID(id); },
                [this](const PendingDeletion& deletion) { model_->requestDeletion(deletion); }, entriesList_,
                contentPages_);
            entries->setObjectName("tag.entries");
            replace(tagEntries_, entries);
            contentPages_->setCurrentWidget(tagEntries_);
            break;
        }
        case WorkspaceModel::Content::entriesColumn:
            replace(searchResults_, nullptr);
            replace(tagEntries_, nullptr);
            // Removing a page makes the stack pick another one by itself, so the page to show is
            // always named after the swaps.
            contentPages_->setCurrentWidget(entries_);
            break;
    }
}

// Shows the entry's view or a placeholder, and swaps only when the kind or the entry differs. The
// entry ID is dropped for placeholders, so moving the selection from one entry to another behind a
// placeholder does not rebuild it. A content change with the same entry still shown leaves its
// view standing.
void WorkspaceView::refreshDetail() {
    ShownDetail now{model_->detail(), model_->session().selectedEntryID()};
    if (now.detail != WorkspaceModel::Detail::entry) now.entryID.reset();
    if (shownDetail_ == now) return;
    shownDetail_ = now;
    // takeAt() hands over the layout item but not the widget in it, so the two are deleted
    // separately: the item at once, the widget later, as the change may have come from one of its
    // own handlers.
    while (auto* item = detailLayout_->takeAt(0)) {
        // Hidden now, so the paint that follows draws only the new view.
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    QWidget* view = nullptr;
    switch (now.detail) {
        case WorkspaceModel::Detail::entry:
            view = parts_.entryDetail
                       ? parts_.entryDetail(*now.entryID, detail_)
                       : missingView("entry-detail", tr("The selected entry's details stand here."), detail_);
            break;
        case WorkspaceModel::Detail::searchResultsPlaceholder:
            view = makeWorkspacePlaceholder("regular-workspace.search-results-placeholder", "magnifyingglass",
                                            WorkspaceTexts::searchResultsTitle, WorkspaceTexts::searchResultsDetail,
                                            detail_);
            break;
        case WorkspaceModel::Detail::selectEntryPlaceholder:
            view = makeWorkspacePlaceholder("regular-workspace.select-entry-placeholder", "key.horizontal",
                                            WorkspaceTexts::selectEntryTitle, WorkspaceTexts::selectEntryDetail,
                                            detail_);
            break;
    }
    // The entryDetail part may return no view. The pane then stays empty, and since shownDetail_
    // is already set, the part is not asked again until the kind or the entry changes.
    if (!view) return;
    detailLayout_->addWidget(view);
    // The layout would show it on a later turn, after a paint without it: one paint, not two.
    view->show();
}

// Stands in when no entryEditor part is given. Close has the reject role, so it ends the dialog as
// a cancel does. The dialog is only built here; the caller opens it and attaches what happens on
// closing.
QDialog* WorkspaceView::missingSheet(const char* objectName, const QString& title, QWidget* parent) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(objectName);
    sheet->setWindowTitle(title);
    sheet->setMinimumSize(420, 200);
    auto* column = new QVBoxLayout(sheet);
    column->addWidget(plainLabel(tr("%1 stands here.").arg(title), sheet));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, sheet);
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    column->addWidget(buttons);
    return sheet;
}

void WorkspaceView::refreshSheets() {
    // Each sheet stands while its state is set; closing it in any way clears the state.
    std::weak_ptr<WorkspaceModel> weak = model_;
    // The pattern for most sheets below: state set and no sheet opens one, a sheet without state
    // is rejected, and when both agree nothing happens, so extra calls do no harm. The callbacks
    // hold the model weakly, so an open sheet neither keeps it alive nor calls into it once it is
    // gone.
    if (const auto& request = model_->commandEditor(); request && !editorSheet_) {
        // done is copied into both the editor and the sheet's closing callback, so the flag is
        // shared between the copies. When an editor reports "created" and its sheet then closes,
        // the closing callback calls done again with "cancelled"; the flag makes that second call
        // return, and the first result stands.
        auto finished = std::make_shared<bool>(false);
        QPointer<WorkspaceView> self(this);
        auto done = [weak, finished, self](WorkspaceEditorCompletion completion) {
            if (*finished) return;
            *finished = true;
            if (auto model = weak.lock()) model->finishCommandEditor(completion);
            // After the lists have followed the change.
            const bool created = completion.kind == WorkspaceEditorCompletion::Kind::created;
            QMetaObject::invokeMethod(
                self, [self, created] { if (self) self->focusEntriesAfterEditor(created); }, Qt::QueuedConnection);
        };
        editorSheet_ = parts_.entryEditor ? parts_.entryEditor(*request, done, this)
                                          : missingSheet("entry-editor", tr("Entry Editor"), this);
        if (editorSheet_) {
            // Raises the minimum width and never lowers it: the 420 of missingSheet() becomes 540,
            // while an editor that asks for 600 keeps 600.
            editorSheet_->setMinimumWidth(std::max(editorSheet_->minimumWidth(), 540));
            openSheet(editorSheet_, [done](int) { done({WorkspaceEditorCompletion::Kind::cancelled, {}}); });
        } else {
            // No editor when the entry or the session key went meanwhile.
            done({WorkspaceEditorCompletion::Kind::cancelled, {}});
        }
    } else if (!request && editorSheet_) {
        editorSheet_->reject();
    }
    auto session = model_->sharedSession();
    if (const auto& sheet = model_->newGroupSheet(); sheet && !newGroupSheet_) {
        newGroupSheet_ = openNewGroupSheet(this, session, sheet->parentID, [weak] {
            if (auto model = weak.lock()) model->dismissNewGroupSheet();
        });
    } else if (!sheet && newGroupSheet_) {
        newGroupSheet_->reject();
    }
    if (const auto& group = model_->groupEditor(); group && !groupEditorSheet_) {
        groupEditorSheet_ = openGroupEditor(this, parts_.sheets, session, *group, [weak] {
            if (auto model = weak.lock()) model->dismissGroupEditor();
        });
        // A group that went meanwhile opens nothing.
        if (!groupEditorSheet_) model_->dismissGroupEditor();
    } else if (!group && groupEditorSheet_) {
        groupEditorSheet_->reject();
    }
    if (const auto& move = model_->pendingMove(); move && !moveSheet_) {
        moveSheet_ = openMovePicker(this, session, *move, [weak] {
            if (auto model = weak.lock()) model->dismissMove();
        });
    } else if (!move && moveSheet_) {
        moveSheet_->reject();
    }
    if (const auto& merge = model_->pendingMerge(); merge && !mergeSheet_) {
        mergeSheet_ = openEntryMerge(this, parts_.sheets, session, *merge, [weak] {
            if (auto model = weak.lock()) model->dismissMerge();
        });
    } else if (!merge && mergeSheet_) {
        mergeSheet_->reject();
    }
    if (model_->isShowingDatabaseDetails() && !detailsSheet_) {
        detailsSheet_ = openDatabaseDetails(this, parts_.sheets, session, parts_.databaseList, [weak] {
            if (auto model = weak.lock()) model->setShowingDatabaseDetails(false);
        });
    }
    if (model_->isShowingPasswordGenerator() && !generatorSheet_) {
        generatorSheet_ = openPasswordGenerator(this, &session->runtime().mainQueue, [weak] {
            if (auto model = weak.lock()) model->setShowingPasswordGenerator(false);
        });
    }
    // Null while the constructor's first call runs. The export request belongs to the alerts model
    // and not to the workspace model, so its callback holds that object weakly and ends the
    // request there.
    if (pendingUploadAlerts_) {
        if (const auto& request = pendingUploadAlerts_->exportRequest(); request && !exportSheet_) {
            std::weak_ptr<PendingUploadMergeAlerts> alerts = pendingUploadAlerts_;
            exportSheet_ = openExportCopy(this, parts_.sheets, *request, [alerts] {
                if (auto model = alerts.lock()) model->finishExport();
            });
        }
    }
}

void WorkspaceView::addDefaultRowActions(const Uuid& entryID, QMenu& menu) {
    // A read-only database or an entry that is gone adds nothing to the menu. The handlers below
    // keep the ID by value, because the reference need not last until an item is chosen.
    if (!model_->isWritable() || !model_->session().entry(entryID)) return;
    QAction* move = menu.addAction(tr("Move to Group"));
    move->setObjectName("entry-row.move-context");
    connect(move, &QAction::triggered, this, [this, entryID] { model_->requestMove(PendingMove::entry(entryID)); });
    QAction* merge = menu.addAction(tr("Merge Into Another Entry\u2026"));
    merge->setObjectName("entry-row.merge-context");
    connect(merge, &QAction::triggered, this, [this, entryID] { model_->requestMerge(PendingMerge{entryID}); });
}

// Shows the front alert of the queue. Priority decides which alert comes next and does not push
// aside one that is open: if the lock alert stands and a deletion is requested, the deletion waits
// until the lock alert closes or is no longer wanted.
void WorkspaceView::presentAlerts() {
    // One alert at a time: the front one by priority, the next when it closes.
    if (alert_) {
        // The alert shown stays until it closes, unless its reason went away meanwhile.
        if (alerts_->wants(alertID_)) return;
        QMessageBox* stale = alert_;
        // Cleared and disconnected before done(), which emits finished. The handler below would
        // otherwise queue another presentAlerts(), although this call already goes on to show the
        // next alert itself.
        alert_ = nullptr;
        alertID_.clear();
        stale->disconnect(this);
        stale->done(QMessageBox::Cancel);
    }
    auto front = alerts_->front();
    if (!front) return;
    alertID_ = front->id;
    alert_ = presentAlert(this, *front);
    connect(alert_, &QMessageBox::finished, this, [this, box = alert_.data()] {
        // A box that has been replaced meanwhile must not clear the record of the newer one.
        if (alert_ != box) return;
        alert_ = nullptr;
        alertID_.clear();
        // The next alert, once this one's button has done its work.
        QMetaObject::invokeMethod(this, [this] { presentAlerts(); }, Qt::QueuedConnection);
    });
}

// Tries three things in order: the detail's own copy when the focus is inside it, then text
// selected in the focused control, then the selected entry's password. With "ban" selected in the
// search field that text is copied; with nothing selected there, or with no focus at all, the
// request goes to copySelectedPassword().
void WorkspaceView::copy() {
    QWidget* focus = QApplication::focusWidget();
    if (focus && parts_.copyInDetail && detail_->isAncestorOf(focus) && parts_.copyInDetail(focus)) return;
    QString selected;
    if (auto* label = qobject_cast<QLabel*>(focus)) {
        selected = label->selectedText();
    } else if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        // A line edit that masks its text gives nothing here, so its hidden content is not put on
        // the clipboard as selected text.
        if (line->echoMode() == QLineEdit::Normal) selected = line->selectedText();
    } else if (auto* text = qobject_cast<QTextEdit*>(focus)) {
        selected = text->textCursor().selectedText();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        selected = plain->textCursor().selectedText();
    }
    if (!selected.isEmpty()) {
        QApplication::clipboard()->setText(selected);
        return;
    }
    model_->copySelectedPassword();
}

void WorkspaceView::focusEntriesAfterEditor(bool created) {
    // A new entry is selected in the list, and the keyboard goes on from it; after any other
    // end the focus goes back where it was, unless that control went with a rebuild.
    QWidget* before = window()->focusWidget();
    // window()->focusWidget() is the control the window remembers, even while another window is
    // active, so it still answers just after the sheet has closed. A control that is gone or
    // hidden cannot take the keys, and the list gets the focus instead.
    if (!created && before && before->isVisible()) return;
    QWidget* page = contentPages_->currentWidget();
    if (auto* entries = page ? page->findChild<QAbstractItemView*>() : nullptr) entries->setFocus(Qt::OtherFocusReason);
}

// Qt calls this for Tab with next true and for Shift+Tab with next false. When tabRegions_ offers
// no further stop, Qt's own order takes over.
bool WorkspaceView::focusNextPrevChild(bool next) {
    if (QWidget* stop = nextTabStop(tabRegions_, QApplication::focusWidget(), next)) {
        focusTabStop(stop, next);
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

bool WorkspaceView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::ShortcutOverride) {
        // On X11 a line edit claims Ctrl+E for the end of the line (End does that too), which
        // would keep Edit Entry from the user while the search has the focus.
        auto* key = static_cast<QKeyEvent*>(event);
        // Returning true keeps the event from the line edit without accepting it, so the key goes
        // on to the shortcuts. Exactly Ctrl is required apart from the keypad flag, which means
        // Ctrl+Shift+E passes through untouched.
        if (key->key() == Qt::Key_E && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) return true;
    }
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        std::optional<SearchFieldKey> which;
        switch (key->key()) {
            case Qt::Key_Down: which = SearchFieldKey::down; break;
            case Qt::Key_Up: which = SearchFieldKey::up; break;
            case Qt::Key_Escape: which = SearchFieldKey::escape; break;
            default: break;
        }
        // classify() gets the key and whether a modifier was held, and may answer with nothing.
        // Only a key that is still set here and that the model says it handled is swallowed;
        // letters, and keys the model declines, reach the line edit as usual.
        if (which) which = WorkspaceModel::classify(*which, anyModifier(key->modifiers()));
        if (which && model_->handleSearchFieldKey(*which)) return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaly
