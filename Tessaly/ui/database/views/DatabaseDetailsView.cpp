/*
 * Shows one database's details and applies each edit through DatabaseDetailsModel as it is made,
 * with no separate save step. Three bindings watch different parts of the state: refresh() updates
 * the fixed fields, rebuildInformation() recreates the sections whose rows vary, and
 * presentExport() opens a sheet when the model holds an export request. The pages sit in a stack,
 * so that the master key change can be shown in place of the details and removed again. A typed
 * nickname is committed after a pause, so closing by the button or the window commits it first.
 */
#include "Tessaly/ui/database/views/DatabaseDetailsView.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/database/views/DatabaseExportSheet.hpp"

namespace tessaly {

namespace {

// Shared by all instances and read when the button is clicked. It governs only the built-in key
// file panel; a selectKeyFile hook is called whatever its value.
bool showsDetailsFilePanels = true;

// Takes 90 percent of the label's own font size, for instance 9 points from 10, and shows the text
// literally even if it contains markup characters.
QLabel* detailsFooter(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

// Names and filenames are shown literally, so angle brackets in them are not taken for markup. The
// text can be selected with the mouse for copying.
QLabel* plainValue(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QGroupBox* section(const QString& header, QWidget* parent) { return new QGroupBox(header, parent); }

}  // namespace

void DatabaseDetailsView::setShowsFilePanels(bool shows) { showsDetailsFilePanels = shows; }

// The hooks are optional and each function is tested before use. Whether the Master Key section
// and the App Settings button exist is decided once, here; a later change of the session does not
// add or remove them.
DatabaseDetailsView::DatabaseDetailsView(std::shared_ptr<DatabaseDetailsModel> model, Hooks hooks, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), hooks_(std::move(hooks)) {
    setObjectName("database-details");
    setMinimumWidth(540);
    setFixedHeight(560);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The details page is added first and so has index 0, which the way back from the master key
    // change relies on.
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    auto* page = new QWidget(pages_);
    auto* pageColumn = new QVBoxLayout(page);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* form = new QWidget(scroll);
    auto* column = new QVBoxLayout(form);
    scroll->setWidget(form);
    pageColumn->addWidget(scroll, 1);

    // Identity
    auto* identity = section(tr("Identity"), form);
    auto* identityForm = new QFormLayout(identity);
    name_ = plainValue(identity);
    identityForm->addRow(tr("Name"), name_);
    nickname_ = new QLineEdit(identity);
    nickname_->setObjectName("database-details.nickname-field");
    nickname_->setPlaceholderText(tr("Use filename"));
    nickname_->setAlignment(Qt::AlignRight);
    nickname_->setAccessibleName(tr("Custom Name"));
    identityForm->addRow(tr("Custom Name"), nickname_);
    // Each keystroke restarts the single-shot timer, so only the last one counts: with keys at 0,
    // 200 and 400 ms there is one commit, at about 1000 ms.
    nicknameCommit_ = new QTimer(this);
    nicknameCommit_->setSingleShot(true);
    nicknameCommit_->setInterval(600);
    QObject::connect(nicknameCommit_, &QTimer::timeout, this, [this] { model_->commitNickname(); });
    // The model gets every keystroke at once and only the commit waits. This keeps model and field
    // equal, so a refresh() in the middle of typing finds no difference and leaves the cursor
    // alone.
    QObject::connect(nickname_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->setNickname(text.toStdString());
        nicknameCommit_->start();  // the list is written once typing pauses
    });
    // Enter or loss of focus ends the edit without waiting for the pause. The timer is stopped
    // first so that the same edit is not committed a second time.
    QObject::connect(nickname_, &QLineEdit::editingFinished, this, [this] {
        nicknameCommit_->stop();
        model_->commitNickname();
    });
    filename_ = plainValue(identity);
    identityForm->addRow(tr("Filename"), filename_);
    quickLaunch_ = new QCheckBox(tr("Quick Launch"), identity);
    quickLaunch_->setObjectName("database-details.quick-launch-toggle");
    // clicked fires for the user's action but not for setChecked(), so the values refresh() writes
    // do not come back as edits. The Read-only and AutoFill boxes depend on the same difference.
    QObject::connect(quickLaunch_, &QCheckBox::clicked, this, [this](bool on) { model_->applyQuickLaunch(on); });
    identityForm->addRow(quickLaunch_);
    identityForm->addRow(detailsFooter(tr("Quick Launch opens this database automatically on app launch."), identity));
    column->addWidget(identity);

    // Editing
    auto* editing = section(tr("Editing"), form);
    auto* editingColumn = new QVBoxLayout(editing);
    readOnly_ = new QCheckBox(tr("Read-only"), editing);
    readOnly_->setObjectName("database-row.read-only-toggle");
    QObject::connect(readOnly_, &QCheckBox::clicked, this, [this](bool on) { model_->applyReadOnly(on); });
    editingColumn->addWidget(readOnly_);
    // Left empty here, because the text depends on the model's state; refresh() fills it in.
    readOnlyFooter_ = detailsFooter({}, editing);
    readOnlyFooter_->setObjectName("database-details.read-only-footer");
    editingColumn->addWidget(readOnlyFooter_);
    column->addWidget(editing);

    // AutoFill
    auto* autoFill = section(tr("AutoFill"), form);
    auto* autoFillColumn = new QVBoxLayout(autoFill);
    autoFill_ = new QCheckBox(tr("Include in AutoFill"), autoFill);
    autoFill_->setObjectName("database-details.autofill-toggle");
    QObject::connect(autoFill_, &QCheckBox::clicked, this, [this](bool on) { model_->setAutoFillEnabled(on); });
    autoFillColumn->addWidget(autoFill_);
    autoFillColumn->addWidget(detailsFooter(
        tr("When off, passwords, passkeys, and verification codes from this database are neither suggested nor "
           "available in AutoFill. After you turn it back on, suggestions return the next time you unlock this "
           "database."),
        autoFill));
    column->addWidget(autoFill);

    // Key File
    auto* keyBox = section(tr("Key File"), form);
    auto* keyColumn = new QVBoxLayout(keyBox);
    auto* keyForm = new QFormLayout;
    keyFile_ = plainValue(keyBox);
    keyFile_->setObjectName("database-details.key-file-name");
    keyForm->addRow(tr("Associated File"), keyFile_);
    keyColumn->addLayout(keyForm);
    auto* keyButtons = new QHBoxLayout;
    auto* select = new QPushButton(symbolIcon("key"), tr("Select Key File"), keyBox);
    select->setObjectName("database-details.key-file-select");
    QObject::connect(select, &QPushButton::clicked, this, [this] {
        // A hook replaces the built-in panel completely, so nothing below runs when one is set.
        if (hooks_.selectKeyFile) return hooks_.selectKeyFile();
        if (!showsDetailsFilePanels) return;
        auto* panel = new QFileDialog(this, tr("Select Key File"));
        startInFolder(panel, FileDialogKind::keyFile);
        panel->setFileMode(QFileDialog::ExistingFile);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<DatabaseDetailsView> self(this);
        // Only a chosen file changes the association; a cancelled panel leaves the remembered key
        // file as it was.
        QObject::connect(panel, &QFileDialog::fileSelected, panel, [self](const QString& file) {
            if (self) self->model_->selectKeyFile(std::filesystem::path(file.toStdString()));
        });
        panel->open();
    });
    keyButtons->addWidget(select);
    clearKeyFile_ = new QPushButton(tr("Clear Key File"), keyBox);
    clearKeyFile_->setStyleSheet("QPushButton { color: #c62828; }");
    QObject::connect(clearKeyFile_, &QPushButton::clicked, this, [this] { model_->clearKeyFile(); });
    keyButtons->addWidget(clearKeyFile_);
    keyButtons->addStretch(1);
    keyColumn->addLayout(keyButtons);
    keyColumn->addWidget(detailsFooter(tr("Calvento remembers this key file and prefills it when unlocking. To change "
                                          "the key file the database requires, change the master key."),
                                       keyBox));
    column->addWidget(keyBox);

    // Master Key (an open database only)
    if (model_->hasMasterKeySection()) {
        auto* masterKey = section(tr("Master Key"), form);
        auto* masterColumn = new QVBoxLayout(masterKey);
        // Assigned only when this section exists, which is why refresh() tests the pointer before
        // using it.
        changeMasterKey_ = new QPushButton(tr("Change Master Key\u2026"), masterKey);
        changeMasterKey_->setObjectName("database-details.change-master-key");
        QObject::connect(changeMasterKey_, &QPushButton::clicked, this, [this] { showMasterKeyChange(); });
        masterColumn->addWidget(changeMasterKey_, 0, Qt::AlignLeft);
        masterColumn->addWidget(detailsFooter(tr("Changing the master key re-encrypts this database file with a new "
                                                 "master password and/or key file."),
                                              masterKey));
        column->addWidget(masterKey);
    }

    // An empty layout that reserves the place of the information sections. Each rebuild adds its
    // new box here, so the sections stay between the fixed ones above and the App Settings button
    // below.
    information_ = new QVBoxLayout;
    column->addLayout(information_);

    if (model_->session() && hooks_.openSettings) {
        auto* settings = new QPushButton(tr("App Settings"), form);
        settings->setObjectName("database-details.app-settings");
        QObject::connect(settings, &QPushButton::clicked, this, [this] { hooks_.openSettings(); });
        column->addWidget(settings, 0, Qt::AlignLeft);
    }
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(page);
    auto* close = buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName("database-details.close");
    QObject::connect(close, &QPushButton::clicked, this, [this] { closeSheet(); });
    pageColumn->addWidget(buttons);
    pages_->addWidget(page);

    (new ViewModelBinding(this, [this] { refresh(); }))
        ->watch(model_->registrar)
        .watch(model_->list().registrar, {"databases"})
        .start();
    (new ViewModelBinding(this, [this] { rebuildInformation(); }))
        ->watch(model_->registrar, {"fileInfo", "backups", "list"})
        .watch(model_->list().registrar, {"rowStatuses", "databases"})
        .start();
    (new ViewModelBinding(this, [this] { presentExport(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"exportRequest"})
        .start();
    // Called after the bindings have started, so changes the model makes in response are observed.
    model_->appear();
}

DatabaseDetailsView::~DatabaseDetailsView() = default;

QDialog* DatabaseDetailsView::exportSheet() const { return exportSheet_; }

// A pending timer could otherwise fire late or not at all, so the nickname is committed at once.
// reject() hides the dialog without sending a close event, so closeEvent() does not do this work
// for the Close button.
void DatabaseDetailsView::closeSheet() {
    nicknameCommit_->stop();
    model_->commitNickname();
    reject();
}

// Covers closing through the window itself. The commit comes before the base handler, which
// rejects the dialog.
void DatabaseDetailsView::closeEvent(QCloseEvent* event) {
    nicknameCommit_->stop();
    model_->commitNickname();
    QDialog::closeEvent(event);
}

// Runs for changes of the model and also when the list's databases change, so edits made to the
// list elsewhere show up here too.
void DatabaseDetailsView::refresh() {
    setWindowTitle(qs(model_->title()));
    name_->setText(qs(model_->displayedName()));
    // Set only when it differs: resetting the same text would move the cursor to the end.
    if (nickname_->text().toStdString() != model_->nickname()) nickname_->setText(qs(model_->nickname()));
    filename_->setText(qs(model_->currentReference().filename));
    quickLaunch_->setChecked(model_->isQuickLaunch());
    // What the box shows and whether it may be changed are separate answers of the model, so it
    // can be ticked and greyed out at the same time.
    readOnly_->setChecked(model_->readOnlyShownOn());
    readOnly_->setEnabled(model_->canToggleReadOnly());
    readOnlyFooter_->setText(trText(model_->editingFooter()));
    autoFill_->setChecked(model_->autoFillEnabled());
    keyFile_->setText(model_->hasKeyFile() ? qs(model_->keyFileName()) : tr("None"));
    clearKeyFile_->setVisible(model_->hasKeyFile());
    if (changeMasterKey_) changeMasterKey_->setEnabled(model_->canChangeMasterKey());
}

// The number and kind of sections and rows vary with the state, so the whole box is thrown away
// and built anew instead of being patched. Deleting the old box also deletes its child widgets and
// takes it out of the layout. No pointer to a widget inside the box may therefore be kept across a
// rebuild.
void DatabaseDetailsView::rebuildInformation() {
    delete informationBox_;
    informationBox_ = new QWidget(this);
    auto* column = new QVBoxLayout(informationBox_);
    column->setContentsMargins(0, 0, 0, 0);
    for (const auto& s : model_->informationSections()) {
        auto* box = section(trText(s.header), informationBox_);
        box->setObjectName(QString("database-details.section.") + qs(s.id));
        auto* boxColumn = new QVBoxLayout(box);
        // A placeholder does not exclude rows: both are drawn when a section has both, the
        // placeholder first.
        if (s.placeholder) {
            auto* row = new QHBoxLayout;
            if (s.isLoading) {
                auto* busy = new QProgressBar(box);
                // An equal minimum and maximum of 0 turns the bar into a busy indicator that shows
                // no percentage.
                busy->setRange(0, 0);
                busy->setMaximumWidth(80);
                row->addWidget(busy);
            }
            auto* note = detailsFooter(trText(*s.placeholder), box);
            if (!s.placeholderIdentifier.empty()) note->setObjectName(qs(s.placeholderIdentifier));
            row->addWidget(note, 1);
            boxColumn->addLayout(row);
        }
        auto* rows = new QFormLayout;
        for (const auto& r : s.rows) {
            // A row with an export request becomes a button across the full width, and the label
            // and value built below are skipped for it.
            if (r.exportRequest) {
                auto* button = new QPushButton(trText(r.title), box);
                button->setObjectName(qs(r.identifier));
                // The request is captured by value, because the button can be clicked long after
                // this loop and its row are gone. The click only sets the request in the model;
                // the sheet is opened by presentExport().
                QObject::connect(button, &QPushButton::clicked, this,
                                 [this, request = *r.exportRequest] { model_->setExportRequest(request); });
                rows->addRow(button);
                continue;
            }
            auto* value = new QWidget(box);
            auto* valueColumn = new QVBoxLayout(value);
            valueColumn->setContentsMargins(0, 0, 0, 0);
            valueColumn->setSpacing(2);
            auto* line = new QHBoxLayout;
            // The stretch takes up the free width, pushing the icon and the value to the right
            // edge.
            line->addStretch(1);
            if (r.providerKind || r.providerSymbol) {
                auto* icon = new QLabel(value);
                // The provider's own symbol comes first. A row that has a provider kind but no
                // symbol gets "server.rack", and a row with neither gets no icon at all.
                const QIcon symbol = symbolIcon(r.providerSymbol ? *r.providerSymbol : "server.rack");
                icon->setPixmap(symbol.pixmap(16, 16));
                line->addWidget(icon);
            }
            auto* text = plainValue(value);
            text->setText(qs(r.value));
            if (!r.identifier.empty()) text->setObjectName(qs(r.identifier));
            line->addWidget(text);
            valueColumn->addLayout(line);
            if (r.detail) {
                auto* detail = detailsFooter(qs(*r.detail), value);
                detail->setAlignment(Qt::AlignRight);
                valueColumn->addWidget(detail);
            }
            rows->addRow(trText(r.title), value);
        }
        boxColumn->addLayout(rows);
        if (s.footer) boxColumn->addWidget(detailsFooter(trText(*s.footer), box));
        column->addWidget(box);
    }
    information_->addWidget(informationBox_);
}

// Embeds the dialog supplied by the hook as a further page of the stack. Permission is asked again
// here, since the button's enabled state only reflects the last refresh().
void DatabaseDetailsView::showMasterKeyChange() {
    if (!hooks_.masterKeyChange || !model_->canChangeMasterKey()) return;
    auto* page = new QWidget(pages_);
    auto* column = new QVBoxLayout(page);
    auto* back = new QPushButton(symbolIcon("chevron.left"), tr("Back"), page);
    back->setObjectName("database-details.back");
    column->addWidget(back, 0, Qt::AlignLeft);
    QDialog* change = hooks_.masterKeyChange(page);
    if (!change) {
        // The page is not in the stack yet, so deleting it takes the Back button along and leaves
        // the details page showing.
        delete page;
        return;
    }
    // Makes the dialog an ordinary child widget instead of a window of its own. Changing the flags
    // hides a widget, so this has to happen before show().
    change->setWindowFlags(Qt::Widget);
    column->addWidget(change, 1);
    pages_->addWidget(page);
    pages_->setCurrentWidget(page);
    change->show();
    QPointer<DatabaseDetailsView> self(this);
    QPointer<QWidget> pushed(page);
    // Runs for every outcome of the change. It executes inside the finished signal of a dialog
    // that lives on the page, so the page is removed with deleteLater(): deleting it directly
    // would destroy the sender while it is still emitting. The model is told last, when the
    // details page is showing again.
    auto pop = [self, pushed] {
        if (!self) return;
        self->pages_->setCurrentIndex(0);
        if (pushed) pushed->deleteLater();
        self->model_->masterKeyChangeClosed();
    };
    QObject::connect(change, &QDialog::finished, this, pop);
    // Back does not leave the page itself. It rejects the dialog, whose finished signal then runs
    // pop, so there is a single way out.
    QObject::connect(back, &QPushButton::clicked, change, &QDialog::reject);
}

// Runs when the request changes, including when it is cleared, so an empty request has to be a
// quiet return. An export sheet that is still open also blocks a second one.
void DatabaseDetailsView::presentExport() {
    const auto& request = model_->exportRequest();
    if (!request || exportSheet_) return;
    auto* sheet = new DatabaseExportSheet(DatabaseExportModel::make(hooks_.exportEnvironment), *request, this);
    exportSheet_ = sheet;
    QPointer<DatabaseDetailsView> self(this);
    // Clearing the request once the sheet ends tells the model that no export is wanted any more.
    // The change leads back into presentExport(), which stops at the empty request.
    openSheet(sheet, [self](int) {
        if (self) self->model_->setExportRequest(std::nullopt);
    });
}

}  // namespace tessaly
