#pragma once

// Every tag of the database with its entry count; choosing one opens its entries. "No Tags"
// while the database has none.

#include <functional>

#include <QAbstractListModel>
#include <QListView>
#include <QStackedWidget>
#include <QStyledItemDelegate>

#include "Tessaly/ui/lists/TagLists.hpp"

namespace tessaly {

class ContentUnavailableView;
class SessionBrowsing;
class ViewModelBinding;

class TagListItemModel final : public QAbstractListModel {
public:
    enum Role { IdentifierRole = Qt::UserRole + 1, EntryCountTextRole, TagRole };
    using QAbstractListModel::QAbstractListModel;
    void setRows(std::vector<TagListContent::Row> rows);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<TagListContent::Row> rows_;
};

// Paints a tag row: the tag symbol, the tag on one line cut at its end, the count below.
class TagRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class TagListView final : public QStackedWidget {
public:
    TagListView(SessionBrowsing& session, std::function<void(const TagDestination&)> onOpen,
                QWidget* parent = nullptr);

    const TagListContent& content() const { return content_; }
    QListView* list() const { return list_; }
    QString navigationTitle() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    SessionBrowsing& session_;
    std::function<void(const TagDestination&)> onOpen_;
    TagListContent content_;
    ContentUnavailableView* placeholder_;
    QListView* list_;
    TagListItemModel* model_;
    ViewModelBinding* binding_;
};

}  // namespace tessaly
