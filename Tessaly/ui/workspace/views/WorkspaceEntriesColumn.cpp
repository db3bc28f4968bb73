#include "Tessaly/ui/workspace/views/WorkspaceEntriesColumn.hpp"

#include <QLabel>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/EntrySort.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"

namespace tessaly {

namespace {

std::vector<const KPEntry*> entryPointers(const KPGroup& group) {
    std::vector<const KPEntry*> entries;
    entries.reserve(group.entries.size());
    for (const KPEntry& entry : group.entries) entries.push_back(&entry);
    return entries;
}

}  // namespace

QWidget* makeWorkspacePlaceholder(const char* objectName, std::string_view symbol, std::string_view title,
                                  std::string_view detail, QWidget* parent) {
    auto* view = new ContentUnavailableView(parent);
    view->setObjectName(objectName);
    view->setContent({title, symbol, detail, std::nullopt});
    return view;
}

WorkspaceEntriesColumn::WorkspaceEntriesColumn(std::shared_ptr<WorkspaceModel> model,
                                               EntryListView::Actions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("entries-column");
    setMinimumWidth(260);
    setMaximumWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName("entries-column.subtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setContentsMargins(10, 6, 10, 6);
    QFont font = subtitle_->font();
    font.setWeight(QFont::DemiBold);
    subtitle_->setFont(font);
    column->addWidget(subtitle_);
    pages_ = new QStackedWidget(this);
    column->addWidget(pages_, 1);
    selectGroup_ = makeWorkspacePlaceholder("entries-column.select-group", "folder", WorkspaceTexts::selectGroupTitle,
                                            WorkspaceTexts::selectGroupDetail, pages_);
    noEntries_ = makeWorkspacePlaceholder("entries-column.no-entries", "tray", WorkspaceTexts::noEntriesTitle,
                                          WorkspaceTexts::noEntriesDetail, pages_);
    list_ = new EntryListView(model_->session(),
                              new EntryListItemModel(model_->session(), false, QStringLiteral("entry.navlink")),
                              std::move(actions), pages_);
    pages_->addWidget(selectGroup_);
    pages_->addWidget(noEntries_);
    pages_->addWidget(list_);
    (new ViewModelBinding(this, [this] { refresh(); }))
        ->watch(model_->session().registrar(),
                {"contentRevision", "rootGroup", "draft", "selectedGroupID", "sortOrder", "sortAscending", "entryIndex"})
        .start();
}

void WorkspaceEntriesColumn::refresh() {
    sortTicket_ = std::make_shared<const int>(0);
    sorting_ = false;
    const KPGroup* group = model_->columnGroup();
    subtitle_->setVisible(group != nullptr);
    if (!group) {
        shownGroupID_.reset();
        order_ = {};
        orderTies_ = {};
        orderSort_.reset();
        pages_->setCurrentWidget(selectGroup_);
        list_->rows()->setEntryIDs({});
        return;
    }
    subtitle_->setText(qs(group->name));
    // Another group's rows never stand under this one's name while its sort runs.
    if (shownGroupID_ != group->id) {
        order_ = {};
        orderTies_ = {};
        orderSort_.reset();
        keptScroll_ = 0;  // the place kept behind a search was the other group's
        list_->rows()->setEntryIDs({});
    }
    shownGroupID_ = group->id;
    auto& session = model_->session();
    const Sort wanted{session.sortOrder(), session.sortAscending()};
    // The same tables sorted the same way: nothing to sort. Only the direction changed: the kept
    // order turned round, equal titles or dates still in stored order, nothing compared.
    if (orderSort_ && orderSort_->order == wanted.order && orderRevision_ == session.contentRevision() &&
        order_.size() == group->entries.size()) {
        auto order = std::move(order_);
        auto ties = std::move(orderTies_);
        if (orderSort_->ascending != wanted.ascending) EntrySort::reverseSortedPositions(order, ties);
        showOrder(std::move(order), std::move(ties), wanted);
        return;
    }
    if (group->entries.size() < sortOnWorkerFrom) {
        std::vector<bool> ties;
        auto order = EntrySort::sortedPositions(entryPointers(*group), wanted.order, wanted.ascending, &ties);
        showOrder(std::move(order), std::move(ties), wanted);
        return;
    }
    // Sorting 100,000 titles takes tens of milliseconds: a stall on the main thread. The worker
    // holds the tree, so the group and its entries stay while it gathers and sorts them (the
    // gathering alone, a fresh list of 100,000 places, took milliseconds on the main thread),
    // and lets go of it there.
    sorting_ = true;
    pages_->setCurrentWidget(list_);
    MainQueue& mainQueue = session.runtime().mainQueue;
    session.runtime().workers.submit([tree = session.indexes().root(), group, revision = session.contentRevision(),
                                      wanted, &mainQueue, ticket = std::weak_ptr<const int>(sortTicket_),
                                      this]() mutable {
        std::vector<bool> ties;
        auto positions = EntrySort::sortedPositions(entryPointers(*group), wanted.order, wanted.ascending, &ties);
        tree.reset();
        mainQueue.post([ticket, revision, wanted, this, positions = std::move(positions),
                        ties = std::move(ties)]() mutable {
            // The ticket lives as long as this column and this refresh. Tables rebuilt since
            // mean a refresh is on its way, which sorts again.
            if (ticket.expired() || revision != model_->session().contentRevision()) return;
            sorting_ = false;
            showOrder(std::move(positions), std::move(ties), wanted);
        });
    });
}

void WorkspaceEntriesColumn::showOrder(std::vector<std::uint32_t> order, std::vector<bool> ties, Sort sort) {
    order_ = std::move(order);
    orderTies_ = std::move(ties);
    orderSort_ = sort;
    orderRevision_ = model_->session().contentRevision();
    const bool empty = order_.empty();
    if (holdsRows_) {
        list_->rows()->setEntryIDs(orderedIDs());
        list_->followSession();
    }
    pages_->setCurrentWidget(empty ? noEntries_ : static_cast<QWidget*>(list_));
}

std::vector<Uuid> WorkspaceEntriesColumn::orderedIDs() const {
    const KPGroup* group = model_->columnGroup();
    if (!group || group->id != shownGroupID_ || orderRevision_ != model_->session().contentRevision()) return {};
    std::vector<Uuid> ids;
    ids.reserve(order_.size());
    for (std::uint32_t position : order_)
        if (position < group->entries.size()) ids.push_back(group->entries[position].id);
    return ids;
}

void WorkspaceEntriesColumn::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (holdsRows_ || event->spontaneous()) return;
    holdsRows_ = true;
    list_->rows()->setEntryIDs(orderedIDs());
    // The rows are laid out now, so the place the list was left at can be set again.
    list_->doItemsLayout();
    list_->verticalScrollBar()->setValue(keptScroll_);
    list_->followSession();
}

void WorkspaceEntriesColumn::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!holdsRows_ || event->spontaneous()) return;
    holdsRows_ = false;
    keptScroll_ = list_->verticalScrollBar()->value();
    list_->rows()->setEntryIDs({});
}

QString WorkspaceEntriesColumn::shownPage() const {
    if (pages_->currentWidget() == selectGroup_) return QStringLiteral("select-group");
    if (pages_->currentWidget() == noEntries_) return QStringLiteral("no-entries");
    return QStringLiteral("list");
}

}  // namespace tessaly
