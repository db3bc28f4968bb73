/*
 * Switches between a placeholder and a results list according to the session's search state. A
 * binding on the session's properties calls refresh(), which computes the content and picks the
 * page, while the list fetches its result ids from the session by itself. Escape pressed in the
 * list is caught by an event filter and turned into a request for the search focus.
 */
#include "Tessaly/ui/lists/views/SearchView.hpp"

#include <QEvent>
#include <QKeyEvent>

#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"

namespace tessaly {

SearchView::SearchView(SessionEditing& session, EntrySelection onSelectEntry,
                       EntryDeletionRequest onRequestDeletion, EntriesListFactory listFactory, QWidget* parent)
    : QStackedWidget(parent), session_(session), onSelectEntry_(std::move(onSelectEntry)) {
    setObjectName("search");
    setWindowTitle(navigationSubtitle());
    placeholder_ = new ContentUnavailableView(this);
    addWidget(placeholder_);
    EntriesListOptions options;
    // Read from the session, not from content_: the list may refresh before this view does.
    options.entries = [this] { return searchViewContent(session_).resultIDs; };
    options.showsFolderPath = true;
    options.rowIdentifier = qs(SearchViewContent::rowIdentifier);
    options.focusRequestID = [this] { return session_.searchResultsFocusRequestID(); };
    options.onRequestDeletion = std::move(onRequestDeletion);
    if (!listFactory) listFactory = EntryListView::factory();
    // The options are moved into the factory, so everything must be set on them before this call.
    results_ = listFactory(session_, std::move(options), this);
    results_->setObjectName(qs(SearchViewContent::resultsIdentifier));
    addWidget(results_);
    filterKeysOf(results_);
    // Made last, because refresh() uses both pages and they must exist before the binding can call
    // it.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(session_.registrar(), {"searchText", "searchResults", "state", "contentRevision"});
    binding_->start();
}

QString SearchView::navigationSubtitle() const { return trText(SearchViewContent::subtitle); }

void SearchView::filterKeysOf(QWidget* widget) {
    widget->installEventFilter(this);
    // Keys go to whichever widget has the focus, often a descendant of the list, so a filter on
    // the list alone would miss them. The search covers all levels, but only widgets that exist at
    // the time of the call.
    for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

bool SearchView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Escape with a modifier is left to the normal handling.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            // Claimed at the override so no shortcut takes it; acted on at the press.
            event->accept();
            if (event->type() == QEvent::KeyPress) session_.requestSearchFocus();
            return true;
        }
    }
    return QStackedWidget::eventFilter(watched, event);
}

void SearchView::refresh() {
    // The list holds the ids: a second copy of up to 100,000 of them would only cost time and memory.
    content_ = searchViewContent(session_, false);
    // The placeholder gets its content and name before it becomes the current page, so it does not
    // appear with those of the previous state.
    if (content_.placeholder) {
        placeholder_->setContent(*content_.placeholder);
        placeholder_->setObjectName(qs(content_.identifier));
        setCurrentWidget(placeholder_);
    } else {
        setCurrentWidget(results_);
    }
}

}  // namespace tessaly
