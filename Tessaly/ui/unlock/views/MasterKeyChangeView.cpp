/*
 * Builds the dialog that changes a database's master key and keeps it in step with its view model.
 * Typing and key file choices go to the model, and its notifications lead back to refresh(), which
 * sets the widgets from the model's answers. Save changes nothing by itself: it asks the model for
 * a confirmation, the "confirmation" notification opens an alert in showConfirmation(), and only
 * that alert's destructive button starts the change. The dialog accepts itself when the model
 * reports back. Callbacks that may arrive late hold the dialog through QPointer, so they do
 * nothing once it is gone.
 */
#include "Tessaly/ui/unlock/views/MasterKeyChangeView.hpp"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

namespace tessaly {

namespace {
// One switch for all dialogs of the process. While it is false, the select button returns before a
// file panel is created.
bool showsMasterKeyFilePanels = true;

// Small muted text under a group. Plain text format makes Qt show any markup characters literally,
// and the size follows the label's own font: 10 points become 9.
QLabel* footer(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}
}  // namespace

void MasterKeyChangeView::setShowsFilePanels(bool shows) { showsMasterKeyFilePanels = shows; }

// Borrows the queue, workers and scheduler of the session's runtime, so that runtime has to
// outlive the model that uses this environment.
MasterKeyChangeViewModel::Environment MasterKeyChangeView::desktopEnvironment(
    const std::shared_ptr<SessionUnlocking>& session, std::function<void(std::function<void(bool)>)> confirmOwner) {
    const auto& runtime = session->runtime();
    MasterKeyChangeViewModel::Environment environment;
    environment.mainQueue = &runtime.mainQueue;
    environment.workers = &runtime.workers;
    environment.scheduler = &runtime.scheduler;
    // The application's owner check always has a way to ask (polkit, else the master
    // password), so the change never goes ahead unchecked.
    environment.canAuthenticateDeviceOwner = [] { return true; };
    environment.authenticateDeviceOwner = [confirmOwner = std::move(confirmOwner)](
                                              const std::string&,
                                              std::function<void(MasterKeyChangeViewModel::OwnerCheck)> done) {
        using Check = MasterKeyChangeViewModel::OwnerCheck;
        // Without a function to ask the owner the check reports failed, never passed, so a missing
        // callback cannot count as consent.
        if (!confirmOwner) return done(Check::failed);
        // The application's answer is a plain yes or no, so a refusal and a cancelled prompt both
        // arrive as failed.
        confirmOwner([done](bool passed) { done(passed ? Check::passed : Check::failed); });
    };
    return environment;
}

MasterKeyChangeView::MasterKeyChangeView(std::shared_ptr<MasterKeyChangeViewModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("master-key");
    setWindowTitle(tr("Master Key"));
    setMinimumSize(520, 560);
    auto* column = new QVBoxLayout(this);
    banner_ = new QLabel(this);
    banner_->setObjectName("master-key.error");
    // The banner text comes from the model, and plain text keeps Qt from interpreting characters
    // in it as markup.
    banner_->setTextFormat(Qt::PlainText);
    banner_->setWordWrap(true);
    banner_->setStyleSheet("QLabel { color: #c62828; font-weight: 600; background: rgba(220, 38, 38, 30); "
                           "border: 1px solid rgba(220, 38, 38, 90); border-radius: 8px; padding: 12px; }");
    column->addWidget(banner_);

    auto* passwordBox = new QGroupBox(tr("Master Password"), this);
    passwordBox_ = passwordBox;
    auto* passwordColumn = new QVBoxLayout(passwordBox);
    newPassword_ = new PasswordInputRow(tr("Master password"), "master-key.new-password-field",
                                        "master-key.new-password-visibility-button", passwordBox);
    confirmPassword_ = new PasswordInputRow(tr("Confirm password"), "master-key.confirm-password-field",
                                            "master-key.confirm-password-visibility-button", passwordBox);
    // textEdited fires for the user's edits but not for setText(), so text set by the program does
    // not come back to the model as if it had been typed.
    QObject::connect(newPassword_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setNewPassword(securePasswordText(newPassword_->field())); });
    QObject::connect(confirmPassword_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setConfirmPassword(securePasswordText(confirmPassword_->field())); });
    // Each title also above its row, as the new-database sheet has it: a filled field shows
    // no placeholder.
    for (auto [row, title] : {std::pair{newPassword_, tr("Master password")},
                              std::pair{confirmPassword_, tr("Confirm password")}}) {
        auto* caption = new QLabel(title, passwordBox);
        caption->setForegroundRole(QPalette::PlaceholderText);
        // The buddy ties the caption to the field below it, which assistive technology can use to
        // name the field.
        caption->setBuddy(row->field());
        passwordColumn->addWidget(caption);
        passwordColumn->addWidget(row);
    }
    weakNote_ = footer({}, passwordBox);
    // footer() gave the label the muted placeholder role; it is taken back here because this note
    // is a warning with a colour of its own.
    weakNote_->setForegroundRole(QPalette::NoRole);
    weakNote_->setStyleSheet("QLabel { color: #d96c00; }");
    passwordColumn->addWidget(weakNote_);
    passwordColumn->addWidget(footer(tr("The new master key protects this database file from now on. Backups and "
                                        "copies made before the change still open with the previous master key."),
                                     passwordBox));
    column->addWidget(passwordBox);

    auto* keyBox = new QGroupBox(tr("Key File"), this);
    keyBox_ = keyBox;
    auto* keyColumn = new QVBoxLayout(keyBox);
    auto* selectedRow = new QHBoxLayout;
    selectedRow->addWidget(new QLabel(tr("Selected"), keyBox));
    selected_ = new QLabel(keyBox);
    selected_->setObjectName("master-key.keyfile.selected");
    selected_->setTextFormat(Qt::PlainText);
    // The stretch factor gives the value the rest of the row, and the alignment puts it at the
    // right edge.
    selectedRow->addWidget(selected_, 1, Qt::AlignRight);
    keyColumn->addLayout(selectedRow);
    auto* select = new QPushButton(symbolIcon("key"), tr("Select Key File"), keyBox);
    select->setObjectName("master-key.keyfile.select");
    QObject::connect(select, &QPushButton::clicked, this, [this] {
        if (!showsMasterKeyFilePanels) return;
        auto* panel = new QFileDialog(this, tr("Select Key File"));
        startInFolder(panel, FileDialogKind::keyFile);
        panel->setFileMode(QFileDialog::ExistingFile);
        // The panel is opened without waiting and deletes itself on closing, so no member has to
        // keep it.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<MasterKeyChangeView> self(this);
        // fileSelected is emitted only when a file was accepted; a cancelled panel leaves the
        // current key file as it was.
        QObject::connect(panel, &QFileDialog::fileSelected, panel, [self](const QString& file) {
            if (self) self->keyFilePicked(std::filesystem::path(file.toStdString()));
        });
        // open() returns at once, unlike exec(), so the choice arrives later through the signal
        // connected above, which must therefore be in place first.
        panel->open();
    });
    keyColumn->addWidget(select, 0, Qt::AlignLeft);
    clearKeyFile_ = new QPushButton(tr("Clear Key File"), keyBox);
    clearKeyFile_->setObjectName("master-key.keyfile.clear");
    clearKeyFile_->setStyleSheet("QPushButton { color: #c62828; }");
    QObject::connect(clearKeyFile_, &QPushButton::clicked, this, [this] { model_->clearKeyFile(); });
    keyColumn->addWidget(clearKeyFile_, 0, Qt::AlignLeft);
    keyFileFooter_ = footer({}, keyBox);
    keyColumn->addWidget(keyFileFooter_);
    column->addWidget(keyBox);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    cancel_ = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel_->setObjectName("master-key.cancel");
    save_ = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    save_->setObjectName("master-key.save");
    // Enter in one of the fields then acts like Save, which still leads to the confirmation and
    // not straight to the change.
    save_->setDefault(true);
    // The model hears of the cancellation first, while the dialog is still open, and then the
    // dialog closes.
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        model_->cancel();
        reject();
    });
    QObject::connect(save_, &QPushButton::clicked, this, [this] { model_->requestConfirmation(); });
    column->addWidget(buttons);

    // The overlay is a child of the dialog but is not added to the column, so it can lie above the
    // form without moving it. Being created last, it is stacked over the earlier widgets.
    auto* overlay = new QFrame(this);
    overlay->setObjectName("master-key.overlay");
    // The dot in the object name must be escaped, or the style sheet would read "overlay" as a
    // class selector. Selecting by name also keeps the border off the label inside, since QLabel
    // is itself a QFrame and a plain QFrame rule would match it.
    overlay->setStyleSheet("QFrame#master-key\\.overlay { background: palette(window); border: 1px solid "
                           "palette(mid); border-radius: 8px; }");
    overlay_ = overlay;
    auto* overlayColumn = new QVBoxLayout(overlay_);
    overlayColumn->addWidget(new QLabel(tr("Changing Master Key"), overlay_), 0, Qt::AlignHCenter);
    overlay_->setFixedSize(220, 100);
    overlay_->hide();

    newPassword_->field()->setFocus(Qt::OtherFocusReason);
    (new ViewModelBinding(this, [this] { refresh(); }))->watch(model_->registrar).start();
    (new ViewModelBinding(this, [this] { showConfirmation(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"confirmation"})
        .start();
}

// The visible fields are cleared while they still exist, and then the model is told that the
// screen went. The model is shared and may live on after the dialog.
MasterKeyChangeView::~MasterKeyChangeView() {
    clearPasswordEdit(newPassword_->field());
    clearPasswordEdit(confirmPassword_->field());
    model_->disappear();
}

// The result comes through a callback that may run after the dialog closed, hence the guarded
// pointer. Success needs no action here, and only an error opens an alert.
void MasterKeyChangeView::keyFilePicked(const std::filesystem::path& url) {
    QPointer<MasterKeyChangeView> self(this);
    model_->selectKeyFile(url, [self](std::optional<std::string> error) {
        if (self && error) self->showSelectionAlert(*error);
    });
}

void MasterKeyChangeView::showSelectionAlert(const std::string& message) {
    openAlert(this, "master-key.selection-alert", trText("Couldn\u2019t Open File"), qs(message),
              {{tr("OK"), QMessageBox::AcceptRole, {}}});
}

// Sets every changing part from the model instead of tracking what changed, so it can run after
// any notification and as often as needed. Absent texts hide their label and also empty it, so no
// old message stays behind.
void MasterKeyChangeView::refresh() {
    auto banner = model_->bannerText();
    banner_->setVisible(banner.has_value());
    banner_->setText(banner ? trText(*banner) : QString());
    auto weak = model_->weakPasswordNote();
    weakNote_->setVisible(weak.has_value());
    weakNote_->setText(weak ? trText(*weak) : QString());
    // The fields are only ever cleared from here, when the model holds no password. Other text is
    // not written back, because that would move the cursor while the user types.
    if (model_->newPassword().empty()) clearPasswordEdit(newPassword_->field());
    if (model_->confirmPassword().empty()) clearPasswordEdit(confirmPassword_->field());
    selected_->setText(trText(model_->keyFileDisplayName()));
    clearKeyFile_->setVisible(model_->hasEffectiveKeyFile());
    keyFileFooter_->setText(trText(model_->keyFileFooter()));
    bool working = model_->isWorking();
    // Disabling a group box disables everything inside it, so the fields and key file buttons need
    // no handling of their own. Cancel and Save lie outside the boxes and follow their own
    // conditions.
    for (auto* part : {passwordBox_, keyBox_}) part->setEnabled(model_->isFormEnabled());
    cancel_->setEnabled(model_->canCancel());
    save_->setEnabled(model_->canSave());
    // The indicator turns only while the change runs, on the project's scheduler.
    updateBusyOverlay(*this, *overlay_, busy_, model_->scheduler(), working, "master-key.busy",
                      tr("Changing Master Key"));
}

void MasterKeyChangeView::showConfirmation() {
    // A notification that finds no confirmation wanted is ignored, and so is one that comes while
    // an alert is already up, so a second alert is never stacked on the first.
    if (!model_->isChangeConfirmationPresented() || confirmation_) return;
    // The alert's buttons hold the model weakly, so an open alert does not prolong its life.
    std::weak_ptr<MasterKeyChangeViewModel> weak = model_;
    QPointer<MasterKeyChangeView> self(this);
    confirmation_ = openAlert(
        this, "master-key.confirmation", trText(model_->confirmationTitle()), trText(model_->confirmationMessage()),
        {{trText(model_->confirmationButton()), QMessageBox::DestructiveRole,
          [weak, self] {
              // The dialog stays open while the change runs and is accepted only when the model
              // calls back. The dialog may have closed by then, so the pointer is tested again
              // inside the callback.
              if (auto model = weak.lock()) model->confirmChange([self] {
                  if (self) self->accept();
              });
          }},
         {tr("Cancel"), QMessageBox::RejectRole, [weak] {
              // The model has to learn of the refusal, since its own flag decides whether a
              // confirmation is still presented.
              if (auto model = weak.lock()) model->dismissConfirmation();
          }}});
    // The alert creates its buttons from the list above, so they are told apart by role
    // afterwards: the destructive one is the confirmation, the other the cancellation.
    for (auto* button : confirmation_->buttons()) {
        if (confirmation_->buttonRole(button) == QMessageBox::DestructiveRole) button->setObjectName("master-key.confirm-change");
        else button->setObjectName("master-key.cancel-change");
    }
}

}  // namespace tessaly
