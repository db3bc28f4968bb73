/*
 * Draws the pages of one fixed-size window for choosing a credential or saving a passkey, opens
 * the unlock dialog and alerts over it, and hands the user's choices back through callbacks. Pages
 * go in through host(), which takes out the page before, so at most one is hosted. The search page
 * works from searchModel_: typing or showing all entries changes the model, then
 * refreshSearchList() rebuilds the rows from it, so the model must be set before the list is
 * filled. The presenter at the end forwards requests to the window while it has one.
 */
#include "Tessaly/ui/autofill/views/AutoFillWindow.hpp"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStyle>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {
namespace {

// Reads the string as UTF-8, which is what fromStdString expects.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The header bar: content padded 16 × 10, a divider below.
QWidget* headerBar(QWidget* content, QWidget* parent) {
    auto* bar = new QWidget(parent);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The padding sits on an inner widget, so the divider added to the outer column still runs the
    // full width of the bar.
    auto* padded = new QWidget(bar);
    auto* inner = new QVBoxLayout(padded);
    inner->setContentsMargins(16, 10, 16, 10);
    inner->addWidget(content);
    column->addWidget(padded);
    column->addWidget(divider(bar));
    return bar;
}

// The footer bar: a divider, then the buttons at the trailing edge, 12 apart.
QWidget* footerBar(const std::vector<QWidget*>& buttons, QWidget* parent) {
    auto* bar = new QWidget(parent);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(divider(bar));
    auto* row = new QHBoxLayout();
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    row->addStretch(1);
    // Buttons appear in the order given, so {cancel, save} puts Save last, at the trailing edge.
    for (auto* button : buttons) row->addWidget(button);
    column->addLayout(row);
    return bar;
}

// Scales the base size by 0.85, so 10 pt becomes 8.5 pt. The base must be sized in points:
// pointSizeF() returns -1 for a font sized in pixels.
QFont captionFont(const QFont& base, bool semibold = false) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

AutoFillWindow::AutoFillWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("autofill.window");
    setFixedSize(480, 560);
    // An empty host gives the plain title until a real one is set.
    setHost({});
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

void AutoFillWindow::setHost(const QString& host) {
    setWindowTitle(host.isEmpty() ? QStringLiteral("Calvento") : QStringLiteral("Calvento \u2013 ") + host);
}

void AutoFillWindow::keyPressEvent(QKeyEvent* event) {
    // Escape works as the hosted sheet's "Cancel" (the search field lets it through).
    if (event->key() == Qt::Key_Escape && hosted_) {
        for (auto* button : hosted_->findChildren<QPushButton*>()) {
            // The match is by the end of the object name, so "autofill.cancel" and
            // "autofill-passkey-creator.cancel" both qualify. A new page needs a button named this
            // way for Escape to work on it. Clicking the button, rather than calling a callback,
            // keeps Escape on the same path as the mouse. The return follows at once because the
            // click may have replaced the hosted page.
            if (button->objectName().endsWith("cancel") && button->isVisible() && button->isEnabled()) {
                button->click();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

void AutoFillWindow::closeEvent(QCloseEvent* event) {
    // Emitted before the base class handles the event, so directly connected listeners run while
    // the window is still open.
    emit closing();
    QWidget::closeEvent(event);
}

void AutoFillWindow::host(QWidget* content) {
    // The old page leaves the layout first; otherwise two pages would share the fixed height.
    removeHostedContent();
    hosted_ = content;
    layout_->addWidget(content);
    content->show();
}

void AutoFillWindow::removeHostedContent() {
    if (!hosted_) return;
    QWidget* old = hosted_;
    // Cleared before the widget is taken apart, so the window already counts as empty. Calling
    // this again with nothing hosted does nothing.
    hosted_ = nullptr;
    layout_->removeWidget(old);
    old->hide();
    // Deletion waits for the event loop, since the request can come from a click on a button
    // inside this very page, whose handler is still running.
    old->deleteLater();
}

void AutoFillWindow::showSearchSheet(AutoFillSearchSheet sheet, Date now) {
    auto* page = new QWidget(this);
    page->setObjectName("autofill.search");
    // The sheet is moved into the model, so from here on it is read through model->sheet(). The
    // reference taken below stays valid only as long as this model does; handlers that run later
    // therefore copy what they need or go through searchModel_.
    searchModel_ = std::make_unique<AutoFillSearchModel>(std::move(sheet), now);
    AutoFillSearchModel* model = searchModel_.get();
    const AutoFillSearchSheet& inputs = model->sheet();

    auto* headerContent = new QWidget(page);
    auto* headerColumn = new QVBoxLayout(headerContent);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(10);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(12);
    auto* title = plainLabel(tr("Choose Credential"), headerContent);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    if (inputs.databaseSwitcher) {
        auto* switcher = new QToolButton(headerContent);
        switcher->setObjectName("autofill.database-switcher");
        switcher->setText(tr("Switch Database"));
        switcher->setIcon(symbolIcon("cylinder.split.1x2"));
        switcher->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        switcher->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(switcher);
        // Copied, so the menu's actions do not depend on the model that supplied it.
        const auto context = *inputs.databaseSwitcher;
        for (const auto& database : context.databases) {
            QAction* action = menu->addAction(qs(database.displayName()));
            action->setObjectName(qs("autofill.database-switcher." + database.id.string()));
            // Without a current database id no entry gets the check mark, and each one can be
            // switched to.
            bool current = context.currentDatabaseID && *context.currentDatabaseID == database.id;
            if (current) action->setIcon(symbolIcon("checkmark"));
            connect(action, &QAction::triggered, this, [this, context, database, current] {
                // Picking the database already in use does nothing. Otherwise the text typed so
                // far goes along, read at the time of the click and not when the menu was built.
                if (current || !searchModel_) return;
                context.onSwitch(database, searchModel_->searchText());
            });
        }
        switcher->setMenu(menu);
        titleRow->addWidget(switcher);
    }
    headerColumn->addLayout(titleRow);
    auto* search = new QLineEdit(headerContent);
    search->setObjectName("autofill.search-field");
    search->setPlaceholderText(tr("Search entries"));
    // Set before textChanged is connected, so the initial text does not trigger a rebuild; the
    // first fill is the explicit call at the end.
    search->setText(qs(model->searchText()));
    search->setClearButtonEnabled(true);
    headerColumn->addWidget(search);

    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(headerBar(headerContent, page));

    auto* list = new QScrollArea(page);
    list->setObjectName("autofill.list");
    list->setFrameShape(QFrame::NoFrame);
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // refreshSearchList() and showAllEntries() reach the page through these two pointers, so both
    // must be set before the first fill.
    searchList_ = list;
    searchField_ = search;
    column->addWidget(list, 1);

    auto* cancel = new QPushButton(tr("Cancel"), page);
    cancel->setObjectName("autofill.cancel");
    column->addWidget(footerBar({cancel}, page));

    // A copy of the callback, so Cancel works without reaching into the model. The button only
    // reports the wish: taking the page away is left to the callback.
    auto onCancel = inputs.onCancel;
    connect(cancel, &QPushButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });
    connect(search, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!searchModel_) return;
        // The model takes the new text first, because the rebuild reads its rows from the model.
        searchModel_->setSearchText(text.toStdString());
        refreshSearchList();
    });
    host(page);
    refreshSearchList();
    search->setFocus();
}

// One entry as a button: the icon, the title over the user name, the "Expired" badge.
QPushButton* AutoFillWindow::entryButton(const AutoFillSearchModel::Row& row, const char* identifier,
                                         std::function<void(const KPEntry&)> choose, QWidget* parent) {
    auto* button = new QPushButton(parent);
    // The button keeps its own copy of the entry, as the rows may be rebuilt while it still
    // exists. The entry is dereferenced unchecked, so only rows that carry one may come here: the
    // exact and the possible matches.
    connect(button, &QPushButton::clicked, this, [choose = std::move(choose), entry = *row.entry] {
        if (choose) choose(entry);
    });
    button->setObjectName(identifier);
    button->setFlat(true);
    // The button has no text of its own, since child labels draw it, so a screen reader needs the
    // name set here.
    button->setAccessibleName(qs(row.text));
    button->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(6, 4, 6, 4);
    auto* icon = new QLabel(button);
    icon->setFixedWidth(28);
    icon->setAlignment(Qt::AlignCenter);
    // An icon id without a standard symbol falls back to the key.
    icon->setPixmap(symbolIcon(standardIconSymbols(row.entry->iconID).value_or("key.fill")).pixmap(16, 16));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = new QLabel(button);
    // A label guesses the format by default, so a title containing markup would be rendered as
    // rich text. Plain text shows it exactly as stored.
    title->setTextFormat(Qt::PlainText);
    title->setText(qs(row.text));
    texts->addWidget(title);
    // With no detail the second line is left out, so no empty label takes up height.
    if (!row.detail.empty()) {
        auto* user = new QLabel(button);
        user->setTextFormat(Qt::PlainText);
        user->setText(qs(row.detail));
        user->setFont(captionFont(user->font()));
        user->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(user);
    }
    line->addLayout(texts, 1);
    if (row.expired) {
        auto* badge = new QLabel(button);
        badge->setObjectName("autofill.entry.expired");
        badge->setTextFormat(Qt::PlainText);
        badge->setText(QStringLiteral("\u26A0 ") + tr("Expired"));
        badge->setFont(captionFont(badge->font(), true));
        QPalette red = badge->palette();
        red.setColor(QPalette::WindowText, QColor(0xD7, 0x26, 0x1E));
        badge->setPalette(red);
        badge->setForegroundRole(QPalette::WindowText);
        line->addWidget(badge);
    }
    // The labels only draw: the click belongs to the button.
    for (auto* label : button->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button's size hint comes from its own text and icon and ignores this layout. The
    // height is therefore taken from the layout, after the labels are in it, or the two lines
    // would be cut off.
    button->setMinimumHeight(line->sizeHint().height());
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

// Both "Show All" buttons end up here. The field is emptied, the model switched and the list
// rebuilt, in that order, so a single rebuild shows the result.
void AutoFillWindow::showAllEntries() {
    if (!searchModel_) return;
    if (searchField_) {
        // The emptying is part of the same step, not a search of its own.
        QSignalBlocker block(searchField_);
        // Unblocked, this would emit textChanged, whose handler sets an empty search and rebuilds
        // the list before the model has been switched.
        searchField_->clear();
    }
    searchModel_->showAllEntries();
    refreshSearchList();
}

void AutoFillWindow::confirmAddingURL(const KPEntry& entry) {
    if (!searchModel_) return;
    // The callback and the entry are copied into the alert's button, which may be pressed after
    // the row that asked is gone. Only "Add URL" runs the callback; "Cancel" carries no action.
    auto add = searchModel_->sheet().onAddURLToPossible;
    KPEntry pending = entry;
    ui::Alert alert;
    alert.id = "autofill.add-url";
    alert.title = "Add Original URL?";
    alert.message =
        "This adds the original request URL to the selected credential. The database will be changed only if "
        "you confirm.";
    alert.buttons.push_back({"Add URL", ui::AlertButton::Role::normal, true, [add, pending] {
                                 if (add) add(pending);
                             }});
    alert.buttons.push_back({"Cancel", ui::AlertButton::Role::cancel, false, nullptr});
    presentAlert(this, alert, QMessageBox::Question);
}

void AutoFillWindow::refreshSearchList() {
    if (!searchList_ || !searchModel_) return;
    using Kind = AutoFillSearchModel::Row::Kind;
    // The old rows go later: a click on one of them may be what brought us here.
    if (QWidget* old = searchList_->takeWidget()) {
        // The scroll area gave up ownership when the widget was taken. Left in place, the old rows
        // would be deleted at once by setWidget() below, possibly in the middle of a click on one
        // of them.
        old->hide();
        old->deleteLater();
    }
    // Made without a parent: the scroll area takes ownership when the finished rows are handed
    // over at the end.
    auto* rows = new QWidget();
    rows->setObjectName("autofill.rows");
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    const AutoFillSearchSheet& sheet = searchModel_->sheet();
    for (const auto& row : searchModel_->rows()) {
        switch (row.kind) {
        case Kind::explanation: {
            // The model's text is itself the translation key, so a translation must match its
            // wording exactly; with none found, tr() returns the text unchanged.
            auto* text = plainLabel(tr(row.text.c_str()), rows);
            text->setObjectName("autofill.possible-matches.explanation");
            text->setForegroundRole(QPalette::PlaceholderText);
            text->setContentsMargins(6, 4, 6, 8);
            column->addWidget(text);
            break;
        }
        case Kind::header: {
            auto* header = plainLabel(tr(row.text.c_str()), rows);
            QFont font = header->font();
            font.setBold(true);
            header->setFont(font);
            header->setContentsMargins(6, 8, 6, 2);
            column->addWidget(header);
            break;
        }
        case Kind::match:
        case Kind::possible: {
            // Both kinds share the row button and differ in its object name and callback. Only a
            // possible match can get the extra button below it.
            const bool possible = row.kind == Kind::possible;
            // One click chooses: the match's own action, or the possible match's unchanged.
            column->addWidget(entryButton(row, possible ? "autofill.entry.possible.use" : "autofill.entry.exact",
                                          possible ? sheet.onSelectPossible : sheet.onSelect, rows));
            if (!possible) break;
            // Copied because the click handler outlives this pass over the rows.
            KPEntry entry = *row.entry;
            // Without this callback the possible match can still be used, but no button for adding
            // the URL is drawn.
            if (sheet.onAddURLToPossible) {
                auto* add = new QPushButton(tr("Add original URL to this entry"), rows);
                add->setObjectName("autofill.entry.possible.add-url");
                add->setFont(captionFont(add->font()));
                connect(add, &QPushButton::clicked, this, [this, entry] { confirmAddingURL(entry); });
                auto* line = new QHBoxLayout();
                // Indented past the icon of the row above: its margin of 6 and icon width of 28
                // end at 34, so 40 starts this button beyond them.
                line->setContentsMargins(40, 0, 6, 8);
                line->addWidget(add);
                line->addStretch(1);
                column->addLayout(line);
            }
            break;
        }
        case Kind::showAll: {
            auto* button = new QPushButton(symbolIcon("list.bullet"), tr("Show All Credentials"), rows);
            button->setObjectName("autofill.show-all-entries");
            button->setFlat(true);
            // The click rebuilds the list this button sits in, which works because the old rows
            // are only deleted later.
            connect(button, &QPushButton::clicked, this, &AutoFillWindow::showAllEntries);
            auto* line = new QHBoxLayout();
            line->setContentsMargins(0, 8, 0, 0);
            line->addWidget(button);
            line->addStretch(1);
            column->addLayout(line);
            break;
        }
        }
    }
    if (searchModel_->showsEmptyState()) {
        // The placeholder in the middle of the list.
        column->addStretch(1);
        auto* title = plainLabel(tr("No Credentials Found"), rows);
        title->setObjectName("autofill.no-credentials-found");
        title->setAlignment(Qt::AlignCenter);
        QFont font = title->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.3);
        title->setFont(font);
        column->addWidget(title);
        auto* description = plainLabel(tr("No credentials match this search."), rows);
        description->setAlignment(Qt::AlignCenter);
        description->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(description);
        // The way out of an empty result is offered only while the model says that showing all
        // entries is possible.
        if (searchModel_->canShowAllEntries()) {
            auto* button = new QPushButton(tr("Show All Credentials"), rows);
            button->setObjectName("autofill.show-all-entries.empty-state");
            connect(button, &QPushButton::clicked, this, &AutoFillWindow::showAllEntries);
            column->addWidget(button, 0, Qt::AlignHCenter);
        }
    }
    // Takes up the spare height, which keeps a short list at the top. In the empty state it
    // balances the stretch added above the placeholder, and the two together centre it.
    column->addStretch(1);
    // Comes last because the scroll area needs the widget's layout in place when it receives it.
    // It also owns the rows from here on.
    searchList_->setWidget(rows);
}

// A page with a message and one button. Cancel only calls onDismiss, which may be empty, and
// leaves the page in place; the button's name ends in "cancel", so Escape reaches it too.
void AutoFillWindow::showNoEnabledDatabases(std::function<void()> onDismiss) {
    auto* page = new QWidget(this);
    page->setObjectName("autofill.no-enabled-databases.sheet");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);
    auto* title = plainLabel(tr("No Databases for AutoFill"), page);
    title->setObjectName("autofill.no-enabled-databases");
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    auto* description = plainLabel(tr("Turn on AutoFill for a database in Calvento\u2019s settings to use it here."), page);
    description->setAlignment(Qt::AlignCenter);
    description->setContentsMargins(24, 8, 24, 0);
    column->addWidget(description);
    column->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"), page);
    cancel->setObjectName("autofill.no-enabled-databases.cancel");
    column->addWidget(footerBar({cancel}, page));
    connect(cancel, &QPushButton::clicked, this, [onDismiss] {
        if (onDismiss) onDismiss();
    });
    host(page);
}

void AutoFillWindow::showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet) {
    auto* page = new QWidget(this);
    page->setObjectName("autofill-passkey-creator");
    // Copied, because the save handlers below read it long after the sheet passed in is gone.
    const auto context = sheet.context;
    auto* headerContent = new QWidget(page);
    auto* headerColumn = new QVBoxLayout(headerContent);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    auto* title = plainLabel(tr("Save Passkey"), headerContent);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    headerColumn->addWidget(title);
    headerColumn->addWidget(plainLabel(qs(context.relyingPartyIdentifier + " \u2014 " + context.userName), headerContent));
    if (!context.databaseName.empty()) headerColumn->addWidget(plainLabel(qs(context.databaseName), headerContent));

    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(headerBar(headerContent, page));

    auto* body = new QWidget(page);
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(16, 10, 16, 10);
    auto* targets = new QListWidget(body);
    targets->setObjectName("autofill-passkey-creator.targets");
    auto* newItem = new QListWidgetItem(tr("New Entry"), targets);
    // An empty id marks the "New Entry" row. The save handler tells the two kinds of destination
    // apart by this value and not by the row's label.
    newItem->setData(Qt::UserRole, QString());
    for (const auto& entry : context.existingEntries) {
        // The label is for display only: an empty title with the user name "ana" reads "(untitled)
        // — ana". Entries with equal labels stay distinct through the id stored with each item.
        std::string label = entry.title.empty() ? "(untitled)" : entry.title;
        if (!entry.username.empty()) label += " \u2014 " + entry.username;
        auto* item = new QListWidgetItem(qs(label), targets);
        item->setData(Qt::UserRole, qs(entry.id.string()));
    }
    // "New Entry" is the choice unless the initial target is found among the entries. The search
    // starts at row 1 to skip it, so a target that is the second existing entry selects row 2.
    targets->setCurrentRow(0);
    if (auto target = context.initialTarget()) {
        for (int i = 1; i < targets->count(); ++i)
            if (targets->item(i)->data(Qt::UserRole).toString() == qs(target->string())) targets->setCurrentRow(i);
    }
    form->addWidget(plainLabel(tr("Save to"), body));
    form->addWidget(targets, 1);
    auto* titleField = new QLineEdit(qs(context.initialTitle), body);
    titleField->setObjectName("autofill-passkey-creator.title");
    titleField->setPlaceholderText(tr("Title"));
    auto* groups = new QComboBox(body);
    groups->setObjectName("autofill-passkey-creator.group");
    // With no groups listed, a single "Root" item carries the default group's id, so the box
    // always has something to choose.
    if (context.groups.empty()) groups->addItem(tr("Root"), qs(context.defaultGroupID.string()));
    for (const auto& group : context.groups) groups->addItem(qs(group.path), qs(group.id.string()));
    form->addWidget(titleField);
    form->addWidget(groups);
    column->addWidget(body, 1);

    auto* save = new QPushButton(tr("Save"), page);
    save->setObjectName("autofill-passkey-creator.save");
    save->setDefault(true);
    auto* cancel = new QPushButton(tr("Cancel"), page);
    cancel->setObjectName("autofill-passkey-creator.cancel");
    column->addWidget(footerBar({cancel, save}, page));

    auto updateNewEntryFields = [targets, titleField, groups] {
        // Row 0 is "New Entry", and -1, no selection, counts as new as well, just as in the save
        // handler. Title and group apply only to a new entry, so they are disabled for an existing
        // one.
        bool isNew = targets->currentRow() <= 0;
        titleField->setEnabled(isNew);
        groups->setEnabled(isNew);
    };
    // Called once by hand because the selection was made before the signal is connected.
    updateNewEntryFields();
    connect(targets, &QListWidget::currentRowChanged, page, updateNewEntryFields);
    auto onCancel = sheet.onCancel;
    connect(cancel, &QPushButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });
    auto onSave = sheet.onSave;
    // The outcome may arrive after the page was replaced or the window destroyed. These pointers
    // turn null then, so the handler can tell before touching either; save is a child of the page
    // and goes with it.
    QPointer<QWidget> guard(page);
    QPointer<AutoFillWindow> self(this);
    connect(save, &QPushButton::clicked, this, [=] {
        // Without a callback the click does nothing, and the button stays enabled.
        if (!save->isEnabled() || !onSave) return;
        // One save at a time.
        save->setEnabled(false);
        CredentialProviderPasskeyDestination destination;
        QString chosen = targets->currentItem() ? targets->currentItem()->data(Qt::UserRole).toString() : QString();
        if (!chosen.isEmpty()) {
            // The parse is dereferenced unchecked: it relies on the string having been written
            // from an entry's id when the list was filled.
            destination.value = CredentialProviderPasskeyDestination::ExistingEntry{*Uuid::parse(chosen.toStdString())};
        } else {
            auto groupID = Uuid::parse(groups->currentData().toString().toStdString());
            // If the group's id cannot be parsed, the new entry goes to the default group.
            destination.value = CredentialProviderPasskeyDestination::NewEntry{titleField->text().toStdString(),
                                                                               groupID.value_or(context.defaultGroupID)};
        }
        onSave(destination, [=](CredentialProviderEntrySaveOutcome outcome) {
            if (!self) return;
            using Kind = CredentialProviderEntrySaveOutcome::Kind;
            // Enabled again on each outcome, so after an error the user can correct the input and
            // save once more.
            if (guard) save->setEnabled(true);
            // Success shows nothing here, and the page is not removed by this handler.
            if (outcome.kind == Kind::completed) return;
            ui::Alert alert;
            alert.id = outcome.kind == Kind::showError ? "autofill-passkey-creator.error" : "autofill-passkey-creator.warning";
            alert.title = outcome.kind == Kind::showError ? "Couldn't Save" : "Database Changed";
            alert.message = outcome.message;
            std::function<void()> after;
            // Only this kind ends the request, and only once the alert has closed, so the user
            // reads the warning first. After showError nothing follows and the page stays usable.
            if (outcome.kind == Kind::showWarningAndCancel) after = onCancel;
            alert.buttons.push_back({"OK", ui::AlertButton::Role::normal, true, nullptr});
            alert.onClose = after;
            presentAlert(self, alert, outcome.kind == Kind::showError ? QMessageBox::Critical : QMessageBox::Warning);
        });
    });
    host(page);
}

// Asks for the master password and reports through answer once the dialog finishes. Any result but
// Accepted gives nullopt; accepting an empty field gives an empty string instead, so the caller
// can tell the two apart.
void AutoFillWindow::openMasterPasswordDialog(std::function<void(std::optional<SecureString>)> answer) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("autofill.unlock");
    dialog->setWindowTitle(tr("Unlock Calvento"));
    auto* column = new QVBoxLayout(dialog);
    auto* title = plainLabel(tr("Unlock Calvento"), dialog);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    // No biometric unlock on Linux: the password is the only way in.
    auto* prompt = plainLabel(tr("Enter your master password."), dialog);
    prompt->setObjectName("autofill.unlock.prompt");
    column->addWidget(prompt);
    auto* field = new QLineEdit(dialog);
    field->setObjectName("autofill.unlock.password");
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(tr("Master Password"));
    field->setMinimumWidth(240);
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* unlock = buttons->addButton(tr("Unlock"), QDialogButtonBox::AcceptRole);
    unlock->setObjectName("autofill.unlock.unlock");
    unlock->setDefault(true);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("autofill.unlock.cancel");
    column->addWidget(buttons);
    // Both roles lead to the dialog's own accept and reject, so either button ends in the one
    // result handler below.
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    field->setFocus();
    openSheet(dialog, [field, answer](int result) {
        std::optional<SecureString> typed;
        if (result == QDialog::Accepted) {
            QByteArray utf8 = field->text().toUtf8();
            // The length is passed in bytes, not characters: "é" is one character but two bytes in
            // UTF-8.
            typed = SecureString(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
            // Overwrites the temporary UTF-8 buffer, which must wait until the string has been
            // built from it.
            utf8.fill('\0');
        }
        // Emptied on cancel as well, and before answer runs, so the field no longer shows the
        // password while the caller works.
        field->clear();
        answer(std::move(typed));
    });
}

// Shows the alert and answers with the index of the pressed button in alert.buttons. The caller's
// labels are used as they are, and the exact text "Cancel" is what gives a button the cancel role.
void AutoFillWindow::openAlert(const CredentialProviderAlert& alert, std::function<void(std::size_t)> answer) {
    ui::Alert shown;
    shown.id = "autofill.alert";
    shown.title = alert.title;
    shown.message = alert.message;
    // Shared by the button actions and the close handler, which are separate closures; a plain
    // bool captured by value would give each its own copy.
    auto answered = std::make_shared<bool>(false);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        bool isCancel = alert.buttons[i] == "Cancel";
        shown.buttons.push_back({alert.buttons[i], isCancel ? ui::AlertButton::Role::cancel : ui::AlertButton::Role::normal,
                                 i == 0, [answer, answered, i] {
                                     *answered = true;
                                     answer(i);
                                 }});
    }
    // Closed without a button: the last one (Cancel, or the only OK).
    const std::size_t fallback = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    // Answers for an alert closed without a button: with {"Retry", "Cancel"} the fallback is index
    // 1, with a lone "OK" it is 0. The empty case is handled separately above because 0 - 1 would
    // wrap around in an unsigned type. A button's action must run before this handler, or answer
    // would be called twice.
    shown.onClose = [answer, answered, fallback] {
        if (!*answered) answer(fallback);
    };
    presentAlert(this, shown);
}

// ---- Presenter

AutoFillWindowPresenter::AutoFillWindowPresenter(AutoFillWindow* window, CredentialProviderRequestCompleting& completer,
                                                 std::function<Date()> now)
    : window_(window), completer_(completer), now_(std::move(now)) {}

// Like the calls below, this checks window_ first: with no window nothing counts as hosted, and
// requests are dropped without their callbacks being run.
bool AutoFillWindowPresenter::isShowingHostedContent() const { return window_ && window_->isShowingHostedContent(); }

void AutoFillWindowPresenter::showSearchSheet(AutoFillSearchSheet sheet) {
    // The clock is read once per sheet, so the model is given a single moment to work with.
    if (window_) window_->showSearchSheet(std::move(sheet), now_());
}

void AutoFillWindowPresenter::showNoEnabledDatabases(std::function<void()> onDismiss) {
    if (window_) window_->showNoEnabledDatabases(std::move(onDismiss));
}

void AutoFillWindowPresenter::showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet) {
    if (window_) window_->showPasskeyCreator(std::move(sheet));
}

void AutoFillWindowPresenter::removeHostedContent() {
    if (window_) window_->removeHostedContent();
}

void AutoFillWindowPresenter::presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> answer) {
    // The answer comes later, from the dialog's result handler, and not before this call returns
    // by any promise made here.
    if (window_) window_->openMasterPasswordDialog(std::move(answer));
}

void AutoFillWindowPresenter::presentAlert(CredentialProviderAlert alert, std::function<void(std::size_t)> answer) {
    // The answer is an index into the alert's buttons, so their order is part of the agreement
    // with the caller.
    if (window_) window_->openAlert(alert, std::move(answer));
}

}  // namespace tessaly
