#pragma once

// A list of entries of the session painted as entry rows: its selection follows the
// session's selected entry both ways; Return and a double click open the entry, the row
// menu offers the row's actions and a row drags its entry onto a group. Its rows come from
// the caller's model, or from a source function read again after every change of the
// session, with a focus-request counter whose every change moves the keyboard focus into it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QListView>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"

class QMenu;

namespace tessaly {

class SessionEditing;
class EntryListItemModel;
class EntryRowWebsiteIcons;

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

// The list a search or tag screen shows its entries in; the workspace hands its own.
using EntriesListFactory = std::function<QWidget*(SessionEditing&, EntriesListOptions, QWidget* parent)>;

class EntryListView final : public QListView {
public:
    struct Actions {
        // None: the entry is selected and, when it may be edited, the session is asked to
        // edit it.
        std::function<void(const Uuid&)> onOpenEntry;
        // Fills the row menu's items that other parts of the program provide (copy,
        // duplicate, move, merge), before the delete item.
        std::function<void(const Uuid& entryID, QMenu&)> addRowActions;
        std::function<void(const Uuid& entryID, bool sendToRecycleBin)> onRequestDeletion;
    };

    // Rows the caller fills.
    EntryListView(SessionEditing& session, EntryListItemModel* rows, Actions actions, QWidget* parent = nullptr);
    // Rows read from the options' source.
    EntryListView(SessionEditing& session, EntriesListOptions options, Actions actions = {},
                  QWidget* parent = nullptr);

    // Lists with these actions; deletions go to the options' callback when it has one.
    static EntriesListFactory factory(Actions actions = {});

    ~EntryListView() override;

    EntryListItemModel* rows() const { return rows_; }
    EntryRowWebsiteIcons& websiteIcons() { return *websiteIcons_; }
    QMenu* makeRowMenu(const Uuid& entryID, QWidget* parent);
    // Shows the session's selected entry (none clears the list's selection).
    void followSession();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    void selectionChangedByUser();
    void openEntry(const Uuid& entryID);
    void refreshFromSource();
    void repaintRowsOf(const QString& host);

    SessionEditing& session_;
    EntryListItemModel* rows_;
    Actions actions_;
    std::unique_ptr<EntryRowWebsiteIcons> websiteIcons_;
    bool applying_ = false;
    std::function<std::vector<Uuid>()> source_;
    std::function<std::int64_t()> focusRequestID_;
    std::optional<std::int64_t> focusRequestSeen_;
    std::int64_t sourceRevision_ = -1;
    bool shown_ = false;
    bool stale_ = false;
};

}  // namespace tessaly
