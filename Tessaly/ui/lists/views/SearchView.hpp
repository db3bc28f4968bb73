#pragma once

// What a list area shows while the user searches: the prompt, the results or "No Results".
// Escape inside the results empties the search and hands the focus back to the search field.

#include <QStackedWidget>

#include "Tessaly/ui/lists/SearchResults.hpp"
#include "Tessaly/ui/lists/views/EntryListView.hpp"

namespace tessaly {

class ContentUnavailableView;
class SessionEditing;
class ViewModelBinding;

class SearchView final : public QStackedWidget {
public:
    // `onSelectEntry` is kept for the caller's list; choosing a result goes through the
    // session's selected entry. `listFactory` makes the results list (the plain list when empty).
    SearchView(SessionEditing& session, EntrySelection onSelectEntry, EntryDeletionRequest onRequestDeletion,
               EntriesListFactory listFactory = {}, QWidget* parent = nullptr);

    // The state and placeholder shown; the result ids are the list's (resultIDs stays empty).
    const SearchViewContent& content() const { return content_; }
    QString navigationSubtitle() const;
    QWidget* resultsList() const { return results_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void filterKeysOf(QWidget* widget);

    SessionEditing& session_;
    EntrySelection onSelectEntry_;
    SearchViewContent content_;
    ContentUnavailableView* placeholder_;
    QWidget* results_;
    ViewModelBinding* binding_;
};

}  // namespace tessaly
