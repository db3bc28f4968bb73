#pragma once

// One group's list: the tags row (top-level group), the subgroups and the entries as painted
// rows, the toolbar, the row menus, and the sheets and alerts they lead to; the search results
// while a search text is set. A GroupListController decides; this only binds. Not placed in
// the workspace: the navigation view that would host it is not part of this program.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include "Tessaly/ui/groups/GroupList.hpp"
#include "Tessaly/ui/groups/views/GroupEditView.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"

class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace tessaly {

class ContentUnavailableView;
class EntryRowDelegate;
class SearchView;
class ViewModelBinding;
class EntryRowWebsiteIcons;

class GroupListItemModel final : public QAbstractListModel {
public:
    enum class RowKind { tags, header, group, entry };
    enum Role { KindRole = Qt::UserRole + 400, IdentifierRole, GroupCountTextRole, HiddenBadgeRole, SymbolRole };
    struct Row {
        RowKind kind;
        Uuid id;
        QString header;
        bool operator==(const Row&) const = default;
    };

    GroupListItemModel(SessionBrowsing& session, QObject* parent);
    void setRows(std::vector<Row> rows);
    const Row* row(const QModelIndex& index) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    SessionBrowsing& session_;
    std::vector<Row> rows_;
};

// Group rows, the tags row and section headers; entry rows go to the entry row delegate.
class GroupListDelegate final : public QStyledItemDelegate {
public:
    explicit GroupListDelegate(QObject* parent);
    void setWebsiteIcons(EntryRowWebsiteIcons* icons);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    EntryRowDelegate* entries_;
};

class GroupListView final : public QStackedWidget {
public:
    struct Callbacks {
        std::function<void(const Uuid&)> onSelectGroup;
        std::function<void(const Uuid&)> onSelectEntry;
        std::function<void()> onOpenTags;
        // "New Entry" for the shown group; none shows a plain sheet naming the entry editor.
        std::function<void(const Uuid& parentGroupID)> onNewEntry;
        // Sheets of other areas (new group, move, merge, database details): a factory each; none
        // shows a plain sheet naming what stands there.
        std::function<QWidget*(GroupListController&, QWidget* parent)> newGroupSheet;
        std::function<QWidget*(GroupListController&, QWidget* parent)> moveSheet;
        std::function<QWidget*(GroupListController&, QWidget* parent)> mergeSheet;
        std::function<QWidget*(GroupListController&, QWidget* parent)> settingsSheet;
    };

    GroupListView(EditorSession session, const Uuid& groupID, Callbacks callbacks, QWidget* parent = nullptr);
    ~GroupListView() override;

    GroupListController& controller() { return controller_; }
    QListView* list() const { return list_; }
    GroupListItemModel* model() const { return model_; }
    SearchView* searchView() const { return search_; }
    ContentUnavailableView* emptyPlaceholder() const { return empty_; }
    ContentUnavailableView* unavailablePlaceholder() const { return unavailable_; }
    QToolButton* addMenuButton() const { return add_; }
    QMessageBox* deletionAlert() const { return deletionBox_; }
    GroupEditView* groupEditor() const { return groupEditor_; }
    GroupIconPickerView* iconPicker() const { return iconPicker_; }
    // The menu of a row as it would open now; the caller owns it.
    QMenu* makeRowMenu(const QModelIndex& index, QWidget* parent);

private:
    void refresh();
    void refreshPresentations();
    void activate(const QModelIndex& index);
    QWidget* placeholderSheet(const QString& objectName, const QString& text);

    GroupListController controller_;
    Callbacks callbacks_;
    SearchView* search_;
    QWidget* page_;
    QLabel* readOnly_;
    QLabel* cloudWarning_;
    QToolButton* add_;
    QListView* list_;
    GroupListItemModel* model_;
    std::unique_ptr<EntryRowWebsiteIcons> websiteIcons_;
    ContentUnavailableView* empty_;
    ContentUnavailableView* unavailable_;
    QPointer<QMessageBox> deletionBox_;
    QPointer<GroupEditView> groupEditor_;
    QPointer<GroupIconPickerView> iconPicker_;
    QPointer<QWidget> newGroupSheet_;
    QPointer<QWidget> newEntrySheet_;
    QPointer<QWidget> moveSheet_;
    QPointer<QWidget> mergeSheet_;
    QPointer<QWidget> settingsSheet_;
    ViewModelBinding* binding_;
};

}  // namespace tessaly
