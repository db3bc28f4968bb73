#include "Tessaly/ui/lists/views/EntryListView.hpp"

#include "Tessaly/app/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"

namespace tessaly {

EntryListView::EntryListView(DatabaseViewModel& session, EntriesListOptions options, QWidget* parent)
    : QListView(parent), session_(session), options_(std::move(options)) {
    setAccessibleName(tr("Entries"));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows are of one height (the model reserves their lines), so a hundred thousand of them
    // lay out without asking each row.
    setUniformItemSizes(true);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    model_ = new EntryListItemModel(session_, options_.showsFolderPath, options_.rowIdentifier, this);
    setModel(model_);
    setItemDelegate(new EntryRowDelegate(this));
    if (options_.focusRequestID) focusRequestID_ = options_.focusRequestID();

    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (applyingSelection_) return;
        if (auto id = model_->entryID(current)) {
            session_.setSelectedEntryID(*id);
        } else {
            // The list never drops a selection the session still holds.
            selectSessionEntry();
        }
    });
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(session_.registrar());
    binding_->start();
}

EntriesListFactory EntryListView::factory() {
    return [](DatabaseViewModel& session, EntriesListOptions options, QWidget* parent) -> QWidget* {
        return new EntryListView(session, std::move(options), parent);
    };
}

void EntryListView::refresh() {
    model_->setEntryIDs(options_.entries ? options_.entries() : std::vector<Uuid>{});
    if (session_.contentRevision() != contentRevision_) {
        contentRevision_ = session_.contentRevision();
        model_->refreshRows();
    }
    selectSessionEntry();
    if (options_.focusRequestID) {
        const auto requested = options_.focusRequestID();
        if (requested != focusRequestID_) {
            focusRequestID_ = requested;
            setFocus(Qt::OtherFocusReason);
        }
    }
}

void EntryListView::selectSessionEntry() {
    applyingSelection_ = true;
    const auto& selected = session_.selectedEntryID();
    const QModelIndex index = selected ? model_->indexOf(*selected) : QModelIndex();
    if (index.isValid()) {
        if (currentIndex() != index) setCurrentIndex(index);
    } else {
        selectionModel()->clearSelection();
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
    applyingSelection_ = false;
}

}  // namespace tessaly
