/*
 * Shows one group's subgroups and entries as a list, or the search page or a notice in its place,
 * and opens the sheets that work on them. A click or menu action changes the controller or the
 * session; the bindings then run refresh(), which rebuilds the rows, the toolbar and the sheets
 * the controller's state asks for. The model stores just row kinds, ids and header texts and reads
 * the rest from the session on demand, so the delegate paints current data. Moving to another
 * group or entry is left to the callbacks. The sheets must be destroyed before the controller.
 */
#include "Tessaly/ui/groups/views/GroupListView.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/groups/GroupRow.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"
#include "Tessaly/ui/lists/views/EntryRowWebsiteIcons.hpp"
#include "Tessaly/ui/lists/views/ListSymbols.hpp"
#include "Tessaly/ui/lists/views/SearchView.hpp"

namespace tessaly {

namespace {

constexpr int groupRowPadding = 8;
constexpr int groupIconColumn = 28;

// Gives trText() the string types that the row contents expect of the translator passed to their
// text methods.
std::string translateKey(std::string_view key) { return trText(key).toStdString(); }

}  // namespace

// MARK: model

GroupListItemModel::GroupListItemModel(SessionBrowsing& session, QObject* parent)
    : QAbstractListModel(parent), session_(session) {}

// Rows compare by kind, id and header text, so an equal list can still have new names, counts or
// icons behind it. Then dataChanged repaints the rows and keeps the selection and scroll position,
// which a model reset would lose. An empty list has no last index to report, so it emits nothing.
void GroupListItemModel::setRows(std::vector<Row> rows) {
    if (rows == rows_) {
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const GroupListItemModel::Row* GroupListItemModel::row(const QModelIndex& index) const {
    // The pointer leads into rows_ and is good only until setRows() replaces them. Callers must
    // expect null, for instance for a click on the blank space below the rows.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(index.row())];
}

int GroupListItemModel::rowCount(const QModelIndex& parent) const {
    // A flat list: no row has children, so a valid parent gets 0.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

Qt::ItemFlags GroupListItemModel::flags(const QModelIndex& index) const {
    const Row* row = this->row(index);
    // Headers stay enabled but cannot be selected. A click on one therefore still reaches
    // GroupListView::activate(), which ignores it.
    if (!row || row->kind == RowKind::header) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant GroupListItemModel::data(const QModelIndex& index, int role) const {
    const Row* row = this->row(index);
    if (!row) return {};
    // Answered before the switch for every kind of row, because the delegate reads this role first
    // to decide how to measure and paint.
    if (role == KindRole) return static_cast<int>(row->kind);
    switch (row->kind) {
        case RowKind::header:
            if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return row->header;
            return {};
        case RowKind::tags: {
            // Built anew for each role asked for, as nothing from the session is cached here. That
            // is why setRows() only has to announce a change for the new values to show.
            const auto content = tagBrowserRowContent(session_);
            if (role == Qt::DisplayRole) return trText(TagBrowserRowContent::titleText);
            if (role == GroupCountTextRole) return qs(content.tagCountText(translateKey));
            if (role == IdentifierRole) return qs(TagBrowserRowContent::identifier);
            if (role == SymbolRole) return qs(TagBrowserRowContent::symbol);
            if (role == Qt::AccessibleTextRole)
                return trText(TagBrowserRowContent::titleText) + ", " + qs(content.tagCountText(translateKey));
            return {};
        }
        case RowKind::group: {
            const auto content = groupRowContent(session_, row->id);
            // The group can leave the session before the next refresh() drops its row; until then
            // the row answers with empty values.
            if (!content) return {};
            if (role == Qt::DisplayRole) return qs(content->name);
            if (role == GroupCountTextRole) return qs(content->entryCountText(translateKey));
            if (role == HiddenBadgeRole) return content->showsHiddenBadge;
            if (role == IdentifierRole) return QStringLiteral("group.navlink");
            if (role == SymbolRole) return qs(content->symbol);
            if (role == Qt::AccessibleTextRole) return qs(content->accessibleText(translateKey));
            // Bytes that do not decode as an image fall through to the empty value, and the
            // delegate then paints the row's symbol instead.
            if (role == Qt::DecorationRole && content->customIconData) {
                QImage image;
                if (image.loadFromData(content->customIconData->data(), static_cast<int>(content->customIconData->size())))
                    return QIcon(QPixmap::fromImage(image));
            }
            return {};
        }
        case RowKind::entry: {
            const KPEntry* entry = session_.entry(row->id);
            if (!entry) return {};
            if (role == Qt::DecorationRole) {
                auto bytes = session_.entryCustomIconData(*entry);
                QImage image;
                if (bytes && image.loadFromData(bytes->data(), static_cast<int>(bytes->size())))
                    return QIcon(QPixmap::fromImage(image));
                return {};
            }
            if (role == IdentifierRole) return QStringLiteral("entry.navlink");
            // Custom icon bytes, decoded or not, stop the website icon.
            if (role == EntryRowRole::WebsiteHost && entry->customIconUUID && session_.entryCustomIconData(*entry))
                return {};
            // Held in a named local because the view passed to entryRowContent() points into it
            // and must stay good for the whole return expression. References in the stored
            // username are resolved first, so the row gets their result.
            const SecureString username = session_.resolveReferences(entry->username);
            // The group list never shows a folder line.
            return entryRowData(entryRowContent(*entry, username.view(), std::nullopt, session_.runtime().clock.now()),
                                role, QStringLiteral("entry.navlink"));
        }
    }
    return {};
}

// MARK: delegate

GroupListDelegate::GroupListDelegate(QObject* parent)
    : QStyledItemDelegate(parent), entries_(new EntryRowDelegate(this)) {}

void GroupListDelegate::setWebsiteIcons(EntryRowWebsiteIcons* icons) { entries_->setWebsiteIcons(icons); }

QSize GroupListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<GroupListItemModel::RowKind>(index.data(GroupListItemModel::KindRole).toInt());
    if (kind == GroupListItemModel::RowKind::entry) return entries_->sizeHint(option, index);
    const QFontMetrics body(option.font);
    if (kind == GroupListItemModel::RowKind::header) return {120, body.height() + 10};
    const QFontMetrics caption(listCaptionFont(option.font));
    // With a body height of 16 and a caption height of 13, the two lines and their gap take 31,
    // which beats the minimum of 28, and the row becomes 31 + 16 - 4 = 43 high. paint() insets 2
    // at the top and bottom, which leaves 39 for those 31. Keep the gap of 2 the same in both
    // methods.
    return {160, std::max(28, body.height() + 2 + caption.height()) + 2 * groupRowPadding - 4};
}

void GroupListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<GroupListItemModel::RowKind>(index.data(GroupListItemModel::KindRole).toInt());
    if (kind == GroupListItemModel::RowKind::entry) {
        entries_->paint(painter, option, index);
        return;
    }
    // Font, pen, clip and render hints change below, and the painter is shared with the rows
    // painted next, so each way out from here has to call restore(). Entry rows have already
    // returned and need none.
    painter->save();
    const QPalette& palette = option.palette;
    if (kind == GroupListItemModel::RowKind::header) {
        QFont font = listCaptionFont(option.font);
        font.setWeight(QFont::DemiBold);
        painter->setFont(font);
        QColor color = palette.color(QPalette::Text);
        color.setAlphaF(0.6);
        painter->setPen(color);
        // Bottom-aligned, so the spare 10 of a header's height lies mostly above the text and the
        // title sits close to the rows it introduces.
        painter->drawText(option.rect.adjusted(groupRowPadding, 0, -groupRowPadding, -2),
                          Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine, index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }
    QStyleOptionViewItem background = option;
    // This fills in the text and icon from the model, so they can be cleared only afterwards. The
    // style is left with the background to draw, since text and icon are painted by hand below.
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    // An option without a widget falls back to the application's style.
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);
    // Drawn after the style's panel and before the icon and text, so the hover lies between them.
    paintRowHover(painter, option, RowHover::row);

    const bool selected = option.state & QStyle::State_Selected;
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.62);
    // On a selected row the background already has the highlight colour, where an icon in that
    // same colour would vanish, so the icon takes the text colour instead.
    const QColor tint = selected ? primary : palette.color(QPalette::Highlight);
    const QRect content = option.rect.adjusted(groupRowPadding, 2, -groupRowPadding, -2);
    const QFontMetrics body(option.font);
    const QFont caption = listCaptionFont(option.font);
    const QFontMetrics captionMetrics(caption);
    const qreal ratio = painter->device()->devicePixelRatioF();

    // Icon: a custom picture in a 22-point rounded frame, else the symbol in the tint colour.
    const QIcon custom = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    if (!custom.isNull()) {
        // Centred in the icon column: (28 - 22) / 2 = 3 from the left, and 11 above the middle of
        // the row.
        const QRect frame(content.left() + (groupIconColumn - 22) / 2, content.center().y() - 11, 22, 22);
        QPainterPath clip;
        clip.addRoundedRect(frame, 4, 4);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setClipPath(clip);
        custom.paint(painter, frame);
        // The texts lie outside the rounded frame and would be cut away if the clip stayed on.
        painter->setClipping(false);
    } else {
        const int size = 20;
        const QString symbol = index.data(GroupListItemModel::SymbolRole).toString();
        painter->drawPixmap(QRect(content.left() + (groupIconColumn - size) / 2, content.center().y() - size / 2, size,
                                  size),
                            tintedPixmap(listSymbolIcon(symbol.toStdString()), size, tint, ratio));
    }

    const bool hidden = index.data(GroupListItemModel::HiddenBadgeRole).toBool();
    const int badge = captionMetrics.height();
    // Starts 28 + 8 = 36 into the content, which is itself inset by 8, so the text begins 44 from
    // the row's left edge. This holds for custom pictures and symbols alike, so the names line up.
    const int x = content.left() + groupIconColumn + groupRowPadding;
    // The hidden badge is as wide as the caption is high and keeps a gap of 4. With a caption
    // height of 13, the text gives up 17 on the right.
    const int right = content.right() - (hidden ? badge + 4 : 0);
    // A very narrow row would make this negative, so it stops at 0 before it is used for eliding.
    const int width = std::max(0, right - x);
    // Centres both lines as one block: with heights of 16 and 13 the block is 31, so it starts 15
    // above the middle.
    int y = content.center().y() - (body.height() + 2 + captionMetrics.height()) / 2;
    painter->setFont(option.font);
    painter->setPen(primary);
    painter->drawText(QRect(x, y, width, body.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      body.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    y += body.height() + 2;
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(QRect(x, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(GroupListItemModel::GroupCountTextRole).toString());
    if (hidden) {
        // QRect's right() is the last pixel inside, hence the + 1: with content.right() at 191 and
        // a badge of 13, the badge covers 179 to 191.
        painter->drawPixmap(QRect(content.right() + 1 - badge, content.center().y() - badge / 2, badge, badge),
                            tintedPixmap(listSymbolIcon(GroupRowContent::hiddenSymbol), badge, secondary, ratio));
    }
    painter->restore();
}

// MARK: view

GroupListView::GroupListView(EditorSession editor, const Uuid& groupID, Callbacks callbacks, QWidget* parent)
    : QStackedWidget(parent), controller_(editor, groupID), callbacks_(std::move(callbacks)) {
    SessionEditing& session = editor.editing;
    setObjectName("group-list");
    // Deletions asked for on the search page go to the same controller as those from the list, so
    // refreshPresentations() confirms both with one message box.
    search_ = new SearchView(
        session, [this](const Uuid& id) { if (callbacks_.onSelectEntry) callbacks_.onSelectEntry(id); },
        [this](const PendingDeletion& deletion) { controller_.requestDeletion(deletion); },
        {}, this);
    addWidget(search_);

    page_ = new QWidget(this);
    auto* column = new QVBoxLayout(page_);
    column->setContentsMargins(0, 0, 0, 0);
    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(12);
    auto* lock = new QPushButton(trText("Lock"), page_);
    lock->setObjectName("lock.button");
    lock->setAccessibleName(trText("Lock"));
    connect(lock, &QPushButton::clicked, this, [this] { controller_.lock(); });
    toolbar->addWidget(lock);
    cloudWarning_ = new QLabel(page_);
    // The warning's text is shown literally, even if it contains something that looks like markup.
    cloudWarning_->setTextFormat(Qt::PlainText);
    cloudWarning_->setObjectName("cloud-sync-warning");
    toolbar->addWidget(cloudWarning_);
    readOnly_ = new QLabel(page_);
    readOnly_->setObjectName("read-only-indicator");
    toolbar->addWidget(readOnly_);
    toolbar->addStretch(1);
    add_ = new QToolButton(page_);
    add_->setObjectName("entry-list.add-entry");
    add_->setIcon(symbolIcon("plus.circle"));
    add_->setAccessibleName(trText("Add"));
    add_->setPopupMode(QToolButton::InstantPopup);
    auto* addMenu = new QMenu(add_);
    addMenu->addAction(symbolIcon("doc.badge.plus"), trText("New Entry"), this, [this] {
        // The host's editor takes over when the callback is set. Otherwise a placeholder opens,
        // one at a time: newEntrySheet_ reads null again once the sheet is destroyed. The
        // controller keeps no state for this sheet, so it needs no close handler.
        if (callbacks_.onNewEntry) {
            callbacks_.onNewEntry(controller_.groupID());
        } else if (!newEntrySheet_) {
            auto* sheet = qobject_cast<QDialog*>(placeholderSheet("group-list.new-entry", trText("The entry editor stands here.")));
            newEntrySheet_ = sheet;
            openSheet(sheet);
        }
    });
    // Only sets the controller's state; the sheet itself opens from refreshPresentations().
    addMenu->addAction(symbolIcon("folder.badge.plus"), trText("New Group"), this, [this] { controller_.startNewGroup(); });
    add_->setMenu(addMenu);
    toolbar->addWidget(add_);
    auto* sort = new QToolButton(page_);
    sort->setObjectName("sort.menu");
    sort->setIcon(symbolIcon("arrow.up.arrow.down"));
    sort->setAccessibleName(trText("Sort"));
    sort->setPopupMode(QToolButton::InstantPopup);
    auto* sortMenu = new QMenu(sort);
    // Filled each time it is about to open, so the check marks show the order in force at that
    // moment, wherever it was set. clear() also deletes the menu's own actions from the time
    // before, so they do not pile up.
    connect(sortMenu, &QMenu::aboutToShow, this, [this, sortMenu] {
        sortMenu->clear();
        SessionEditing& s = controller_.session();
        sortMenu->addSection(trText("Sort By"));
        for (auto order : SessionBrowsing::allSortOrders) {
            QAction* action = sortMenu->addAction(trText(displayName(order)), this,
                                                  [this, order] { controller_.session().setSortOrder(order); });
            action->setCheckable(true);
            action->setChecked(s.sortOrder() == order);
        }
        sortMenu->addSection(trText("Sort Direction"));
        for (bool ascending : {true, false}) {
            QAction* action = sortMenu->addAction(trText(ascending ? "Ascending" : "Descending"), this,
                                                  [this, ascending] { controller_.session().setSortAscending(ascending); });
            action->setCheckable(true);
            action->setChecked(s.sortAscending() == ascending);
        }
    });
    sort->setMenu(sortMenu);
    toolbar->addWidget(sort);
    auto* settings = new QToolButton(page_);
    settings->setObjectName("settings.button");
    settings->setIcon(symbolIcon("gearshape.fill"));
    settings->setAccessibleName(trText("Database Details"));
    connect(settings, &QToolButton::clicked, this, [this] { controller_.showSettings(); });
    toolbar->addWidget(settings);
    column->addLayout(toolbar);

    list_ = new QListView(page_);
    list_->setObjectName("group-list.list");
    // Without tracking, the list hears of mouse moves only while a button is held, and rows could
    // not follow the pointer with their hover.
    list_->setMouseTracking(true);
    list_->setAttribute(Qt::WA_Hover);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    model_ = new GroupListItemModel(session, list_);
    list_->setModel(model_);
    auto* delegate = new GroupListDelegate(list_);
    // This view owns the icons and the delegate only borrows the pointer, so do not replace the
    // object while the delegate still uses it.
    websiteIcons_ = std::make_unique<EntryRowWebsiteIcons>(session);
    delegate->setWebsiteIcons(websiteIcons_.get());
    websiteIcons_->followPaintsOf(list_->viewport());
    // An icon's arrival changes nothing in the model, so a repaint of the visible rows is enough.
    websiteIcons_->icons().setOnArrived([this](const std::string&) { list_->viewport()->update(); });
    list_->setItemDelegate(delegate);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { activate(index); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
        // Null for blank space, headers and the tags row, which have no actions.
        QMenu* menu = makeRowMenu(list_->indexAt(point), this);
        if (!menu) return;
        // popup() returns at once while the menu is still open, so the menu has to delete itself
        // when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The requested point is in the viewport's coordinates, as usual for Qt's scroll areas, so
        // it is mapped from the viewport and not from the list.
        menu->popup(list_->viewport()->mapToGlobal(point));
    });
    column->addWidget(list_, 1);
    empty_ = new ContentUnavailableView(page_);
    empty_->setObjectName("group-list.empty");
    column->addWidget(empty_, 1);
    addWidget(page_);

    unavailable_ = new ContentUnavailableView(this);
    unavailable_->setObjectName("group-list.unavailable");
    addWidget(unavailable_);

    // A locked session's website icons go; answers still on their way are dropped.
    (new ViewModelBinding(this, [this] { websiteIcons_->dropIfLocked(); }))->watch(session.registrar(), {"state"}).start();
    // Comes after all three pages are built, because refresh() touches widgets on each of them. It
    // watches two sources: the controller for sheets and pending requests, and the session for the
    // named properties that affect the rows, the toolbar or the choice of page.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(controller_.registrar());
    binding_->watch(session.registrar(), {"contentRevision", "searchText", "sortOrder", "sortAscending", "state",
                                          "databaseReference", "openedFormatVersion", "tagEntryIDs"});
    binding_->start();
}

GroupListView::~GroupListView() {
    // Sheets go before the controller their close handlers reach.
    for (QWidget* sheet : {static_cast<QWidget*>(deletionBox_.data()), static_cast<QWidget*>(groupEditor_.data()),
                           static_cast<QWidget*>(iconPicker_.data()), newGroupSheet_.data(), newEntrySheet_.data(),
                           moveSheet_.data(), mergeSheet_.data(), settingsSheet_.data()}) {
        // A sheet that is already gone reads as null here. The others are children of this view
        // and would otherwise be deleted by the QWidget base, which runs only after the members,
        // controller_ among them, have been destroyed.
        if (!sheet) continue;
        sheet->disconnect(sheet);
        delete sheet;
    }
}

void GroupListView::activate(const QModelIndex& index) {
    const auto* row = model_->row(index);
    if (!row) return;
    switch (row->kind) {
        case GroupListItemModel::RowKind::tags:
            if (callbacks_.onOpenTags) callbacks_.onOpenTags();
            break;
        case GroupListItemModel::RowKind::group:
            if (callbacks_.onSelectGroup) callbacks_.onSelectGroup(row->id);
            break;
        case GroupListItemModel::RowKind::entry:
            if (callbacks_.onSelectEntry) callbacks_.onSelectEntry(row->id);
            break;
        case GroupListItemModel::RowKind::header: break;
    }
}

// Returns a menu that the caller has to show and dispose of, or null when the row offers nothing.
// The actions are connected to this view, so they do nothing once it is gone.
QMenu* GroupListView::makeRowMenu(const QModelIndex& index, QWidget* parent) {
    const auto* row = model_->row(index);
    if (!row) return nullptr;
    auto* menu = new QMenu(parent);
    if (row->kind == GroupListItemModel::RowKind::group) {
        // Copied, because an action runs later, when a refresh may have replaced the rows that the
        // pointer leads into.
        const Uuid id = row->id;
        for (const auto& action : controller_.groupRowActions(id)) {
            // Menus read a single ampersand as the mark of a shortcut letter, so it is doubled: "A
            // & B" becomes "A && B" and shows as "A & B".
            QAction* item = menu->addAction(trText(action.title).replace('&', "&&"));
            item->setObjectName(qs(action.identifier));
            connect(item, &QAction::triggered, this, [this, kind = action.kind, id] { controller_.perform(kind, id); });
        }
    } else if (row->kind == GroupListItemModel::RowKind::entry) {
        const Uuid id = row->id;
        // Copy, duplicate, move and merge come with the entry row actions of the entry editor's
        // part; move and merge already fill this list's states.
        QAction* move = menu->addAction(trText("Move to Group"));
        move->setObjectName("entry-row.move-context");
        connect(move, &QAction::triggered, this, [this, id] { controller_.requestEntryMove(id); });
        // The separator is added only together with the delete action, so a menu without one does
        // not end in a line.
        if (auto remove = controller_.entryDeleteAction(false)) {
            menu->addSeparator();
            QAction* item = menu->addAction(trText(remove->title));
            item->setObjectName(qs(remove->identifier));
            connect(item, &QAction::triggered, this, [this, id] { controller_.requestEntryDeletion(id); });
        }
    }
    // Reached by headers, the tags row and groups for which the controller offers no action.
    if (menu->isEmpty()) {
        delete menu;
        return nullptr;
    }
    return menu;
}

// Works from the whole current state rather than from what changed, so it can run at any time and
// any number of times.
void GroupListView::refresh() {
    const GroupListContent content = controller_.content();
    switch (content.kind) {
        case GroupListContent::Kind::search: setCurrentWidget(search_); break;
        case GroupListContent::Kind::unavailable:
            // Content of this kind has to carry a placeholder, since it is used without a test.
            unavailable_->setContent(*content.placeholder);
            setCurrentWidget(unavailable_);
            break;
        case GroupListContent::Kind::group: {
            setWindowTitle(qs(content.title));
            std::vector<GroupListItemModel::Row> rows;
            // Row order is tags, then the subgroups, then the entries, each of the last two under
            // a header that is left out when its section is empty. A tags row, 2 subgroups and 3
            // entries give 1 + 1 + 2 + 1 + 3 = 8 rows.
            if (content.showsTagRow) rows.push_back({GroupListItemModel::RowKind::tags, {}, {}});
            if (!content.subgroupIDs.empty()) rows.push_back({GroupListItemModel::RowKind::header, {}, trText("Groups")});
            for (const auto& id : content.subgroupIDs) rows.push_back({GroupListItemModel::RowKind::group, id, {}});
            if (!content.entryIDs.empty()) rows.push_back({GroupListItemModel::RowKind::header, {}, trText("Entries")});
            for (const auto& id : content.entryIDs) rows.push_back({GroupListItemModel::RowKind::entry, id, {}});
            model_->setRows(std::move(rows));
            empty_->setVisible(content.placeholder.has_value());
            if (content.placeholder) empty_->setContent(*content.placeholder);
            // A placeholder replaces the list unless the tags row has to stay. In that case the
            // list is cut to its first row, which is the tags row: a row of 43 with a frame of 1
            // gives 43 + 2 + 4 = 49, and the notice gets the remaining space. This needs the new
            // rows in the model first. The limit is lifted again in the other cases, or a refilled
            // list would stay one row high.
            list_->setVisible(!content.placeholder || content.showsTagRow);
            if (content.placeholder && content.showsTagRow)
                list_->setMaximumHeight(list_->sizeHintForRow(0) + 2 * list_->frameWidth() + 4);
            else
                list_->setMaximumHeight(QWIDGETSIZE_MAX);
            setCurrentWidget(page_);
            break;
        }
    }
    // Toolbar and sheets are brought up to date for each kind of content, so a deletion asked for
    // on the search page gets its confirmation too.
    const GroupListToolbar toolbar = controller_.toolbar();
    add_->setVisible(toolbar.showsAddMenu);
    readOnly_->setVisible(toolbar.showsReadOnlyIndicator);
    readOnly_->setText(trText("Read-Only"));
    readOnly_->setProperty("isFormatReadOnly", toolbar.isFormatReadOnly);
    cloudWarning_->setVisible(toolbar.cloudSyncWarning.has_value());
    if (toolbar.cloudSyncWarning) cloudWarning_->setText(qs(*toolbar.cloudSyncWarning));
    refreshPresentations();
}

// The dialog is returned unshown and belongs to this view; the caller opens it. Its Close button
// rejects, so it ends like a cancelled sheet.
QWidget* GroupListView::placeholderSheet(const QString& objectName, const QString& text) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(objectName);
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainLabel(text, dialog));
    auto* close = new QPushButton(trText("Close"), dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    column->addWidget(close);
    return dialog;
}

// Each request in the controller's state opens its sheet unless the matching pointer shows one
// already, so repeated refreshes do not stack sheets. The close handlers matter as much: each one
// tells the controller that the sheet is done, and a request left standing would open the sheet
// again at the next refresh.
void GroupListView::refreshPresentations() {
    // Deletion confirmation.
    const auto& deletion = controller_.pendingDeletion();
    if (deletion && !deletionBox_) {
        // A copy for the button's function, which runs later, when the controller may no longer
        // hold the request.
        const PendingDeletion pending = *deletion;
        ui::Alert alert{"group-list.deletion",
                        trText(pending.title()).toStdString(),
                        trText(pending.message()).toStdString(),
                        {{trText(pending.confirmButtonTitle()).toStdString(), ui::AlertButton::Role::destructive, false,
                          [this, pending] { pending.confirm(controller_.session()); }},
                         {trText("Cancel").toStdString(), ui::AlertButton::Role::cancel, true, {}}},
                        [this] { controller_.clearPendingDeletion(); }};
        deletionBox_ = presentAlert(this, alert);
    }
    // Icon picker for the pending group; a group gone meanwhile gets none.
    const auto& icon = controller_.pendingIconChange();
    if (icon && !iconPicker_) {
        if (const KPGroup* group = controller_.session().group(icon->groupID)) {
            // A click reports the number before the picker closes, so applyIconChange() still
            // finds the pending group; the close handler clears it afterwards. Cancel goes
            // straight to the close handler, and the icon stays as it is.
            auto* picker = new GroupIconPickerView(qs(group->name), group->iconID,
                                                   [this](std::int64_t id) { controller_.applyIconChange(id); }, this);
            iconPicker_ = picker;
            openSheet(picker, [this](int) { controller_.clearPendingIconChange(); });
        } else {
            // Without this the request would stay pending and be looked up again at each refresh.
            controller_.clearPendingIconChange();
        }
    }
    // Group editor.
    if (controller_.activeGroupEditor() && !groupEditor_) {
        // The form moves out of the controller and into the editor, which owns it from here on.
        // The controller learns of the end through groupEditorClosed(), whichever way the sheet
        // closes.
        auto* editor = new GroupEditView(controller_.editorSession(), controller_.takeActiveGroupEditor(), {}, {}, this);
        editor->setMinimumSize(540, 520);
        editor->setMaximumHeight(560);
        groupEditor_ = editor;
        openSheet(editor, [this](int) { controller_.groupEditorClosed(); });
    }
    // Shared by the four sheets the host may supply. A factory must return a widget, as the result
    // is used without a test. A dialog gets the close handler; a plain widget is merely shown, and
    // has the controller passed to its factory to report back to.
    auto other = [this](QPointer<QWidget>& sheet, bool wanted,
                        const std::function<QWidget*(GroupListController&, QWidget*)>& factory, const char* name,
                        const char* text, std::function<void()> closed) {
        if (!wanted || sheet) return;
        QWidget* made = factory ? factory(controller_, this) : placeholderSheet(name, trText(text));
        // Stored before the sheet opens, so a refresh that runs during the opening finds it and
        // makes no second one.
        sheet = made;
        if (auto* dialog = qobject_cast<QDialog*>(made)) {
            // The handler is copied into the function because the parameter ends with this call,
            // long before the sheet closes. The dialog's result is ignored.
            openSheet(dialog, [closed](int) { closed(); });
        } else {
            made->show();
        }
    };
    // cancelNewGroup() is the handler for every way this dialog can close, accepted or not.
    other(newGroupSheet_, controller_.isShowingNewGroupSheet(), callbacks_.newGroupSheet, "group-list.new-group",
          "The new-group sheet stands here.", [this] { controller_.cancelNewGroup(); });
    other(moveSheet_, controller_.pendingMove().has_value(), callbacks_.moveSheet, "group-list.move",
          "The move-to-group picker stands here.", [this] { controller_.clearPendingMove(); });
    other(mergeSheet_, controller_.pendingMerge().has_value(), callbacks_.mergeSheet, "group-list.merge",
          "The entry merge sheet stands here.", [this] { controller_.clearPendingMerge(); });
    other(settingsSheet_, controller_.isShowingSettings(), callbacks_.settingsSheet, "group-list.details",
          "The database details stand here.", [this] { controller_.settingsClosed(); });
}

}  // namespace tessaly
