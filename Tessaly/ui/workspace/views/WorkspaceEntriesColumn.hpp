#pragma once

// The middle column when neither a search nor a tag is chosen: the chosen group's own
// entries as one list view over an id model with the shared painted rows, or a placeholder
// ("Select a Group", "No Entries"). The list and the session's selected entry follow each
// other; Return and a double click open the entry, the row menu offers the row's actions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "Tessaly/ui/lists/views/EntryListView.hpp"
#include "Tessaly/ui/workspace/WorkspaceModel.hpp"

class QLabel;
class QStackedWidget;

namespace tessaly {

class WorkspaceEntriesColumn final : public QWidget {
public:
    WorkspaceEntriesColumn(std::shared_ptr<WorkspaceModel> model, EntryListView::Actions actions,
                           QWidget* parent = nullptr);
    EntryListView* list() const { return list_; }
    QLabel* subtitle() const { return subtitle_; }
    // Which of the three stands: "select-group", "no-entries" or "list".
    QString shownPage() const;
    // A large group is sorted on a worker; its rows come on a later turn of the main queue.
    bool isSorting() const { return sorting_; }
    // From this many entries on, the column's sort runs on a worker.
    static constexpr std::size_t sortOnWorkerFrom = 2000;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Sort {
        DatabaseViewModel::SortOrder order;
        bool ascending;
    };
    void refresh();
    void showOrder(std::vector<std::uint32_t> order, std::vector<bool> ties, Sort sort);
    // The kept order as ids; none when it no longer fits the session's tables.
    std::vector<Uuid> orderedIDs() const;

    std::shared_ptr<WorkspaceModel> model_;
    // Replaced at every refresh: a sort started for an earlier one finds it gone and is dropped.
    std::shared_ptr<const int> sortTicket_;
    bool sorting_ = false;
    std::optional<Uuid> shownGroupID_;
    // The listed group's rows in display order as positions in its entries, made against the
    // tables of this content revision. While the search or a tag stands in the column's place
    // the list holds no ids (16 bytes a row against 4), and gets them back from here at once.
    std::vector<std::uint32_t> order_;
    // Whether each row compares equal to the next, and the sort they were made by: a change of
    // direction alone turns them round without sorting again.
    std::vector<bool> orderTies_;
    std::optional<Sort> orderSort_;
    std::int64_t orderRevision_ = -1;
    bool holdsRows_ = false;
    int keptScroll_ = 0;
    QLabel* subtitle_;
    QStackedWidget* pages_;
    QWidget* selectGroup_;
    QWidget* noEntries_;
    EntryListView* list_;
};

// A centred picture, title and description: what stands where a view has nothing to show.
QWidget* makeWorkspacePlaceholder(const char* objectName, std::string_view symbol, std::string_view title,
                                  std::string_view detail, QWidget* parent);

}  // namespace tessaly
