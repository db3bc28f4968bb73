/*
 * Builds the pages and dialogs of the AutoFill window and turns clicks into the callbacks handed
 * in with each sheet. The window hosts one page at a time, and showing another replaces it, while
 * the password dialog and alerts open on top. The search page is driven by a model: typing changes
 * the model, the list is rebuilt from its rows, and a click finds its row again by the index
 * stored in the item. Callbacks may replace the page they were started from, so handlers work on
 * copies and old pages are deleted late. The presenter at the end forwards requests as long as it
 * has a window.
 */
#include "Tessaly/autofill/views/AutoFillWindow.hpp"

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
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/app/foundation/Dialogs.hpp"
#include "Tessaly/app/foundation/SymbolIcons.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Plain text is set explicitly because a QLabel otherwise guesses the format, and a user or
// database name with tags in it would be rendered as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The header bar: content padded 16 × 10, a divider below.
QWidget* headerBar(QWidget* content, QWidget* parent) {
    auto* bar = new QWidget(parent);
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* padded = new QWidget(bar);
    auto* inner = new QVBoxLayout(padded);
    inner->setContentsMargins(16, 10, 16, 10);
    // The layout takes `content` over as a child of the padded widget, whatever parent it was
    // created with.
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
    // The stretch takes up the free width and pushes the buttons to the trailing edge.
    row->addStretch(1);
    for (auto* button : buttons) row->addWidget(button);
    column->addLayout(row);
    return bar;
}

// The detail goes on a second line and the expiry mark at the very end, so an expired entry with a
// detail carries the mark on that second line.
QString entryLabel(const AutoFillSearchModel::Row& row) {
    QString text = qs(row.text);
    if (!row.detail.empty()) text += QStringLiteral("\n") + qs(row.detail);
    if (row.expired) text += QStringLiteral("  \u26A0 ") + QObject::tr("Expired");
    return text;
}

}  // namespace

AutoFillWindow::AutoFillWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("autofill.window");
    setFixedSize(480, 560);
    // An empty host gives the bare title until a request sets one.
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
        // The button is found by the end of its object name, so each hosted page needs a cancel
        // button whose name ends in "cancel" for Escape to work. Hidden and disabled ones are
        // passed over.
        for (auto* button : hosted_->findChildren<QPushButton*>()) {
            if (button->objectName().endsWith("cancel") && button->isVisible() && button->isEnabled()) {
                button->click();
                // Leaves at once, because the click may have replaced the page whose buttons the
                // loop is walking.
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

// Listeners hear of the closing first, while the window is still open.
void AutoFillWindow::closeEvent(QCloseEvent* event) {
    emit closing();
    QWidget::closeEvent(event);
}

// Takes over a page built as a child of this window, after removing the one before it, so at most
// one is hosted.
void AutoFillWindow::host(QWidget* content) {
    removeHostedContent();
    hosted_ = content;
    layout_->addWidget(content);
    // A child added to a window that is already visible starts out hidden.
    content->show();
}

// Does nothing when no page is hosted, so it may be called repeatedly.
void AutoFillWindow::removeHostedContent() {
    if (!hosted_) return;
    QWidget* old = hosted_;
    // Cleared before the page is taken apart, so that nothing called meanwhile finds the old page
    // as the hosted one.
    hosted_ = nullptr;
    layout_->removeWidget(old);
    old->hide();
    // The call may come from a click on one of the page's own buttons. Deleting at once would
    // destroy the sender in the middle of its signal; deleteLater waits for the event loop.
    old->deleteLater();
}

// Builds the whole page first, then hosts it and fills the list. The sheet moves into a new model,
// which is the source of the rows and callbacks from then on.
void AutoFillWindow::showSearchSheet(AutoFillSearchSheet sheet, Date now) {
    auto* page = new QWidget(this);
    page->setObjectName("autofill.search");
    searchModel_ = std::make_unique<AutoFillSearchModel>(std::move(sheet), now);
    AutoFillSearchModel* model = searchModel_.get();
    // Refers into the model and is valid only until the next sheet replaces it, so the handlers
    // below capture copies or ask searchModel_ again.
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
        // Copied because the menu actions run long after this function has returned.
        const auto context = *inputs.databaseSwitcher;
        for (const auto& database : context.databases) {
            QAction* action = menu->addAction(qs(database.displayName()));
            action->setObjectName(qs("autofill.database-switcher." + database.id.string()));
            bool current = context.currentDatabaseID && *context.currentDatabaseID == database.id;
            if (current) action->setIcon(symbolIcon("checkmark"));
            // Choosing the database already in use does nothing. Otherwise the text typed so far
            // goes along with the switch, read at the time of the click.
            connect(action, &QAction::triggered, this, [this, context, database, current] {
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
    // Set before textChanged is connected, so the initial text doesn't trigger a refresh while the
    // page is half built.
    search->setText(qs(model->searchText()));
    search->setClearButtonEnabled(true);
    headerColumn->addWidget(search);

    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(headerBar(headerContent, page));

    auto* list = new QListWidget(page);
    list->setObjectName("autofill.list");
    list->setFrameShape(QFrame::NoFrame);
    list->setUniformItemSizes(false);
    searchList_ = list;
    column->addWidget(list, 1);

    // A child of the list but in no layout: it lies over the rows, and refreshSearchList sets its
    // size and visibility.
    auto* empty = new QLabel(list);
    empty->setObjectName("autofill.no-credentials-found");
    empty->setTextFormat(Qt::PlainText);
    empty->setAlignment(Qt::AlignCenter);
    empty->setText(tr("No Credentials Found") + "\n" + tr("No credentials match this search."));
    emptyState_ = empty;

    auto* addURL = new QPushButton(tr("Add original URL to this entry"), page);
    addURL->setObjectName("autofill.entry.possible.add-url");
    // Stays disabled until a row of the possible kind is current.
    addURL->setEnabled(false);
    addURLButton_ = addURL;
    auto* cancel = new QPushButton(tr("Cancel"), page);
    cancel->setObjectName("autofill.cancel");
    std::vector<QWidget*> buttons;
    if (inputs.onAddURLToPossible) buttons.push_back(addURL);
    else addURL->hide();
    buttons.push_back(cancel);
    column->addWidget(footerBar(buttons, page));

    // The closure owns its copy, so a cancel action that replaces the sheet doesn't destroy the
    // function it is running in.
    auto onCancel = inputs.onCancel;
    connect(cancel, &QPushButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });

    connect(search, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!searchModel_) return;
        // The model must have the new text before the list is rebuilt, since the rows are read
        // back from it.
        searchModel_->setSearchText(text.toStdString());
        refreshSearchList();
    });
    // Turns a list item back into its model row. The index fits because the list is rebuilt
    // whenever the handlers here change the model; a missing item, a missing model or an index out
    // of range gives none. The row is returned as a copy.
    auto rowAt = [this](QListWidgetItem* item) -> std::optional<AutoFillSearchModel::Row> {
        if (!item || !searchModel_) return std::nullopt;
        auto rows = searchModel_->rows();
        int index = item->data(Qt::UserRole).toInt();
        if (index < 0 || static_cast<std::size_t>(index) >= rows.size()) return std::nullopt;
        return rows[static_cast<std::size_t>(index)];
    };
    connect(list, &QListWidget::itemActivated, this, [this, rowAt, search](QListWidgetItem* item) {
        auto row = rowAt(item);
        if (!row) return;
        const auto& sheet = searchModel_->sheet();
        using Kind = AutoFillSearchModel::Row::Kind;
        if (row->kind == Kind::showAll) {
            searchModel_->showAllEntries();
            // Clearing the field would emit textChanged, which sends an empty text to the model
            // and rebuilds the list a second time. The blocker keeps the field silent until the
            // block ends.
            QSignalBlocker block(search);
            search->clear();
            return refreshSearchList();
        }
        // Taken from the copied row, so the entry outlives a change of the model during the
        // action.
        KPEntry chosen = row->entry ? *row->entry : KPEntry{};
        // Copies: the action may replace this sheet and its model.
        auto action = row->kind == Kind::match ? sheet.onSelect : row->kind == Kind::possible ? sheet.onSelectPossible
                                                                                              : nullptr;
        // Rows of other kinds, and sheets that lack the callback, end up with an empty action.
        if (action) action(chosen);
    });
    // Clearing the list leaves no current item, which gives no row and disables the button.
    connect(list, &QListWidget::currentItemChanged, this, [this, rowAt](QListWidgetItem* item) {
        auto row = rowAt(item);
        if (addURLButton_) addURLButton_->setEnabled(row && row->kind == AutoFillSearchModel::Row::Kind::possible);
    });
    connect(addURL, &QPushButton::clicked, this, [this, rowAt, list] {
        auto row = rowAt(list->currentItem());
        if (!row || !row->entry) return;
        // The alert's button holds the entry and the callback itself, so its answer doesn't depend
        // on the selection or the model at that time. Cancelling changes nothing.
        KPEntry pending = *row->entry;
        auto add = searchModel_->sheet().onAddURLToPossible;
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
    });
    host(page);
    // The first fill, for the text the field started with; later ones follow from typing or from
    // showing all entries.
    refreshSearchList();
    search->setFocus();
}

// Rebuilds the list from the model and has to run after each change to it, or the indices stored
// in the items no longer fit the rows.
void AutoFillWindow::refreshSearchList() {
    if (!searchList_ || !searchModel_) return;
    using Kind = AutoFillSearchModel::Row::Kind;
    searchList_->clear();
    auto rows = searchModel_->rows();
    int index = 0;
    for (const auto& row : rows) {
        auto* item = new QListWidgetItem(searchList_);
        // Headers and explanations are numbered too, so that item and row stay aligned: for a
        // header, two matches and a "show all" row the stored values are 0, 1, 2 and 3.
        item->setData(Qt::UserRole, index++);
        switch (row.kind) {
        case Kind::explanation:
            // The model supplies the untranslated source text, which serves as the key for the
            // translation.
            item->setText(tr(row.text.c_str()));
            // Without flags the item can be neither selected nor activated, so it never reaches
            // the click handlers as a choice.
            item->setFlags(Qt::NoItemFlags);
            break;
        case Kind::header: {
            item->setText(tr(row.text.c_str()));
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
            item->setFlags(Qt::NoItemFlags);
            break;
        }
        case Kind::match:
        case Kind::possible:
            item->setText(entryLabel(row));
            // Rows of these two kinds must carry an entry, as it is read without a check. An icon
            // number without a symbol falls back to the key.
            item->setIcon(symbolIcon(standardIconSymbols(row.entry->iconID).value_or("key.fill")));
            break;
        case Kind::showAll:
            item->setText(tr("Show All Credentials"));
            item->setIcon(symbolIcon("list.bullet"));
            break;
        }
    }
    if (emptyState_) {
        emptyState_->setVisible(searchModel_->showsEmptyState());
        // The label is in no layout, so it is fitted to the list at each refresh.
        emptyState_->setGeometry(searchList_->rect());
    }
    // The rebuild dropped the selection, so the button waits for a new one.
    if (addURLButton_) addURLButton_->setEnabled(false);
}

// A page with a message and a single way out. It doesn't remove itself: the button, or Escape
// through keyPressEvent, only calls `onDismiss`.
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

// Lets the user save a passkey to a new entry or to one of the existing entries. The target list
// decides between them, and the title and group fields apply to a new entry only. The page stays
// up during the save and is not removed here afterwards; that is left to the callbacks.
void AutoFillWindow::showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet) {
    auto* page = new QWidget(this);
    page->setObjectName("autofill-passkey-creator");
    // Copied, since the save handler needs the default group after `sheet` is gone.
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
    // An empty id marks the new entry, and the save handler tells the two cases apart by it. The
    // item must also stay in row 0, which updateNewEntryFields relies on.
    newItem->setData(Qt::UserRole, QString());
    for (const auto& entry : context.existingEntries) {
        std::string label = entry.title.empty() ? "(untitled)" : entry.title;
        if (!entry.username.empty()) label += " \u2014 " + entry.username;
        auto* item = new QListWidgetItem(qs(label), targets);
        item->setData(Qt::UserRole, qs(entry.id.string()));
    }
    targets->setCurrentRow(0);
    if (auto target = context.initialTarget()) {
        // Starts at 1 to skip the new entry. If no listed entry has the wanted id, row 0 stays
        // selected.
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
    // With no groups to offer, a single root item carrying the default group's id keeps the box
    // from being empty.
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
        // Row -1, meaning no selection, counts as a new entry, just as the save handler treats a
        // missing current item.
        bool isNew = targets->currentRow() <= 0;
        titleField->setEnabled(isNew);
        groups->setEnabled(isNew);
    };
    // Called once by hand because the initial row was chosen before the signal below was
    // connected.
    updateNewEntryFields();
    connect(targets, &QListWidget::currentRowChanged, page, updateNewEntryFields);
    auto onCancel = sheet.onCancel;
    connect(cancel, &QPushButton::clicked, this, [onCancel] {
        if (onCancel) onCancel();
    });
    auto onSave = sheet.onSave;
    // The outcome may arrive after the page or the whole window is gone. These pointers turn null
    // in that case, and the page's one also stands for `save`, which is its child.
    QPointer<QWidget> guard(page);
    QPointer<AutoFillWindow> self(this);
    connect(save, &QPushButton::clicked, this, [=] {
        // Tested before the button is disabled, so a missing callback can't leave it disabled for
        // good.
        if (!save->isEnabled() || !onSave) return;
        // One save at a time.
        save->setEnabled(false);
        CredentialProviderPasskeyDestination destination;
        QString chosen = targets->currentItem() ? targets->currentItem()->data(Qt::UserRole).toString() : QString();
        if (!chosen.isEmpty()) {
            // The dereference relies on the item's data being the text of an entry id, as stored
            // when the list was filled.
            destination.value = CredentialProviderPasskeyDestination::ExistingEntry{*Uuid::parse(chosen.toStdString())};
        } else {
            auto groupID = Uuid::parse(groups->currentData().toString().toStdString());
            destination.value = CredentialProviderPasskeyDestination::NewEntry{titleField->text().toStdString(),
                                                                               groupID.value_or(context.defaultGroupID)};
        }
        onSave(destination, [=](CredentialProviderEntrySaveOutcome outcome) {
            if (!self) return;
            using Kind = CredentialProviderEntrySaveOutcome::Kind;
            // The button comes back for each outcome, so after an error the user can change the
            // form and try again.
            if (guard) save->setEnabled(true);
            if (outcome.kind == Kind::completed) return;
            ui::Alert alert;
            alert.id = outcome.kind == Kind::showError ? "autofill-passkey-creator.error" : "autofill-passkey-creator.warning";
            alert.title = outcome.kind == Kind::showError ? "Couldn't Save" : "Database Changed";
            alert.message = outcome.message;
            std::function<void()> after;
            // Only this kind leaves the creator, and only once the alert has closed. For an error
            // `after` stays empty and the page remains.
            if (outcome.kind == Kind::showWarningAndCancel) after = onCancel;
            alert.buttons.push_back({"OK", ui::AlertButton::Role::normal, true, nullptr});
            alert.onClose = after;
            presentAlert(self, alert, outcome.kind == Kind::showError ? QMessageBox::Critical : QMessageBox::Warning);
        });
    });
    host(page);
}

// Asks for the password and reports through `answer`: none when the dialog was rejected, otherwise
// the typed text. An empty password that was confirmed arrives as an empty value, not as none, so
// the caller can tell it from cancelling.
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
    column->addWidget(plainLabel(tr("Enter your master password or use biometrics."), dialog));
    auto* field = new QLineEdit(dialog);
    field->setObjectName("autofill.unlock.password");
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(tr("Master Password"));
    field->setMinimumWidth(240);
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* unlock = buttons->addButton(tr("Unlock"), QDialogButtonBox::AcceptRole);
    unlock->setObjectName("autofill.unlock.unlock");
    // Makes Enter in the password field confirm the dialog.
    unlock->setDefault(true);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("autofill.unlock.cancel");
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    field->setFocus();
    openSheet(dialog, [field, answer](int result) {
        std::optional<SecureString> typed;
        if (result == QDialog::Accepted) {
            // A named buffer, so that its bytes can be overwritten after `typed` is built; a
            // temporary would be freed with the password still in it.
            QByteArray utf8 = field->text().toUtf8();
            typed = SecureString(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
            utf8.fill('\0');
        }
        // Emptied on both ways out and before `answer` runs, so the field doesn't hold the
        // password during whatever follows.
        field->clear();
        answer(std::move(typed));
    });
}

// Shows an alert and reports the index of the chosen button in alert.buttons, whose order is kept.
void AutoFillWindow::openAlert(const CredentialProviderAlert& alert, std::function<void(std::size_t)> answer) {
    ui::Alert shown;
    shown.id = "autofill.alert";
    shown.title = alert.title;
    shown.message = alert.message;
    // Shared because each button and onClose hold separate closures that must see the same flag.
    // It keeps a click followed by the closing of the alert from giving two answers.
    auto answered = std::make_shared<bool>(false);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // The role depends on the exact text "Cancel", so the alert has to carry that label
        // untranslated.
        bool isCancel = alert.buttons[i] == "Cancel";
        shown.buttons.push_back({alert.buttons[i], isCancel ? ui::AlertButton::Role::cancel : ui::AlertButton::Role::normal,
                                 i == 0, [answer, answered, i] {
                                     *answered = true;
                                     answer(i);
                                 }});
    }
    // Closed without a button: the last one (Cancel, or the only OK).
    const std::size_t fallback = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
    shown.onClose = [answer, answered, fallback] {
        if (!*answered) answer(fallback);
    };
    presentAlert(this, shown);
}

// ---- Presenter

AutoFillWindowPresenter::AutoFillWindowPresenter(AutoFillWindow* window, CredentialProviderRequestCompleting& completer,
                                                 std::function<Date()> now)
    : window_(window), completer_(completer), now_(std::move(now)) {}

// False without a window, the same as with a window that hosts nothing.
bool AutoFillWindowPresenter::isShowingHostedContent() const { return window_ && window_->isShowingHostedContent(); }

void AutoFillWindowPresenter::showSearchSheet(AutoFillSearchSheet sheet) {
    // The clock is read for each sheet, so a sheet opened later gets the time of its own opening.
    // Passing `now_` in lets the caller decide what time it is.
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

// Without a window nothing opens and `answer` is not called; the same goes for alerts.
void AutoFillWindowPresenter::presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> answer) {
    if (window_) window_->openMasterPasswordDialog(std::move(answer));
}

void AutoFillWindowPresenter::presentAlert(CredentialProviderAlert alert, std::function<void(std::size_t)> answer) {
    if (window_) window_->openAlert(alert, std::move(answer));
}

}  // namespace tessaly
