#pragma once

// The workspace's sidebar: one tree view over one item model holding the group tree from the
// top-level group, then a "Tags" header that cannot be selected and the tag rows below it.
// Rebuilt when the content, the order or the tags change; the expansion comes back from the
// model's collapsed set and the scroll offset stays.

#include <functional>
#include <memory>

#include <QStandardItemModel>
#include <QTreeView>

#include "Tessaly/ui/workspace/WorkspaceModel.hpp"

namespace tessaly {

class ViewModelBinding;

namespace SidebarRole {
enum : int {
    Kind = Qt::UserRole + 400,  // "group", "tag" or "header"
    GroupID,                    // upper-case UUID text (groups)
    Tag,                        // the tag name (tags)
    Identifier,                 // accessibility identifier
    Icon,                       // the system symbol name
    Count,                      // the tag's entry count (tags)
};
}

class WorkspaceSidebar final : public QTreeView {
public:
    struct Actions {
        // A group row's menu item was chosen (new subgroup, edit, move, delete).
        std::function<void(const Uuid& groupID, WorkspaceGroupMenuItem::Action)> onGroupMenu;
    };

    WorkspaceSidebar(std::shared_ptr<WorkspaceModel> model, Actions actions, QWidget* parent = nullptr);

    QStandardItemModel* itemModel() const { return items_; }
    QModelIndex indexOfGroup(const Uuid& groupID) const;
    QModelIndex indexOfTag(const std::string& tag) const;
    // The menu a group row offers, built as the context menu would be (tests open it too).
    class QMenu* makeGroupMenu(const Uuid& groupID, QWidget* parent);
    int rebuildCount() const { return rebuildCount_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void rebuild();
    void followSelection();
    void selectionChangedByUser();
    QStandardItem* makeGroupItem(const WorkspaceGroupNode& node);
    std::optional<Uuid> dropTarget(const QPoint& position, const class QMimeData* data) const;

    std::shared_ptr<WorkspaceModel> model_;
    Actions actions_;
    QStandardItemModel* items_;
    bool applyingSelection_ = false;
    int rebuildCount_ = 0;
};

}  // namespace tessaly
