/*
 * Shows the sheet for creating a database and drives a shared DatabaseCreationViewModel from it.
 * Widget signals push the user's edits into the model, and refresh(), bound to the model's
 * registrar, copies the model's state back into the widgets. Create then takes one of two roads:
 * for local files the database is prepared first, a save panel asks for the path and the model
 * writes there; for a cloud choice the input is validated, a folder is picked and the model
 * creates the database in it. Both roads report through onCreated_ and then accept the dialog.
 * Their callbacks hold a QPointer, because the dialog may be gone when they run.
 */
#include "Tessaly/ui/database/views/DatabaseCreationView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

namespace tessaly {

namespace {

// One switch for every instance of the dialog, read at the moment a key file or save panel would
// open, so a change also reaches sheets already on screen. The cloud folder picker does not
// consult it. With panels off, keyFilePicked() and destinationChosen() can still be called
// directly with a path.
bool showsCreationFilePanels = true;
using Choice = DatabaseCreationDestinationChoice;

// Plain text keeps markup characters in the note literal. The size follows the label's own font,
// scaled by 0.9, so a 10 point font gives a 9 point note.
QLabel* creationFooter(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

}  // namespace

void DatabaseCreationView::setShowsFilePanels(bool shows) { showsCreationFilePanels = shows; }

// Stacks the banner, the scrolling form and the button row, and leaves the overlay outside the
// layouts. The binding is started last, because refresh() uses the widgets made before it. The
// model must not be null; onCreated and cloudFolderPicker may be empty and are tested before they
// are called.
DatabaseCreationView::DatabaseCreationView(std::shared_ptr<DatabaseCreationViewModel> model,
                                           std::function<void(const CreatedDatabase&)> onCreated, QWidget* parent,
                                           CloudFolderPicker cloudFolderPicker)
    : QDialog(parent),
      model_(std::move(model)),
      onCreated_(std::move(onCreated)),
      cloudFolderPicker_(std::move(cloudFolderPicker)) {
    setObjectName("database-create");
    setWindowTitle(tr("New Database"));
    setMinimumWidth(540);
    setFixedHeight(560);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    banner_ = new QLabel(this);
    banner_->setObjectName("database-create.error");
    banner_->setTextFormat(Qt::PlainText);
    banner_->setWordWrap(true);
    banner_->setStyleSheet("QLabel { color: #c62828; font-weight: 600; background: rgba(220, 38, 38, 30); "
                           "border: 1px solid rgba(220, 38, 38, 90); border-radius: 8px; padding: 12px; }");
    // The banner has its own row above the scroll area, so an error stays in sight however far the
    // form is scrolled.
    auto* bannerRow = new QVBoxLayout;
    bannerRow->setContentsMargins(16, 8, 16, 6);
    bannerRow->addWidget(banner_);
    outer->addLayout(bannerRow);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page scrolls for the fields it holds; it is no Tab stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Every input is a descendant of form_, so refresh() can lock them all with one setEnabled()
    // call. The banner and the buttons live outside it and are not touched by that call.
    form_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(form_);
    scroll->setWidget(form_);
    outer->addWidget(scroll, 1);

    auto* databaseBox = new QGroupBox(tr("Database"), form_);
    auto* databaseColumn = new QVBoxLayout(databaseBox);
    name_ = new QLineEdit(databaseBox);
    name_->setObjectName("database-create.name-field");
    name_->setAccessibleName(tr("Database name"));
    // textEdited, like activated on the pickers below, fires only for the user's own action. The
    // setText() and setCurrentIndex() calls in refresh() therefore never come back into the model
    // as edits.
    QObject::connect(name_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { model_->setDatabaseName(text.toStdString()); });
    databaseColumn->addWidget(labelledControl(tr("Database name"), name_, databaseBox));
    destination_ = new QComboBox(databaseBox);
    destination_->setObjectName("database-create.destination-picker");
    destination_->setAccessibleName(tr("Save To"));
    // Each item carries its enum value as data. Both the handler below and refresh() go by that
    // value instead of the row, so the order of the offered choices can change freely.
    for (Choice choice : DatabaseCreationDestinationChoices::offeredChoices())
        destination_->addItem(choice == Choice::files ? tr("Local Files") : qs(DatabaseCreationDestinationChoices::title(choice)),
                              static_cast<int>(choice));
    QObject::connect(destination_, &QComboBox::activated, this, [this](int index) {
        model_->setDestinationChoice(static_cast<Choice>(destination_->itemData(index).toInt()));
    });
    databaseColumn->addWidget(labelledControl(tr("Save To"), destination_, databaseBox));
    destinationHelp_ = creationFooter({}, databaseBox);
    databaseColumn->addWidget(destinationHelp_);
    column->addWidget(databaseBox);

    auto* passwordBox = new QGroupBox(tr("Master Password"), form_);
    auto* passwordColumn = new QVBoxLayout(passwordBox);
    password_ = new PasswordInputRow(tr("Master password"), "database-create.password-field",
                                     "database-create.password-visibility-button", passwordBox);
    confirm_ = new PasswordInputRow(tr("Confirm password"), "database-create.confirm-password-field",
                                    "database-create.confirm-password-visibility-button", passwordBox);
    // The signal's own text argument is left unused; the value is read from the field through
    // securePasswordText(), in the same way for both password rows.
    QObject::connect(password_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setPassword(securePasswordText(password_->field())); });
    QObject::connect(confirm_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setConfirmPassword(securePasswordText(confirm_->field())); });
    passwordColumn->addWidget(labelledControl(tr("Master password"), password_, passwordBox));
    passwordColumn->addWidget(labelledControl(tr("Confirm password"), confirm_, passwordBox));
    weakNote_ = creationFooter({}, passwordBox);
    // creationFooter() dims its label through the palette role. The role is reset here so that the
    // orange of the style sheet decides the colour of the warning.
    weakNote_->setForegroundRole(QPalette::NoRole);
    weakNote_->setStyleSheet("QLabel { color: #d96c00; }");
    passwordColumn->addWidget(weakNote_);
    passwordColumn->addWidget(creationFooter(tr("Choose a long, unique master password: it protects the entire "
                                                "database and cannot be recovered if forgotten."),
                                             passwordBox));
    column->addWidget(passwordBox);

    auto* keyBox = new QGroupBox(tr("Key File"), form_);
    auto* keyColumn = new QVBoxLayout(keyBox);
    selectedKeyFile_ = new QLabel(keyBox);
    selectedKeyFile_->setObjectName("database-create.keyfile.selected");
    selectedKeyFile_->setTextFormat(Qt::PlainText);
    keyColumn->addWidget(labelledControl(tr("Selected"), selectedKeyFile_, keyBox));
    auto* keyButtons = new QHBoxLayout;
    auto* select = new QPushButton(symbolIcon("key"), tr("Select Key File"), keyBox);
    select->setObjectName("database-create.keyfile.select");
    QObject::connect(select, &QPushButton::clicked, this, [this] {
        if (!showsCreationFilePanels) return;
        auto* panel = new QFileDialog(this, tr("Select Key File"));
        startInFolder(panel, FileDialogKind::keyFile);
        panel->setFileMode(QFileDialog::ExistingFile);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<DatabaseCreationView> self(this);
        // The panel is the context object of the connection, so the connection ends with the
        // panel. Only a chosen file is handled: cancelling the panel leaves an earlier key file
        // selected.
        QObject::connect(panel, &QFileDialog::fileSelected, panel, [self](const QString& file) {
            if (self) self->keyFilePicked(std::filesystem::path(file.toStdString()));
        });
        // open() returns at once and the answer arrives later through fileSelected, which is why
        // nothing after this call may depend on a chosen file.
        panel->open();
    });
    keyButtons->addWidget(select);
    clearKeyFile_ = new QPushButton(tr("Clear Key File"), keyBox);
    clearKeyFile_->setObjectName("database-create.keyfile.clear");
    clearKeyFile_->setStyleSheet("QPushButton { color: #c62828; }");
    QObject::connect(clearKeyFile_, &QPushButton::clicked, this, [this] { model_->clearKeyFile(); });
    keyButtons->addWidget(clearKeyFile_);
    keyButtons->addStretch(1);
    keyColumn->addLayout(keyButtons);
    column->addWidget(keyBox);

    advanced_ = new QCheckBox(tr("Advanced"), form_);
    advanced_->setObjectName("database-create.advanced-disclosure");
    column->addWidget(advanced_);
    advancedBox_ = new QWidget(form_);
    auto* advancedForm = new QFormLayout(advancedBox_);
    cipher_ = new QComboBox(advancedBox_);
    cipher_->setObjectName("database-create.cipher-picker");
    cipher_->addItem("AES-256", static_cast<int>(DatabaseCreationCipher::aes256));
    cipher_->addItem("ChaCha20", static_cast<int>(DatabaseCreationCipher::chacha20));
    QObject::connect(cipher_, &QComboBox::activated, this, [this](int index) {
        model_->setCipher(static_cast<DatabaseCreationCipher>(cipher_->itemData(index).toInt()));
    });
    advancedForm->addRow(tr("Encryption"), cipher_);
    kdf_ = new QComboBox(advancedBox_);
    kdf_->setObjectName("database-create.kdf-preset-picker");
    // The presets are listed in the order of allCases, with the enum value as item data, as for
    // the ciphers above.
    for (auto preset : DatabaseCreationKDFPresets::allCases)
        kdf_->addItem(trText(DatabaseCreationKDFPresets::displayName(preset)), static_cast<int>(preset));
    QObject::connect(kdf_, &QComboBox::activated, this, [this](int index) {
        model_->setKdfPreset(static_cast<DatabaseCreationKDFPreset>(kdf_->itemData(index).toInt()));
    });
    advancedForm->addRow(tr("Key Derivation"), kdf_);
    // Hidden at first to agree with the unticked box, since toggled only fires on a change.
    // Folding the section hides the pickers without resetting them: the model keeps the chosen
    // cipher and preset, and refresh() keeps the pickers in step even while they are hidden.
    advancedBox_->setVisible(false);
    QObject::connect(advanced_, &QCheckBox::toggled, advancedBox_, &QWidget::setVisible);
    column->addWidget(advancedBox_);
    encryptionSummary_ = creationFooter({}, form_);
    column->addWidget(encryptionSummary_);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("database-create.cancel-button");
    create_ = buttons->addButton(tr("Create"), QDialogButtonBox::AcceptRole);
    create_->setObjectName("database-create.create-button");
    // As the default button, Create also answers the Enter key.
    create_->setDefault(true);
    // The model is shared and can outlive the dialog, so its secrets are dropped before the dialog
    // is dismissed.
    QObject::connect(cancel, &QPushButton::clicked, this, [this] {
        model_->clearSecrets();
        reject();
    });
    QObject::connect(create_, &QPushButton::clicked, this, [this] { startCreation(); });
    auto* buttonRow = new QVBoxLayout;
    buttonRow->setContentsMargins(16, 0, 16, 12);
    buttonRow->addWidget(buttons);
    outer->addLayout(buttonRow);

    auto* overlay = new QFrame(this);
    overlay->setObjectName("database-create.overlay");
    // The object name contains a dot, which a style sheet would read as the start of a class
    // selector. The doubled backslash in C++ leaves one in the selector, which escapes the dot.
    // Selecting by name also keeps the border off the label inside, because QLabel is itself a
    // QFrame.
    overlay->setStyleSheet("QFrame#database-create\\.overlay { background: palette(window); border: 1px solid "
                           "palette(mid); border-radius: 8px; }");
    overlay_ = overlay;
    auto* overlayColumn = new QVBoxLayout(overlay_);
    overlayColumn->addWidget(new QLabel(tr("Creating Database"), overlay_), 0, Qt::AlignHCenter);
    // No layout manages the overlay, so it needs a size of its own. It stays hidden until
    // refresh() passes it to updateBusyOverlay().
    overlay_->setFixedSize(220, 100);
    overlay_->hide();

    name_->setFocus(Qt::OtherFocusReason);
    (new ViewModelBinding(this, [this] { refresh(); }))->watch(model_->registrar).start();
}

// The body runs before the QWidget base destroys the child widgets, so both fields still exist
// here and can be cleared.
DatabaseCreationView::~DatabaseCreationView() {
    clearPasswordEdit(password_->field());
    clearPasswordEdit(confirm_->field());
}

// Becomes null by itself after the panel closes, because the panel is deleted on close and
// savePanel_ is a QPointer.
QFileDialog* DatabaseCreationView::savePanel() const { return savePanel_; }

// Writes the complete state on each run instead of tracking what changed, so it must stay cheap
// and give the same result when repeated.
void DatabaseCreationView::refresh() {
    const auto banner = model_->bannerText();
    banner_->setVisible(banner.has_value());
    banner_->setText(banner ? trText(*banner) : QString());
    // The text is replaced only when it differs, since setText() moves the cursor to the end.
    // While the user types in the middle of a name the model already holds the same text and the
    // field is left alone; if the model holds another name, the model wins.
    if (name_->text().toStdString() != model_->databaseName()) name_->setText(qs(model_->databaseName()));
    // findData() gives -1 for a value that is not among the items, and the picker then shows no
    // selection.
    destination_->setCurrentIndex(destination_->findData(static_cast<int>(model_->destinationChoice())));
    destinationHelp_->setText(trText(model_->destinationHelpText()));
    // Passwords are synchronised in one direction only. An empty password in the model empties its
    // field, so secrets dropped by the model also leave the screen, but a non-empty one is never
    // written back into the field.
    if (model_->password().empty()) clearPasswordEdit(password_->field());
    if (model_->confirmPassword().empty()) clearPasswordEdit(confirm_->field());
    const auto weak = model_->weakPasswordNotice();
    weakNote_->setVisible(weak.has_value());
    weakNote_->setText(weak ? trText(*weak) : QString());
    selectedKeyFile_->setText(model_->keyFileFilename() ? qs(*model_->keyFileFilename()) : tr("None"));
    clearKeyFile_->setVisible(model_->keyFileFilename().has_value());
    cipher_->setCurrentIndex(cipher_->findData(static_cast<int>(model_->cipher())));
    kdf_->setCurrentIndex(kdf_->findData(static_cast<int>(model_->kdfPreset())));
    encryptionSummary_->setText(trText(model_->encryptionSummary()));
    // While a creation runs, the inputs cannot change under it and Create cannot start a second
    // one. Cancel stays enabled.
    const bool creating = model_->isCreating();
    form_->setEnabled(!creating);
    create_->setEnabled(!creating);
    updateBusyOverlay(*this, *overlay_, busy_, model_->scheduler(), creating, "database-create.busy",
                      tr("Creating Database"));
}

void DatabaseCreationView::startCreation() {
    QPointer<DatabaseCreationView> self(this);
    if (model_->destinationChoice() != Choice::files) {
        // Validation comes before the picker, so nobody is sent to choose a folder for input the
        // model would refuse.
        if (!model_->validate()) return;
        if (!cloudFolderPicker_) return;
        auto* picker = cloudFolderPicker_(this, model_->destinationChoice(),
                                          [self](const std::string& provider, const std::string& accountId,
                                                 const std::optional<std::string>& folderPath) {
                                              if (!self) return;
                                              self->model_->createCloudDatabase(
                                                  provider, accountId, folderPath,
                                                  [self](std::optional<CreatedDatabase> created) {
                                                      // An empty result means no database was made; the
                                                      // sheet stays open with its input so that the user
                                                      // can try again.
                                                      if (!created) return;
                                                      // onCreated_ is the caller's code and may destroy
                                                      // this dialog, so self is tested again before
                                                      // accept().
                                                      if (self && self->onCreated_) self->onCreated_(*created);
                                                      if (self) self->accept();
                                                  });
                                          });
        // The picker may decline by returning null, in which case there is nothing to open.
        if (picker) openSheet(picker);
        return;
    }
    // The path is asked for only after a successful preparation. The visibility test in the
    // callback covers a dialog that was dismissed but not yet deleted, which the QPointer alone
    // would not notice.
    model_->prepareDatabase([self](bool prepared) {
        // A preparation that ends after Cancel opens no panel.
        if (!prepared || !self || !self->isVisible()) return;
        self->presentSavePanel();
    });
}

// Expects the model to hold a prepared database. The panel's answer settles what becomes of it: a
// chosen file leads to destinationChosen(), a rejected panel drops it.
void DatabaseCreationView::presentSavePanel() {
    if (!showsCreationFilePanels) return;
    auto* panel = new QFileDialog(this, tr("Save New Database"));
    panel->setObjectName("database-create.save-panel");
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(tr("KeePass database (*.kdbx)"));
    // Added when the typed name has no suffix, so "Home" is saved as "Home.kdbx".
    panel->setDefaultSuffix("kdbx");
    startInFolder(panel, FileDialogKind::newDatabase);
    panel->selectFile(qs(model_->suggestedFilename()));
    // The panel only names the place: the program checks the list, then writes atomically.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<DatabaseCreationView> self(this);
    QObject::connect(panel, &QFileDialog::fileSelected, this,
                     [self](const QString& file) {
                         if (self) self->destinationChosen(std::filesystem::path(file.toStdString()));
                     });
    // The prepared database is of no use without a path. Pressing Create again goes through
    // prepareDatabase() from the start, with whatever the form holds by then.
    QObject::connect(panel, &QFileDialog::rejected, this, [self] {
        if (self) self->model_->clearPreparedDatabase();  // a cancelled panel shows nothing
    });
    // Stored before the panel opens, so savePanel() can already return it once the panel is on
    // screen.
    savePanel_ = panel;
    panel->open();
}

// Takes the save panel's answer, or a path handed in directly, down the same road. The receiver
// gets the new database before the dialog is accepted, so it is known by the time finished is
// emitted.
void DatabaseCreationView::destinationChosen(const std::filesystem::path& url) {
    QPointer<DatabaseCreationView> self(this);
    model_->createDatabase(url, [self](std::optional<CreatedDatabase> created) {
        if (!self || !created) return;  // the banner shows why
        if (self->onCreated_) self->onCreated_(*created);
        self->accept();
    });
}

// Only a returned alert needs handling here. After a successful pick the callback does nothing,
// and the filename reaches the label through refresh().
void DatabaseCreationView::keyFilePicked(const std::filesystem::path& url) {
    QPointer<DatabaseCreationView> self(this);
    model_->pickKeyFile(url, [self](std::optional<DocumentPickerService::SelectionAlert> alert) {
        if (self && alert) self->showAlert(trText(alert->title), qs(alert->message));
    });
}

void DatabaseCreationView::showAlert(const QString& title, const QString& message) {
    openAlert(this, "database-create.selection-alert", title, message, {{tr("OK"), QMessageBox::AcceptRole, {}}});
}

}  // namespace tessaly
