#pragma once

// The entries that carry one tag, in the session's sort order; "No Entries" once none does.

#include <string>

#include <QStackedWidget>

#include "Tessaly/ui/lists/TagLists.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"

namespace tessaly {

class ContentUnavailableView;
class SessionEditing;
class ViewModelBinding;

class TagEntriesView final : public QStackedWidget {
public:
    TagEntriesView(std::string tag, SessionEditing& session, EntrySelection onSelectEntry,
                   EntryDeletionRequest onRequestDeletion, EntriesListFactory listFactory = {},
                   QWidget* parent = nullptr);

    const TagEntriesContent& content() const { return content_; }
    const std::string& tag() const { return tag_; }
    // The tag as stored.
    QString navigationSubtitle() const;
    QWidget* entriesList() const { return list_; }

private:
    void refresh();

    std::string tag_;
    SessionEditing& session_;
    EntrySelection onSelectEntry_;
    TagEntriesContent content_;
    ContentUnavailableView* placeholder_;
    QWidget* list_;
    ViewModelBinding* binding_;
};

}  // namespace tessaly
