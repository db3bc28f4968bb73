#include "Tessaly/ui/lists/views/EntryListView.hpp"

#include <QContextMenuEvent>
#include <QCursor>
#include <QDrag>
#include <QKeyEvent>
#include <QMenu>
#include <QShowEvent>

#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/entry/views/EntryDragMime.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/EntryRowWebsiteIcons.hpp"

namespace tessaly {

EntryListView::EntryListView(SessionEditing& session, EntryListItemModel* rows, Actions actions, QWidget* parent)
    : QListView(parent),
      session_(session),
      rows_(rows),
      actions_(std::move(actions)),
      websiteIcons_(std::make_unique<EntryRowWebsiteIcons>(session)) {
    setObjectName("entry-list");
    setAccessibleName(tr("Entries"));
    rows_->setParent(this);
    setModel(rows_);
    auto* delegate = new EntryRowDelegate(this, RowHover::selectableRow);
    delegate->setWebsiteIcons(websiteIcons_.get());
    websiteIcons_->followPaintsOf(viewport());
    setItemDelegate(delegate);
    websiteIcons_->icons().setOnArrived([this](const std::string& host) { repaintRowsOf(QString::fromStdString(host)); });
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows grow to their text, so each is measured; a long list is laid out a batch per
    // event-loop turn and stays responsive meanwhile. Most rows are measured by arithmetic
    // (well under a microsecond), a thousand make about a millisecond.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setLayoutMode(QListView::Batched);
    setBatchSize(1000);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChangedByUser(); });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (auto id = rows_->entryID(index)) openEntry(*id);
    });
    (new ViewModelBinding(this, [this] { followSession(); }))->watch(session_.registrar(), {"selectedEntryID"}).start();
    // A locked session's icons go; answers still on their way are dropped.
    (new ViewModelBinding(this, [this] { websiteIcons_->dropIfLocked(); }))->watch(session_.registrar(), {"state"}).start();
}

EntryListView::~EntryListView() {
    // The delegate, a child, may still be asked to paint while the base class goes.
    if (auto* delegate = dynamic_cast<EntryRowDelegate*>(itemDelegate())) delegate->setWebsiteIcons(nullptr);
}

void EntryListView::repaintRowsOf(const QString& host) {
    const QRect visible = viewport()->rect();
    for (QModelIndex index = indexAt(visible.topLeft()); index.isValid(); index = rows_->index(index.row() + 1)) {
        const QRect rect = visualRect(index);
        if (rect.top() > visible.bottom()) break;
        if (index.data(EntryRowRole::WebsiteHost).toString() == host) viewport()->update(rect);
    }
}

EntryListView::EntryListView(SessionEditing& session, EntriesListOptions options, Actions actions, QWidget* parent)
    : EntryListView(session, new EntryListItemModel(session, options.showsFolderPath, options.rowIdentifier),
                    std::move(actions), parent) {
    if (auto handOver = std::move(options.onRequestDeletion)) {
        actions_.onRequestDeletion = [handOver](const Uuid& entryID, bool sendToRecycleBin) {
            handOver(PendingDeletion::entry(PendingEntryDeletion{entryID, sendToRecycleBin}));
        };
    }
    source_ = std::move(options.entries);
    focusRequestID_ = std::move(options.focusRequestID);
    // Only a change of the counter moves the focus, not its value when the list appears.
    if (focusRequestID_) focusRequestSeen_ = focusRequestID_();
    (new ViewModelBinding(this, [this] { refreshFromSource(); }))->watch(session_.registrar()).start();
}

EntriesListFactory EntryListView::factory(Actions actions) {
    return [actions = std::move(actions)](SessionEditing& session, EntriesListOptions options,
                                          QWidget* parent) -> QWidget* {
        return new EntryListView(session, std::move(options), actions, parent);
    };
}

void EntryListView::refreshFromSource() {
    // A list once shown and now out of sight (another screen's, a page behind a stack) reads
    // its source, up to 100,000 ids, when it shows again rather than at every change.
    if (shown_ && !isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    rows_->setEntryIDs(source_ ? source_() : std::vector<Uuid>{});
    if (session_.contentRevision() != sourceRevision_) {
        sourceRevision_ = session_.contentRevision();
        rows_->refreshRows();
        // A changed title or user name may change its row's height.
        scheduleDelayedItemsLayout();
    }
    followSession();
    if (focusRequestID_) {
        const auto requested = focusRequestID_();
        if (requested != focusRequestSeen_) {
            focusRequestSeen_ = requested;
            setFocus(Qt::OtherFocusReason);
        }
    }
}

void EntryListView::showEvent(QShowEvent* event) {
    shown_ = true;
    if (stale_) refreshFromSource();
    QListView::showEvent(event);
}

void EntryListView::followSession() {
    const auto& selected = session_.selectedEntryID();
    QModelIndex index = selected ? rows_->indexOf(*selected) : QModelIndex();
    if (index == currentIndex() && index.isValid() == selectionModel()->hasSelection()) return;
    applying_ = true;
    if (index.isValid()) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        scrollTo(index);
    } else {
        selectionModel()->clearSelection();
    }
    applying_ = false;
}

void EntryListView::selectionChangedByUser() {
    if (applying_) return;
    auto selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        // A cleared list selection never drops what the session still holds.
        followSession();
        return;
    }
    if (auto id = rows_->entryID(selected.front())) session_.setSelectedEntryID(*id);
}

void EntryListView::openEntry(const Uuid& entryID) {
    if (actions_.onOpenEntry) return actions_.onOpenEntry(entryID);
    // Selected first; the edit request only when the entry may be edited.
    session_.setSelectedEntryID(entryID);
    if (session_.canEditSelectedEntry()) session_.requestEditEntry();
}

void EntryListView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Without a selected entry the key goes on to the window.
        const auto selected = session_.selectedEntryID();
        if (!selected) return event->ignore();
        openEntry(*selected);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

QMenu* EntryListView::makeRowMenu(const Uuid& entryID, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("entry-row.menu");
    if (actions_.addRowActions) actions_.addRowActions(entryID, *menu);
    // Entries in the recycle bin keep the item; there it deletes for good.
    if (session_.isWritable() && actions_.onRequestDeletion) {
        const bool inBin = session_.recycleBinEntryIDs().contains(entryID);
        if (!menu->isEmpty()) menu->addSeparator();
        QAction* remove = menu->addAction(inBin ? tr("Delete Permanently") : tr("Delete"));
        remove->setObjectName(inBin ? "entry-row.delete-permanent" : "entry-row.delete-context");
        remove->setProperty("destructive", true);
        connect(remove, &QAction::triggered, this,
                [this, entryID, inBin] { actions_.onRequestDeletion(entryID, !inBin); });
    }
    return menu;
}

void EntryListView::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard (the Menu key), the menu is the selected row's, shown at the row.
    const bool fromKeyboard = event->reason() == QContextMenuEvent::Keyboard;
    const QModelIndex index = fromKeyboard ? currentIndex() : indexAt(event->pos());
    auto id = rows_->entryID(index);
    if (!id) return;
    session_.setSelectedEntryID(*id);
    QMenu* menu = makeRowMenu(*id, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(fromKeyboard ? viewport()->mapToGlobal(visualRect(index).center()) : event->globalPos());
}

void EntryListView::startDrag(Qt::DropActions) {
    const QModelIndex index = currentIndex();
    auto id = rows_->entryID(index);
    if (!id) return;
    // None for a read-only database or an entry in the recycle bin: no drag at all.
    QMimeData* data = makeEntryDragMimeData(session_, *id);
    if (!data) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // The row itself is the picture that follows the pointer.
    const QRect row = visualRect(index);
    drag->setPixmap(viewport()->grab(row));
    drag->setHotSpot(viewport()->mapFromGlobal(QCursor::pos()) - row.topLeft());
    drag->exec(Qt::MoveAction);
}

}  // namespace tessaly
