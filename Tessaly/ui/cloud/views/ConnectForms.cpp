/*
 * Builds the FTP and WebDAV sign-in forms, the dialog that waits for a Nextcloud browser sign-in,
 * and the sheet that hosts one of the forms. User edits go from the widgets to a view model, and a
 * binding on the model's registrar runs refresh(), which writes the model's state back into the
 * widgets. The password travels one way, from field to model. Results go upwards through optional
 * callbacks: form to sheet, then sheet to its owner. The wait dialog follows the model's login
 * page: it opens when a page appears and finishes when the page is gone.
 */
#include "Tessaly/ui/cloud/views/ConnectForms.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {
namespace {

// A titled group of rows with an optional footer under it.
QGroupBox* section(const QString& header, QWidget* parent, QVBoxLayout** rows) {
    // The caller's rows pointer is overwritten on each call, so a section's rows must be added
    // before the next section is made. The layout belongs to the box, and the caller still has to
    // place the box in a layout of its own.
    auto* box = new QGroupBox(header, parent);
    *rows = new QVBoxLayout(box);
    return box;
}

QLineEdit* textField(const QString& objectName, const QString& placeholder, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    // Hints for input methods and on-screen keyboards; they do not check what is typed or pasted.
    field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
    field->setClearButtonEnabled(false);
    return field;
}

// Text from the model goes into a field only when it differs, so the cursor stays put.
void bindText(QLineEdit* field, const std::string& text) {
    QString value = qs(text);
    // setText does not emit textEdited, the signal the forms listen to, so a value written here is
    // not sent back to the model as if the user had typed it.
    if (field->text() != value) field->setText(value);
}

QProgressBar* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(90);
    bar->hide();
    return bar;
}

}  // namespace

ConnectErrorLine::ConnectErrorLine(const QString& objectName, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* sign = new QLabel(this);
    sign->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(16, 16));
    row->addWidget(sign, 0, Qt::AlignTop);
    text_ = new QLabel(this);
    text_->setObjectName(objectName);
    // Messages are shown literally: with automatic detection, text that looks like markup would be
    // rendered as rich text.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setStyleSheet("QLabel { color: #c62828; }");
    row->addWidget(text_, 1);
    // Starts hidden, so a form without an error shows no lone warning sign.
    hide();
}

// Presence decides visibility, not length: no value clears the text and hides the whole row, while
// a present but empty string would still show the sign.
void ConnectErrorLine::setMessage(const std::optional<std::string>& message) {
    text_->setText(message ? qs(*message) : QString());
    setVisible(message.has_value());
}

// MARK: FTP

FTPConnectForm::FTPConnectForm(std::shared_ptr<FTPConnectViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("ftp.connect");
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Connect FTP"), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    column->addWidget(title);

    // The inputs share one parent so that refresh() can lock them all with a single setEnabled
    // call. The error line and the buttons stay outside it, so Cancel still works during an
    // attempt.
    sections_ = new QWidget(this);
    auto* sectionColumn = new QVBoxLayout(sections_);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* rows = nullptr;
    sectionColumn->addWidget(section(tr("Server"), sections_, &rows));
    server_ = textField("ftp.connect.server-field", QStringLiteral("ftp://192.168.1.20/KeePass\u2026"), sections_);
    server_->setAccessibleName(tr("Server"));
    rows->addWidget(server_);
    rows->addWidget(captionLabel(tr("The path starts in the folder your FTP account opens in."), sections_));

    sectionColumn->addWidget(section(tr("Account"), sections_, &rows));
    username_ = textField("ftp.connect.username-field", tr("Username"), sections_);
    username_->setAccessibleName(tr("Username"));
    rows->addWidget(username_);
    password_ = new PasswordInputRow(tr("Password"), "ftp.connect.password-field",
                                     "ftp.connect.password-visibility-button", sections_);
    rows->addWidget(password_);

    sectionColumn->addWidget(section(tr("Security"), sections_, &rows));
    allow_ = new QCheckBox(tr("Allow Unencrypted FTP"), sections_);
    allow_->setObjectName("ftp.connect.allow-unencrypted-toggle");
    rows->addWidget(allow_);
    rows->addWidget(captionLabel(tr("FTP sends your username, password, and database file without encryption. Only "
                                    "use it on a local network you trust."),
                                 sections_));
    column->addWidget(sections_);
    error_ = new ConnectErrorLine("ftp.connect.error", this);
    column->addWidget(error_);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName("ftp.connect.cancel");
    // Push buttons in a dialog are auto-default, so a focused Cancel would become the button that
    // Enter presses. Turning this off leaves that role to Connect.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    progress_ = busyIndicator(this);
    buttons->addWidget(progress_);
    connect_ = new QPushButton(tr("Connect"), this);
    connect_->setObjectName("ftp.connect.submit");
    connect_->setDefault(true);
    buttons->addWidget(connect_);
    column->addLayout(buttons);

    // textEdited fires for user edits but not for setText, which keeps the writes made by
    // refresh() out of this path.
    QObject::connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setServerURL(t.toStdString()); });
    QObject::connect(username_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setUsername(t.toStdString()); });
    // The signal's text argument is ignored; the password is read from the field through
    // securePasswordText instead of being passed on as a QString.
    QObject::connect(password_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setPassword(securePasswordText(password_->field())); });
    QObject::connect(allow_, &QCheckBox::toggled, this, [this](bool on) { model_->setAllowsUnencryptedFTP(on); });
    QObject::connect(server_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(username_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(password_->field(), &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(connect_, &QPushButton::clicked, this, [this] {
        // The attempt may outlive the form; a closed form is not called back.
        QPointer<FTPConnectForm> self(this);
        // onConnected is looked up when the result arrives, not when the attempt starts, so the
        // owner can set it after construction, as ManualConnectSheet does.
        model_->connect([self](const CloudAccount& account) {
            if (self && self->onConnected) self->onConnected(account);
        });
    });
    // Started last because refresh() uses the widgets created above.
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->registrar).start();
}

// Unlike the WebDAV form's cancel(), this tells the model nothing. An attempt already under way
// may still finish, and its result is dropped once the form has been deleted.
void FTPConnectForm::cancel() {
    if (onCancel) onCancel();
}

// Copies the model's full visible state on each run instead of tracking what changed, so it can be
// run any number of times. The password field is left out and keeps what the user typed.
void FTPConnectForm::refresh() {
    bindText(server_, model_->serverURL());
    bindText(username_, model_->username());
    // Unlike textEdited, toggled also fires for changes made in code. When the box is corrected
    // here, the model's setter is called once with the value it already holds; the comparison
    // avoids touching a box that already agrees.
    if (allow_->isChecked() != model_->allowsUnencryptedFTP()) allow_->setChecked(model_->allowsUnencryptedFTP());
    const bool connecting = model_->isConnecting();
    // Disabled fields take no key presses, so Return cannot start a second attempt while one is
    // running.
    sections_->setEnabled(!connecting);
    // Connect and the busy bar take turns: exactly one of them is set visible, depending on the
    // connecting state.
    connect_->setVisible(!connecting);
    progress_->setVisible(connecting);
    error_->setMessage(model_->errorMessage());
}

// MARK: the Nextcloud wait window

NextcloudSignInDialog::NextcloudSignInDialog(const QString& server, const QString& loginPage, QWidget* parent)
    : QDialog(parent) {
    // The dialog does no sign-in work itself. Its owner sets onCancel and onOpenAgain after
    // construction and calls finish() when the wait is over.
    setObjectName("webdav.connect.nextcloud-wait");
    setWindowTitle(tr("Sign in with Nextcloud"));
    setMinimumWidth(460);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Sign in with Nextcloud"), this);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    column->addWidget(title);
    column->addWidget(plainLabel(tr("Continue in your browser to sign in to %1 and allow Calvento access. This window "
                                    "closes when you are done.")
                                     .arg(server),
                                 this));
    page_ = new QLineEdit(loginPage, this);
    page_->setObjectName("webdav.connect.nextcloud-wait.page");
    page_->setReadOnly(true);
    page_->setAccessibleName(tr("Sign-in page"));
    // Puts the cursor at the start so that a long address shows its beginning, with the host,
    // rather than its end.
    page_->setCursorPosition(0);
    auto* pageRow = new QHBoxLayout;
    pageRow->addWidget(page_, 1);
    auto* copy = new QPushButton(themeIcon("edit-copy", QStyle::SP_FileIcon), tr("Copy"), this);
    copy->setObjectName("webdav.connect.nextcloud-wait.copy");
    copy->setAutoDefault(false);
    QObject::connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(page_->text()); });
    pageRow->addWidget(copy);
    column->addLayout(pageRow);
    note_ = captionLabel({}, this);
    note_->setObjectName("webdav.connect.nextcloud-wait.note");
    // Stays hidden until the owner has something to report; WebDAVConnectForm fills it when the
    // page cannot be reopened.
    note_->hide();
    column->addWidget(note_);
    auto* buttons = new QDialogButtonBox(this);
    // An ActionRole button emits neither accepted nor rejected, so the dialog stays open after a
    // click. Cancel has RejectRole and closes it through reject().
    auto* again = buttons->addButton(tr("Open Browser Again"), QDialogButtonBox::ActionRole);
    again->setObjectName("webdav.connect.nextcloud-wait.open-again");
    auto* cancelButton = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton->setObjectName("webdav.connect.nextcloud-wait.cancel");
    QObject::connect(again, &QPushButton::clicked, this, [this] {
        if (onOpenAgain) onOpenAgain();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

// Closes from the owner's side without reporting a cancel. It marks the dialog finished and calls
// the base done() directly, so the override below, which would run onCancel, is skipped.
void NextcloudSignInDialog::finish() {
    finished_ = true;
    QDialog::done(QDialog::Accepted);
}

// QDialog's reject() and accept() both end in this virtual method, so the Cancel button, Escape
// and the window's close button pass through here. Each counts as the user giving up, unless the
// dialog was already finished.
void NextcloudSignInDialog::done(int result) {
    if (!finished_) {
        // Set before the callback, so that a nested done() during onCancel cannot report a second
        // cancel.
        finished_ = true;
        if (onCancel) onCancel();
    }
    QDialog::done(result);
}

// MARK: WebDAV

WebDAVConnectForm::WebDAVConnectForm(std::shared_ptr<WebDAVConnectViewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("webdav.connect");
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Connect WebDAV"), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    column->addWidget(title);

    // Holds all the inputs, including the Nextcloud button, so one setEnabled call in refresh()
    // locks both ways of signing in.
    sections_ = new QWidget(this);
    auto* sectionColumn = new QVBoxLayout(sections_);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* rows = nullptr;
    sectionColumn->addWidget(section(tr("Server"), sections_, &rows));
    server_ = textField("webdav.connect.server-field", QStringLiteral("https://cloud.example.com\u2026"), sections_);
    server_->setAccessibleName(tr("Server"));
    rows->addWidget(server_);
    rows->addWidget(captionLabel(
        tr("Nextcloud: enter your server address, e.g. https://cloud.example.com, then use Sign in with Nextcloud "
           "below. Other WebDAV servers: enter the full WebDAV address instead, e.g. "
           "https://dav.example.com/remote.php/dav/files/USERNAME/, and connect manually."),
        sections_));

    sectionColumn->addWidget(section(QString(), sections_, &rows));
    signIn_ = new QPushButton(symbolIcon("person.badge.key.fill"), tr("Sign in with Nextcloud"),
                              sections_);
    signIn_->setObjectName("webdav.connect.nextcloud-signin");
    signIn_->setAutoDefault(false);
    rows->addWidget(signIn_);
    rows->addWidget(captionLabel(
        tr("Opens your Nextcloud server in the browser to sign in \u2014 no app password to create or type."), sections_));

    sectionColumn->addWidget(section(tr("Or Connect Manually"), sections_, &rows));
    username_ = textField("webdav.connect.username-field", tr("Username"), sections_);
    username_->setAccessibleName(tr("Username"));
    rows->addWidget(username_);
    password_ = new PasswordInputRow(tr("Password"), "webdav.connect.password-field",
                                     "webdav.connect.password-visibility-button", sections_);
    rows->addWidget(password_);

    sectionColumn->addWidget(section(tr("Advanced"), sections_, &rows));
    allow_ = new QCheckBox(tr("Allow Unencrypted HTTP"), sections_);
    allow_->setObjectName("webdav.connect.allow-http-toggle");
    rows->addWidget(allow_);
    // Created empty because the text depends on the model's state; refresh() fills it.
    advancedFooter_ = captionLabel({}, sections_);
    rows->addWidget(advancedFooter_);
    column->addWidget(sections_);
    error_ = new ConnectErrorLine("webdav.connect.error", this);
    column->addWidget(error_);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName("webdav.connect.cancel");
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    progress_ = busyIndicator(this);
    buttons->addWidget(progress_);
    connect_ = new QPushButton(tr("Connect"), this);
    connect_->setObjectName("webdav.connect.submit");
    connect_->setDefault(true);
    buttons->addWidget(connect_);
    column->addLayout(buttons);

    QObject::connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setServerURL(t.toStdString()); });
    QObject::connect(username_, &QLineEdit::textEdited, this, [this](const QString& t) { model_->setUsername(t.toStdString()); });
    QObject::connect(password_->field(), &QLineEdit::textEdited, this,
                     [this] { model_->setPassword(securePasswordText(password_->field())); });
    QObject::connect(allow_, &QCheckBox::toggled, this, [this](bool on) { model_->setAllowsUnencryptedHTTP(on); });
    QObject::connect(server_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(username_, &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(password_->field(), &QLineEdit::returnPressed, connect_, &QPushButton::click);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
    // Makes a fresh completion callback for each attempt, shared by the manual and the Nextcloud
    // route so both end in onConnected. The callback holds a QPointer instead of this, because an
    // attempt may finish after the form has been deleted.
    auto handler = [this] {
        QPointer<WebDAVConnectForm> self(this);
        return [self](const CloudAccount& account) {
            if (self && self->onConnected) self->onConnected(account);
        };
    };
    QObject::connect(connect_, &QPushButton::clicked, this, [this, handler] { model_->connect(handler()); });
    QObject::connect(signIn_, &QPushButton::clicked, this, [this, handler] { model_->signInWithNextcloud(handler()); });
    auto* binding = new ViewModelBinding(this, [this] { refresh(); });
    binding->watch(model_->registrar).start();
}

// The wait dialog is a child of the window, not of this form, so it can outlive the form. Clearing
// its callbacks keeps a later close or click from reaching the model on behalf of a form that is
// gone.
WebDAVConnectForm::~WebDAVConnectForm() {
    if (dialog_) {
        dialog_->onCancel = nullptr;
        dialog_->onOpenAgain = nullptr;
    }
}

void WebDAVConnectForm::cancel() {
    // The sign-in is stopped before the owner hears of the cancel, since onCancel may close the
    // sheet around this form.
    model_->cancelSignIn();
    if (onCancel) onCancel();
}

// Does two jobs: it copies the model's state into the widgets, then opens or finishes the wait
// dialog to match the model's login page. Because it may run many times during one sign-in, the
// dialog part acts just when page and dialog disagree.
void WebDAVConnectForm::refresh() {
    bindText(server_, model_->serverURL());
    bindText(username_, model_->username());
    if (allow_->isChecked() != model_->allowsUnencryptedHTTP()) allow_->setChecked(model_->allowsUnencryptedHTTP());
    advancedFooter_->setText(trText(model_->advancedFooter()));
    const bool connecting = model_->isConnecting();
    sections_->setEnabled(!connecting);
    connect_->setVisible(!connecting);
    progress_->setVisible(connecting);
    // The label follows the shared connecting state, so it also changes during a manual
    // connection.
    signIn_->setText(connecting ? tr("Signing In\u2026") : tr("Sign in with Nextcloud"));
    // While sections_ is disabled this button stays disabled too, whatever is set here; the value
    // takes effect once the parent is enabled again.
    signIn_->setEnabled(model_->canSignInWithNextcloud());
    error_->setMessage(model_->errorMessage());

    const auto& page = model_->loginPage();
    // Page and dialog give four cases. A page without a dialog opens one, and a dialog without a
    // page finishes it. When both or neither exist nothing happens, so a repeated refresh() does
    // not open a second window.
    if (page && !dialog_) {
        auto server = QUrl(qs(*page)).host();
        // Names the host of the login page, or the server text from the model if the page address
        // has no host. The parent is the top-level window, so the dialog sits over the whole
        // sheet.
        dialog_ = new NextcloudSignInDialog(server.isEmpty() ? qs(model_->serverURL()) : server, qs(*page), window());
        // The dialog deletes itself once closed, whether by finish() or by the user, so no code
        // here deletes it.
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        dialog_->setWindowModality(Qt::WindowModal);
        // The dialog's callbacks hold the model weakly and do not capture the form, so an open
        // dialog neither keeps the model alive nor depends on the form's lifetime.
        std::weak_ptr<WebDAVConnectViewModel> weak = model_;
        QPointer<NextcloudSignInDialog> dialog = dialog_;
        dialog_->onCancel = [weak] {
            if (auto model = weak.lock()) model->cancelSignIn();
        };
        dialog_->onOpenAgain = [weak, dialog] {
            auto model = weak.lock();
            if (!model || !dialog) return;
            // A false result means the page could not be opened; the note then says so, and the
            // address in the dialog can still be copied by hand.
            if (!model->reopenLoginPage()) {
                dialog->note()->setText(tr("Could not open the sign-in page."));
                dialog->note()->show();
            }
        };
        // open() returns at once, unlike exec(), so this refresh() completes and a later one can
        // finish the dialog.
        dialog_->open();
    } else if (!page && dialog_) {
        // finish() rather than reject(): the model has already dropped the page, so closing must
        // not send it a cancelSignIn.
        dialog_->finish();
        // Forgotten right away, so that the next login page gets a new dialog even if the old one
        // has not been deleted yet.
        dialog_ = nullptr;
        // The user was probably in the browser, so the sheet is brought back to the front to show
        // the outcome.
        if (auto* sheet = window()) {
            sheet->raise();
            sheet->activateWindow();
        }
    }
}

// MARK: the sheet

ManualConnectSheet::ManualConnectSheet(const std::shared_ptr<CloudProvider>& provider,
                                       const ManualConnectEnvironment& environment, QWidget* parent)
    : QDialog(parent) {
    setObjectName("cloud.manual-connect");
    setMinimumSize(480, 380);
    setMaximumHeight(720);
    auto* column = new QVBoxLayout(this);
    // At most one form is built, with WebDAV tested first. If the result holds neither, the sheet
    // stays empty and has no callbacks to wire.
    auto form = makeManualConnectForm(provider, environment);
    // Calls the base done() instead of reject(). On a visible sheet reject() leads to the form's
    // cancel(), which comes back here through onCancel, so using it would loop without end.
    auto end = [this](int result) {
        QDialog::done(result);
    };
    if (form.webDAV) {
        setWindowTitle(tr("Connect WebDAV"));
        webDAV_ = new WebDAVConnectForm(form.webDAV, this);
        webDAV_->onConnected = [this, end](const CloudAccount& account) {
            // The owner is told first and the sheet closes afterwards, so onConnected runs while
            // the sheet is still open. The cancel path keeps the same order.
            if (onConnected) onConnected(account);
            end(QDialog::Accepted);
        };
        webDAV_->onCancel = [this, end] {
            if (onCancel) onCancel();
            end(QDialog::Rejected);
        };
        column->addWidget(webDAV_);
    } else if (form.ftp) {
        setWindowTitle(tr("Connect FTP"));
        ftp_ = new FTPConnectForm(form.ftp, this);
        ftp_->onConnected = [this, end](const CloudAccount& account) {
            if (onConnected) onConnected(account);
            end(QDialog::Accepted);
        };
        ftp_->onCancel = [this, end] {
            if (onCancel) onCancel();
            end(QDialog::Rejected);
        };
        column->addWidget(ftp_);
    }
}

// For a visible sheet the path is reject(), the form's cancel(), its onCancel, the sheet's
// onCancel, then done(Rejected). This way Escape also stops a running WebDAV sign-in and tells the
// owner, just as the form's own button does.
void ManualConnectSheet::reject() {
    // Escape and the window's close button are the form's Cancel.
    if (!isVisible()) return QDialog::reject();
    if (webDAV_) return webDAV_->cancel();
    if (ftp_) return ftp_->cancel();
    // Reached when no form was built, so the sheet can still be closed.
    QDialog::reject();
}

}  // namespace tessaly
