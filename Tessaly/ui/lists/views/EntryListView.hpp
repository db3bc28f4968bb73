#pragma once

// A list of entries of the session painted as entry rows: its selection follows the
// session's selected entry both ways, and each change of a focus-request counter moves the
// keyboard focus into it. It reads its entries from a source function after every change of
// the session, so its owner never pushes rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QListView>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"

namespace tessaly {

class DatabaseViewModel;
class EntryListItemModel;
class ViewModelBinding;

// Asks the list's owner to confirm a deletion.
using EntryDeletionRequest = std::function<void(const PendingDeletion&)>;
using EntrySelection = std::function<void(const Uuid& entryID)>;

struct EntriesListOptions {
    // The entries to show, in display order, read again after every change of the session.
    std::function<std::vector<Uuid>()> entries;
    bool showsFolderPath = false;
    QString rowIdentifier;
    // None: the list is never focused on request.
    std::function<std::int64_t()> focusRequestID;
    EntryDeletionRequest onRequestDeletion;
};

// The list a search or tag screen shows its entries in; the workspace may hand its own.
using EntriesListFactory = std::function<QWidget*(DatabaseViewModel&, EntriesListOptions, QWidget* parent)>;

class EntryListView final : public QListView {
public:
    EntryListView(DatabaseViewModel& session, EntriesListOptions options, QWidget* parent = nullptr);

    EntryListItemModel& itemModel() { return *model_; }
    static EntriesListFactory factory();

private:
    void refresh();
    void selectSessionEntry();

    DatabaseViewModel& session_;
    EntriesListOptions options_;
    EntryListItemModel* model_;
    ViewModelBinding* binding_;
    std::optional<std::int64_t> focusRequestID_;
    bool applyingSelection_ = false;
    std::int64_t contentRevision_ = -1;
};

}  // namespace tessaly
