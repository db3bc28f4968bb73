/*
 * Shows the entries of one tag as a stack of two pages, a placeholder and a list built by an
 * injectable factory. The binding calls refresh(), which recomputes the content from the session
 * and picks the page. The list fetches its entry IDs itself, through a callback that asks the
 * session anew.
 */
#include "Tessaly/ui/lists/views/TagEntriesView.hpp"

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"

namespace tessaly {

TagEntriesView::TagEntriesView(std::string tag, SessionEditing& session, EntrySelection onSelectEntry,
                               EntryDeletionRequest onRequestDeletion, EntriesListFactory listFactory,
                               QWidget* parent)
    : QStackedWidget(parent), tag_(std::move(tag)), session_(session), onSelectEntry_(std::move(onSelectEntry)) {
    setWindowTitle(navigationSubtitle());
    placeholder_ = new ContentUnavailableView(this);
    addWidget(placeholder_);
    EntriesListOptions options;
    options.entries = [this] { return tagEntriesContent(session_, tag_).entryIDs; };
    options.showsFolderPath = true;
    options.rowIdentifier = qs(TagEntriesContent::rowIdentifier);
    options.onRequestDeletion = std::move(onRequestDeletion);
    // The header's default is an empty factory, and calling an empty std::function would throw.
    if (!listFactory) listFactory = EntryListView::factory();
    list_ = listFactory(session_, std::move(options), this);
    list_->setObjectName(qs(TagEntriesContent::listIdentifier));
    addWidget(list_);
    // Comes after both pages are built: refresh() uses placeholder_ and list_, so neither may be
    // unset when the binding runs.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(session_.registrar(), {"contentRevision", "tagEntryIDs", "sortOrder", "sortAscending", "state"});
    binding_->start();
}

QString TagEntriesView::navigationSubtitle() const { return qs(tag_); }

void TagEntriesView::refresh() {
    content_ = tagEntriesContent(session_, tag_);
    if (content_.placeholder) {
        placeholder_->setContent(*content_.placeholder);
        setCurrentWidget(placeholder_);
    } else {
        setCurrentWidget(list_);
    }
}

}  // namespace tessaly
