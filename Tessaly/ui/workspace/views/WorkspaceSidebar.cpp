/*
 * Shows the session's group tree and, below it, its tags with their counts, as one tree view over
 * a standard item model. Session changes flow in through two bindings: one refills the rows, the
 * other only moves the highlight. User input flows out: selection and expansion go to the
 * workspace model, menu choices to the injected actions, dropped entries to the session. Rows are
 * identified by the data stored under their roles, not by index, since a refill invalidates each
 * index. One flag, applyingSelection_, marks changes the code itself makes, so that the view's
 * signals are not taken for user input.
 */
#include "Tessaly/ui/workspace/views/WorkspaceSidebar.hpp"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>

#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entry/views/EntryDragMime.hpp"

namespace tessaly {

namespace {

// The text form shared by writing a group's id into its row and looking it up again.
// indexOfGroup() matches it exactly, so both sides must go through here.
QString uuidText(const Uuid& id) { return qs(id.string()); }

}  // namespace

WorkspaceSidebar::WorkspaceSidebar(std::shared_ptr<WorkspaceModel> model, Actions actions, QWidget* parent)
    : QTreeView(parent), model_(std::move(model)), actions_(std::move(actions)) {
    setObjectName("workspace.sidebar");
    setAccessibleName(tr("Groups and Tags"));
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setMinimumWidth(200);
    setMaximumWidth(340);
    setItemDelegate(new RowHoverDelegate(RowHover::selectableRow, this));
    trackRowHover(this);
    items_ = new QStandardItemModel(this);
    setModel(items_);
    // Connected after setModel(), which gives the view a new selection model; an earlier
    // connection would listen to the old one. Refills clear items_ rather than replace it, so this
    // connection survives them.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChangedByUser(); });
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        // rebuild() expands and collapses rows too, and those signals must not be written back as
        // the user's choice. The tags header has no group id, so its own state is not stored.
        if (applyingSelection_) return;
        if (auto id = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString())) model_->setExpanded(*id, true);
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (applyingSelection_) return;
        if (auto id = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString())) model_->setExpanded(*id, false);
    });

    (new ViewModelBinding(this, [this] { rebuild(); }))
        ->watch(model_->session().registrar(),
                {"contentRevision", "rootGroup", "draft", "groupIndex", "sortOrder", "sortAscending", "tagEntryIDs",
                 "databaseReference", "openedFormatVersion"})
        .start();
    (new ViewModelBinding(this, [this] { followSelection(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->session().registrar(), {"selectedGroupID", "selectedTag"})
        .start();
}

// Builds the row for a node and, by recursion, its whole subtree before anything is attached to
// the model. The caller owns the returned item until it appends it to a parent or to the model.
QStandardItem* WorkspaceSidebar::makeGroupItem(const WorkspaceGroupNode& node) {
    auto* item = new QStandardItem(symbolIcon(node.icon), qs(node.name));
    // Only group rows get the drop flag; the tag rows and their header are made without it.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
    item->setData(QStringLiteral("group"), SidebarRole::Kind);
    item->setData(uuidText(node.id), SidebarRole::GroupID);
    item->setData(QStringLiteral("group.navlink"), SidebarRole::Identifier);
    item->setData(qs(node.icon), SidebarRole::Icon);
    // Tooltips are rich text when they look like it: the name goes in escaped.
    item->setToolTip(qs(node.name).toHtmlEscaped());
    item->setData(qs(node.name), Qt::AccessibleTextRole);
    if (node.children)
        for (const auto& child : *node.children) item->appendRow(makeGroupItem(child));
    return item;
}

// Refills the whole tree from the model, then restores what clearing lost: expansion from the
// model, selection from the session, and the scroll position from the value read at the start.
// Without a root node the tree stays empty, tags included.
void WorkspaceSidebar::rebuild() {
    ++rebuildCount_;
    const int scroll = verticalScrollBar()->value();
    applyingSelection_ = true;
    items_->clear();
    if (auto root = model_->rootNode()) {
        items_->appendRow(makeGroupItem(*root));
        auto rows = model_->tagRows();
        if (!rows.empty()) {
            auto* header = new QStandardItem(trText(WorkspaceTexts::tagsHeader));
            // Enabled but not selectable, so the header can be folded but never becomes the
            // sidebar's selection.
            header->setFlags(Qt::ItemIsEnabled);
            header->setData(QStringLiteral("header"), SidebarRole::Kind);
            header->setData(QStringLiteral("tag-list.header"), SidebarRole::Identifier);
            QFont font = header->font();
            font.setBold(true);
            header->setFont(font);
            for (const auto& row : rows) {
                auto* item = new QStandardItem(symbolIcon("tag"), qs(row.tag));
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                item->setData(QStringLiteral("tag"), SidebarRole::Kind);
                // The bare tag is kept under its own role because the visible text also carries
                // the count. For tag "work" with 3 entries the role holds "work" and the row reads
                // "work  3"; lookups and selection use the role.
                item->setData(qs(row.tag), SidebarRole::Tag);
                item->setData(qs(row.identifier), SidebarRole::Identifier);
                item->setData(row.count, SidebarRole::Count);
                item->setData(qs("tag"), SidebarRole::Icon);
                item->setToolTip(qs(row.tag).toHtmlEscaped());
                item->setData(qs(row.tag) + QStringLiteral(", ") + QLocale().toString(row.count),
                              Qt::AccessibleTextRole);
                // The count follows the name in the row's text.
                item->setText(qs(row.tag) + QStringLiteral("  ") + QLocale().toString(row.count));
                header->appendRow(item);
            }
            items_->appendRow(header);
        }
    }
    // Every group starts expanded; the collapsed ones stay collapsed across rebuilds.
    std::function<void(const QModelIndex&)> expand = [&](const QModelIndex& parent) {
        for (int row = 0; row < items_->rowCount(parent); ++row) {
            QModelIndex index = items_->index(row, 0, parent);
            if (!items_->hasChildren(index)) continue;
            auto id = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString());
            // A row without a group id, such as the tags header, is opened on each refill. The
            // walk goes on below collapsed groups as well, so nested groups have their state ready
            // when an outer one is opened.
            setExpanded(index, !id || model_->isExpanded(*id));
            expand(index);
        }
    };
    expand({});
    // Cleared before followSelection(), which may return early without touching the flag; left
    // set, it would make the view ignore the user's next selection.
    applyingSelection_ = false;
    followSelection();
    // Comes last because followSelection() may scroll to the selected row, which would move the
    // list under the user on each refill.
    verticalScrollBar()->setValue(scroll);
}

// Searches recursively from the first top-level row and stops at the first hit. Gives an invalid
// index for a group that has no row.
QModelIndex WorkspaceSidebar::indexOfGroup(const Uuid& groupID) const {
    auto found = items_->match(items_->index(0, 0), SidebarRole::GroupID, uuidText(groupID), 1,
                               Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? QModelIndex() : found.front();
}

QModelIndex WorkspaceSidebar::indexOfTag(const std::string& tag) const {
    for (int row = 0; row < items_->rowCount(); ++row) {
        QModelIndex header = items_->index(row, 0);
        if (header.data(SidebarRole::Kind).toString() != QLatin1String("header")) continue;
        for (int child = 0; child < items_->rowCount(header); ++child) {
            QModelIndex index = items_->index(child, 0, header);
            if (index.data(SidebarRole::Tag).toString() == qs(tag)) return index;
        }
    }
    return {};
}

// Makes the view show the model's selection, or none if its group or tag has no row.
void WorkspaceSidebar::followSelection() {
    QModelIndex target;
    if (auto selection = model_->sidebarSelection()) {
        target = selection->kind == WorkspaceSidebarSelection::Kind::tag ? indexOfTag(selection->tag)
                                                                         : indexOfGroup(selection->groupID);
    }
    // Comparing the current index alone is not enough: after the user deselects a row it can stay
    // current while nothing is selected. Target valid but hasSelection() false then differ, and
    // the row is selected again.
    if (target == currentIndex() && (target.isValid() == selectionModel()->hasSelection())) return;
    applyingSelection_ = true;
    if (target.isValid()) {
        selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
        scrollTo(target);
    } else {
        selectionModel()->clearSelection();
    }
    applyingSelection_ = false;
}

void WorkspaceSidebar::selectionChangedByUser() {
    // setCurrentIndex() in followSelection() lands here as well; without this check the selection
    // would be sent back to the model it came from.
    if (applyingSelection_) return;
    auto selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        // The session keeps its selection; the list shows it again.
        followSelection();
        return;
    }
    QModelIndex index = selected.front();
    QString kind = index.data(SidebarRole::Kind).toString();
    if (kind == QLatin1String("tag")) {
        model_->setSidebarSelection(WorkspaceSidebarSelection::makeTag(index.data(SidebarRole::Tag).toString().toStdString()));
    } else if (kind == QLatin1String("group")) {
        if (auto id = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString()))
            model_->setSidebarSelection(WorkspaceSidebarSelection::group(*id));
    }
}

QMenu* WorkspaceSidebar::makeGroupMenu(const Uuid& groupID, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("group-row.menu");
    for (const auto& item : model_->groupMenuItems(groupID)) {
        QAction* action = menu->addAction(trText(item.title));
        action->setObjectName(qs(item.identifier));
        if (item.destructive) action->setProperty("destructive", true);
        // The id and the action are captured by value, so the choice still names the right group
        // if the tree is refilled while the menu is open.
        connect(action, &QAction::triggered, this, [this, groupID, chosen = item.action] {
            if (actions_.onGroupMenu) actions_.onGroupMenu(groupID, chosen);
        });
    }
    return menu;
}

void WorkspaceSidebar::contextMenuEvent(QContextMenuEvent* event) {
    QModelIndex index = indexAt(event->pos());
    auto id = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString());
    if (!id) return;
    QMenu* menu = makeGroupMenu(*id, this);
    // popup() returns at once, so the menu has to outlive this call and deletes itself on closing.
    // An empty one is never shown and thus never closes, which is why it is deleted by hand below.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(event->globalPos());
}

// Gives the group under the position if it accepts this drag, and nothing over tags, the header or
// empty space. Moving and dropping both ask here, so what is offered and what is done follow the
// same rule.
std::optional<Uuid> WorkspaceSidebar::dropTarget(const QPoint& position, const QMimeData* data) const {
    QModelIndex index = indexAt(position);
    auto group = Uuid::parse(index.data(SidebarRole::GroupID).toString().toStdString());
    if (!group || !acceptsEntryDrag(model_->session(), *group, data)) return std::nullopt;
    return group;
}

void WorkspaceSidebar::dragEnterEvent(QDragEnterEvent* event) {
    // Looks only at whether the drag carries entries, not at the row: the drag may enter over a
    // tag and go on to a group, and an ignored enter would bring no move events.
    if (!entryDragItems(event->mimeData()).empty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void WorkspaceSidebar::dragMoveEvent(QDragMoveEvent* event) {
    if (dropTarget(event->position().toPoint(), event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void WorkspaceSidebar::dropEvent(QDropEvent* event) {
    auto target = dropTarget(event->position().toPoint(), event->mimeData());
    // The target is worked out again at the drop position. The drop is accepted only if
    // dropEntryDrag() reports success; otherwise the drag's source is told it was not taken.
    if (target && dropEntryDrag(model_->sharedSession(), *target, event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

}  // namespace tessaly
