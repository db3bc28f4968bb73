/*
 * Draws the page for unlocking a database from the state of a shared model, and passes clicks,
 * keystrokes and window events back to that model, which decides what follows. Bindings on named
 * model keys close the loop: a change to the session or key file replaces the whole body, while
 * typing, the seal, focus, alerts and the file panel have narrower handlers. Widgets that a
 * rebuild replaces are held through QPointer, so handlers test them before use. Alerts and panels
 * belong to the window rather than the page and hold the model weakly. Also here are the spinner,
 * the overlay helper and the page shown during opening.
 */
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/AccessibleWindow.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

namespace {

// One flag for all instances, read by showFilePanel before it makes a dialog. While it is false
// the model's request stays open until someone answers through finishFilePicker.
bool showsFilePanels = true;

// The scale multiplies the point size the label inherits, so text follows the user's font setting:
// 1.6 on a 10-point font gives 16 points. This relies on a font sized in points, as pointSizeF is
// -1 for one sized in pixels.
QLabel* textLabel(const QString& text, QWidget* parent, double scale = 1.0, QFont::Weight weight = QFont::Normal,
                  bool secondary = false) {
    auto* label = new QLabel(parent);
    // File names, database names and error texts pass through here. Plain text shows a name such
    // as <b>x</b> as typed, where Qt's automatic detection would read it as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* symbol(const char* name, QStyle::StandardPixmap fallback, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(themeIcon(name, fallback).pixmap(size, size));
    return label;
}

QPushButton* button(const QString& title, const char* identifier, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(identifier);
    return b;
}

}  // namespace

void UnlockView::setShowsFilePanels(bool shows) { showsFilePanels = shows; }

// The scroll area and the centred column are made once; what stands in the column is made by
// rebuild. The password key is kept out of the rebuild binding because a rebuild replaces the
// field: a keystroke there would swap the edit being typed into. The later bindings skip their
// first value, since rebuild itself ends with the password and seal refreshes, and focus requests,
// alerts and panels answer a change.
UnlockView::UnlockView(std::shared_ptr<UnlockScreenModel> model, QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    setObjectName("unlock");
    setWidgetResizable(true);
    // The page scrolls for the fields it holds; it is no Tab stop of its own.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    page_ = new QWidget(this);
    page_->setBackgroundRole(QPalette::Window);
    page_->setAutoFillBackground(true);
    // The stretches 1:4:1 centre the column while its own limits hold. Margins aside, a 600-pixel
    // page gives it 400; a 1200-pixel page would give 800, but it stops at 460 and the sides share
    // the rest.
    auto* outer = new QHBoxLayout(page_);
    outer->addStretch(1);
    auto* stack = new QWidget(page_);
    stack->setMaximumWidth(460);
    stack->setMinimumWidth(360);
    column_ = new QVBoxLayout(stack);
    column_->setContentsMargins(22, 24, 22, 20);
    column_->setSpacing(22);
    outer->addWidget(stack, 4);
    outer->addStretch(1);
    setWidget(page_);

    (new ViewModelBinding(this, [this] { rebuild(); }))
        ->watch(model_->registrar, {"session", "keyFile", "isPasswordVisible", "copiedErrorDetails"})
        .watch(model_->inlineTouchID()->registrar)
        .start();
    (new ViewModelBinding(this, [this] { refreshPasswordDependents(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"password"})
        .start();
    (new ViewModelBinding(this, [this] { refreshSeal(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"isSealed"})
        .start();
    (new ViewModelBinding(this, [this] {
        // The key serves as a signal and its value is not read. There is no field while the page
        // shows just a card or the unavailable text, hence the test.
        if (field_) field_->setFocus(Qt::OtherFocusReason);
    }, ViewModelBinding::FirstValue::skip))->watch(model_->registrar, {"passwordFocusRequest"}).start();
    (new ViewModelBinding(this, [this] { showSelectionAlert(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"selectionAlert"})
        .start();
    (new ViewModelBinding(this, [this] { showRemoveConfirmation(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"showRemoveMissingConfirmation"})
        .start();
    (new ViewModelBinding(this, [this] { showFilePanel(); }, ViewModelBinding::FirstValue::skip))
        ->watch(model_->registrar, {"filePicker"})
        .start();
}

UnlockView::~UnlockView() {
    // The typed password leaves the widgets with the screen; the model's copy is wiped with it.
    if (field_) clearPasswordEdit(field_);
    // The call does not consult appeared_: a page hidden before it is deleted reports disappear a
    // second time here, and one that was not shown reports it without an appear. The model has to
    // accept both.
    model_->disappear();
}

void UnlockView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    appearIfShown();
}

// Qt also sends hide events when the window system unmaps the window, as minimising can do, so the
// model may be told to disappear while the page still exists. Clearing appeared_ lets the next
// show event call appear again.
void UnlockView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    if (appeared_) model_->disappear();
    appeared_ = false;
}

// Keeps appear and the disappear of hideEvent in pairs: a second show event without a hide in
// between returns here. The flag is set before the call, so a show event arriving during appear
// does not start it twice.
void UnlockView::appearIfShown() {
    if (appeared_) return;
    appeared_ = true;
    model_->appear();
}

// Qt passes window activation on to child widgets, so the page hears it without being a window
// itself. It follows this window, not the whole program: activating another window of the same
// program also reports false. The base class must still get the event, because it dispatches
// showEvent and hideEvent from there.
bool UnlockView::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) model_->applicationActiveChanged(true);
    else if (event->type() == QEvent::WindowDeactivate) model_->applicationActiveChanged(false);
    return QScrollArea::event(event);
}

// Replaces the body with one made for the model's present content. No state is carried over from
// the old widgets except the focus; password, visibility and key file are read from the model
// again.
void UnlockView::rebuild() {
    // Read before the old body is hidden, because hiding a widget takes the focus away from it.
    bool hadFocus = field_ && field_->hasFocus();
    if (body_) {
        // Emptying the old edit loses nothing: makeForm fills the new one from the model's
        // password.
        if (field_) clearPasswordEdit(field_);
        column_->removeWidget(body_);
        // A click inside the old body may be what led here, and deleting it at once would destroy
        // the button within its own signal. It therefore lives until control returns to the event
        // loop, and has to be hidden meanwhile, as it is still a child of the column's widget and
        // would show through outside the layout.
        body_->deleteLater();
        body_->hide();
    }
    body_ = new QWidget(column_->parentWidget());
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(22);
    body->addWidget(makeHeader());
    // Both card cases dereference card() without a test, so the model must hold a card whenever
    // content() answers card or cardAndForm.
    switch (model_->content()) {
        case UnlockScreenModel::Content::form: body->addWidget(makeForm()); break;
        case UnlockScreenModel::Content::card: body->addWidget(makeCard(*model_->card())); break;
        case UnlockScreenModel::Content::cardAndForm:
            body->addWidget(makeCard(*model_->card()));
            body->addWidget(makeForm());
            break;
        case UnlockScreenModel::Content::unavailable: body->addWidget(makeUnavailable()); break;
    }
    body->addStretch(1);
    column_->addWidget(body_);
    // These two calls finish the new widgets: makeForm leaves the unlock button's enabled state
    // unset, and makeHeader leaves the badge without a picture.
    refreshPasswordDependents();
    refreshSeal();
    if (hadFocus && field_) field_->setFocus(Qt::OtherFocusReason);
}

// The badge is two labels of the same size, one painting the rounded background and one on top
// holding the picture. Keeping the upper one in badgeSymbol_ lets refreshSeal swap the lock
// without rebuilding the page.
QWidget* UnlockView::makeHeader() {
    auto header = model_->header();
    auto* view = new QWidget(body_);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    auto* badge = new QLabel(view);
    badge->setObjectName("unlock.badge");
    badge->setFixedSize(64, 64);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet("QLabel { background: palette(highlight); border-radius: 18px; }");
    auto* effect = new QLabel(badge);
    effect->setFixedSize(64, 64);
    effect->setAlignment(Qt::AlignCenter);
    effect->setAttribute(Qt::WA_TransparentForMouseEvents);
    badgeSymbol_ = effect;
    row->addWidget(badge, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(textLabel(tr("Open Database"), view, 0.95, QFont::Medium, true));
    auto* name = textLabel(qs(header.displayName), view, 1.6, QFont::Bold);
    name->setObjectName("unlock.database-name");
    titles->addWidget(name);
    if (header.filenameLine) {
        auto* file = textLabel(qs(*header.filenameLine), view, 0.95, QFont::Normal, true);
        file->setObjectName("unlock.file-name");
        titles->addWidget(file);
    }
    row->addLayout(titles, 1);
    column->addLayout(row);
    // Tested as a pair so that a header with neither line adds no empty layout, which would still
    // cost the column's spacing.
    if (header.keyFileName || header.biometricBadge) {
        auto* badges = new QVBoxLayout;
        badges->setSpacing(8);
        if (header.keyFileName) {
            auto* line = new QHBoxLayout;
            line->addWidget(symbol("dialog-password", QStyle::SP_FileIcon, 14, view));
            // Cutting in the middle keeps the start of a long name and its extension readable.
            auto* label = new ElidedLabel(qs(*header.keyFileName), Qt::ElideMiddle, view);
            QFont font = label->font();
            font.setPointSizeF(font.pointSizeF() * 0.85);
            label->setFont(font);
            label->setForegroundRole(QPalette::PlaceholderText);
            line->addWidget(label, 1);
            badges->addLayout(line);
        }
        if (header.biometricBadge) {
            auto* line = new QHBoxLayout;
            line->addWidget(symbol("object-locked", QStyle::SP_MessageBoxInformation, 14, view));
            line->addWidget(textLabel(tr("Biometric unlock"), view, 0.85, QFont::Normal, true), 1);
            badges->addLayout(line);
        }
        column->addLayout(badges);
    }
    return view;
}

// Shows a closed or open lock. The Selected icon mode suits the highlight colour the badge paints
// behind it.
void UnlockView::refreshSeal() {
    if (!badgeSymbol_) return;
    bool sealed = model_->isSealed();
    badgeSymbol_->setPixmap(themeIcon(sealed ? "object-locked" : "object-unlocked",
                                      sealed ? QStyle::SP_DialogNoButton : QStyle::SP_DialogYesButton)
                                .pixmap(QSize(30, 30), QIcon::Selected));
}

// Text and optional buttons come from the card, while the handlers capture just the view and call
// the model. The card therefore has to live no longer than this call.
QWidget* UnlockView::makeCard(const UnlockScreenModel::Card& card) {
    auto* frame = new QFrame(body_);
    frame->setObjectName("unlock.error.card");
    frame->setProperty("unlockCard", true);
    // QLabel derives from QFrame, so a plain QFrame rule would draw the red border and round
    // corners around the labels inside as well. The property limits the rule to this frame, and it
    // is set before the style sheet because Qt does not restyle a widget when a property changes
    // later.
    frame->setStyleSheet("QFrame[unlockCard=\"true\"] { background: palette(alternate-base); border: 1px solid "
                         "rgba(220, 38, 38, 60); border-radius: 20px; }");
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(16);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(12);
    heading->addWidget(card.isAuthentication ? symbol("dialog-password", QStyle::SP_MessageBoxWarning, 24, frame)
                                             : symbol("dialog-warning", QStyle::SP_MessageBoxCritical, 24, frame),
                       0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    auto* title = textLabel(trText(card.title), frame, 1.1, QFont::DemiBold);
    title->setObjectName("unlock.error.title");
    texts->addWidget(title);
    auto* summary = textLabel(trText(card.summary), frame, 0.95, QFont::Normal, true);
    summary->setObjectName("unlock.error.label");
    texts->addWidget(summary);
    heading->addLayout(texts, 1);
    column->addLayout(heading);

    auto* details = new QVBoxLayout;
    details->setSpacing(8);
    details->addWidget(textLabel(tr("Error Code"), frame, 0.85, QFont::DemiBold, true));
    auto* code = textLabel(qs(card.errorCode), frame, 0.85);
    code->setObjectName("unlock.error.code");
    // The system's fixed-width font replaces the font textLabel prepared, its size included. The
    // text can be selected with the mouse, so a code can be copied alone without the copy button.
    code->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->addWidget(code);
    if (!card.technicalDetails.empty())
        details->addWidget(textLabel(qs(card.technicalDetails), frame, 0.85, QFont::Normal, true));
    column->addLayout(details);

    auto* actions = new QVBoxLayout;
    actions->setSpacing(10);
    auto* retry = button(tr("Try Again"), "unlock.retry.button", frame);
    retry->setIcon(themeIcon("view-refresh", QStyle::SP_BrowserReload));
    retry->setDefault(true);
    QObject::connect(retry, &QPushButton::clicked, this, [this] { model_->retryUnlock(); });
    actions->addWidget(retry);
    if (card.showsRelink) {
        // No dialog is opened here. The request goes to the model, and the binding on filePicker
        // brings it back to showFilePanel; the key-file button in makeForm takes the same path
        // with another target.
        auto* relink = button(tr("Locate Database File"), "unlock.relink", frame);
        relink->setIcon(themeIcon("edit-find", QStyle::SP_FileDialogContentsView));
        QObject::connect(relink, &QPushButton::clicked, this,
                         [this] { model_->presentFilePicker(FilePickerTarget::databaseFile); });
        actions->addWidget(relink);
    }
    if (card.backToListTitle) {
        auto* back = button(trText(*card.backToListTitle), "unlock.choose-different", frame);
        QObject::connect(back, &QPushButton::clicked, this, [this] { model_->escape(); });
        actions->addWidget(back);
    }
    if (card.showsRemove) {
        // Likewise a request to the model: the question is asked by showRemoveConfirmation, and
        // finishRemoveMissing gets the answer.
        auto* remove = button(tr("Remove from List"), "unlock.remove-missing", frame);
        QObject::connect(remove, &QPushButton::clicked, this, [this] { model_->requestRemoveMissing(); });
        actions->addWidget(remove);
    }
    auto* pair = new QHBoxLayout;
    pair->setSpacing(10);
    auto* copy = button(tr("Copy Error Details"), "unlock.copy-error", frame);
    QObject::connect(copy, &QPushButton::clicked, this, [this] { model_->copyErrorDetails(); });
    pair->addWidget(copy);
    if (card.showsFeedback) {
        auto* feedback = button(tr("Send Feedback"), "unlock.send-feedback", frame);
        QObject::connect(feedback, &QPushButton::clicked, this, [this] { model_->sendFeedback(); });
        pair->addWidget(feedback);
    }
    actions->addLayout(pair);
    column->addLayout(actions);

    auto* privacy = new QHBoxLayout;
    privacy->addWidget(symbol("security-medium", QStyle::SP_MessageBoxInformation, 14, frame), 0, Qt::AlignTop);
    privacy->addWidget(textLabel(trText(UnlockScreenModel::privacyNote), frame, 0.85, QFont::Normal, true), 1);
    column->addLayout(privacy);
    // copiedErrorDetails is one of the keys that rebuild the page, so this line appears through a
    // new card rather than by a change to the one the user clicked.
    if (model_->copiedErrorDetails()) {
        auto* copied = textLabel(tr("Error details copied."), frame, 0.85, QFont::Medium);
        copied->setObjectName("unlock.copy-error.done");
        QPalette palette = copied->palette();
        palette.setColor(QPalette::WindowText, QColor(0x2e, 0x9d, 0x3f));
        copied->setPalette(palette);
        column->addWidget(copied);
    }
    frame->setAccessibleName(trText(card.title));
    return frame;
}

// Makes the password row, the key-file row, the unlock button and, where they apply, the biometric
// part and the way back. It also points field_ and unlockButton_ at the new widgets, which the
// later refreshes rely on.
QWidget* UnlockView::makeForm() {
    auto* form = new QWidget(body_);
    form->setObjectName("unlock.form");
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* passwordSection = new QVBoxLayout;
    passwordSection->setSpacing(10);
    passwordSection->addWidget(textLabel(tr("Master Password"), form, 0.95, QFont::Medium, true));
    auto* passwordRow = new QHBoxLayout;
    passwordRow->setSpacing(12);
    bool visible = model_->isPasswordVisible();
    // A new field for each visibility: it takes the focus again as it appears.
    auto* field = new UnlockPasswordField(!visible, tr("Enter password"), "unlock.password.field", true, form);
    field->setAccessibleName(tr("Master Password"));
    // The length is passed along because the view carries its own size and need not end in a zero
    // byte.
    const auto& typed = model_->password();
    field->setBoundText(QString::fromUtf8(typed.view().data(), static_cast<qsizetype>(typed.size())));
    // Typing makes a round trip: the edit hands its text to setPassword, the password key changes,
    // and refreshPasswordDependents writes the model's text back to the field and sets the unlock
    // button. Text changed elsewhere in the model reaches the field by the second half of that
    // path.
    field->onTextEdited = [this](const SecureString& text) { model_->setPassword(text); };
    field->onSubmit = [this] { model_->submitPassword(); };
    field->onEscape = [this] { model_->escape(); };
    field_ = field;
    passwordRow->addWidget(field, 1);
    auto* eye = new QToolButton(form);
    eye->setObjectName("unlock.password-visibility-button");
    eye->setAutoRaise(true);
    eye->setFixedSize(30, 30);
    eye->setIcon(visible ? themeIcon("view-hidden", QStyle::SP_DialogNoButton)
                         : themeIcon("view-visible", QStyle::SP_DialogYesButton));
    QString eyeText = visible ? tr("Hide master password") : tr("Show master password");
    eye->setToolTip(eyeText);
    eye->setAccessibleName(eyeText);
    QObject::connect(eye, &QToolButton::clicked, this, [this] { model_->togglePasswordVisibility(); });
    passwordRow->addWidget(eye);
    passwordSection->addLayout(passwordRow);
    column->addLayout(passwordSection);

    auto* keySection = new QVBoxLayout;
    keySection->setSpacing(10);
    keySection->addWidget(textLabel(tr("Key File"), form, 0.85, QFont::Medium, true));
    auto* container = new QFrame(form);
    container->setObjectName("unlock.keyfile");
    publishAsGroup(container, tr("Key File"));
    container->setFrameShape(QFrame::StyledPanel);
    container->setAutoFillBackground(true);
    container->setBackgroundRole(QPalette::Base);
    auto* keyRow = new QHBoxLayout(container);
    keyRow->setContentsMargins(8, 6, 8, 6);
    keyRow->setSpacing(12);
    keyRow->addWidget(symbol("dialog-password", QStyle::SP_FileIcon, 16, container));
    auto* name = new ElidedLabel(QString(), Qt::ElideMiddle, container);
    name->setObjectName("unlock.keyfile.name");
    if (const auto& keyName = model_->keyFileName()) {
        name->setFullText(qs(*keyName));
    } else {
        name->setFullText(tr("None selected"));
        name->setToolTip(QString());
        name->setForegroundRole(QPalette::PlaceholderText);
    }
    keyRow->addWidget(name, 1);
    // The clear button depends on the file's data and the label on its name. If the model has a
    // name but no data, the name is shown without a button to clear it.
    if (model_->keyFileData()) {
        auto* clear = new QToolButton(container);
        clear->setObjectName("unlock.keyfile.clear");
        clear->setAutoRaise(true);
        clear->setIcon(themeIcon("edit-clear", QStyle::SP_LineEditClearButton));
        clear->setToolTip(tr("Clear key file"));
        clear->setAccessibleName(tr("Clear key file"));
        QObject::connect(clear, &QToolButton::clicked, this, [this] { model_->clearKeyFile(); });
        keyRow->addWidget(clear);
    }
    auto* select = button(tr("Select"), "unlock.keyfile.select", container);
    // Spoken on its own (in a list of buttons, say) "Select" would not tell what it picks.
    select->setAccessibleName(tr("Select Key File"));
    QObject::connect(select, &QPushButton::clicked, this, [this] { model_->presentFilePicker(FilePickerTarget::keyFile); });
    keyRow->addWidget(select);
    keySection->addWidget(container);
    column->addLayout(keySection);

    auto* unlock = button(tr("Unlock Database"), "unlock.button", form);
    unlock->setIcon(themeIcon("object-unlocked", QStyle::SP_DialogOkButton));
    unlock->setMinimumHeight(34);
    QObject::connect(unlock, &QPushButton::clicked, this, [this] { model_->unlockWithEnteredKey(); });
    unlockButton_ = unlock;
    column->addWidget(unlock);

    // With a stored biometric key there are three outcomes: an inline reader that has stopped
    // shows its message and a retry button, an inline reader in another phase shows the hint, and
    // without an inline reader a plain button appears if the model has a title for it. The
    // reader's own registrar is watched by the rebuild binding, so a change of phase gets here.
    if (model_->hasStoredBiometricKey()) {
        const auto& touch = *model_->inlineTouchID();
        if (touch.usesInlineView()) {
            auto* section = new QVBoxLayout;
            section->setSpacing(8);
            auto* icon = symbol("fingerprint", QStyle::SP_DialogYesButton, 40, form);
            icon->setObjectName("unlock.inline-touch-id");
            icon->setAlignment(Qt::AlignCenter);
            section->addWidget(icon, 0, Qt::AlignHCenter);
            if (touch.phase().kind == InlineTouchIDSession::Phase::Kind::stopped) {
                auto* message = textLabel(trText(touch.phase().message), form, 0.9, QFont::Normal, true);
                message->setAlignment(Qt::AlignCenter);
                section->addWidget(message);
                auto* retry = button(tr("Try Touch ID Again"), "unlock.inline-touch-id.retry", form);
                QObject::connect(retry, &QPushButton::clicked, this,
                                 [this] { model_->inlineTouchID()->start(model_->sharedSession()); });
                section->addWidget(retry, 0, Qt::AlignHCenter);
            } else {
                auto* hint = textLabel(tr("Place your finger on Touch ID to unlock"), form, 0.9, QFont::Normal, true);
                hint->setAlignment(Qt::AlignCenter);
                section->addWidget(hint);
            }
            column->addLayout(section);
        } else if (auto title = model_->biometricButtonTitle()) {
            auto* biometric = button(trText(*title), "unlock.biometric", form);
            biometric->setEnabled(!model_->isUnlocking());
            QObject::connect(biometric, &QPushButton::clicked, this, [this] { model_->startBiometricUnlock(); });
            column->addWidget(biometric);
        }
    }
    // Once under a card that already offers the way back.
    auto card = model_->card();
    // The card's button has the same object name as this one. With a card and form together and a
    // card that has a back title, just the card's is made, so a search for that name finds a
    // single button.
    if (model_->showsChooseDifferentFileAction() && !(card && card->backToListTitle)) {
        auto* back = button(tr("Choose Different File"), "unlock.choose-different", form);
        back->setFlat(true);
        QObject::connect(back, &QPushButton::clicked, this, [this] { model_->escape(); });
        column->addWidget(back, 0, Qt::AlignHCenter);
    }
    return form;
}

QWidget* UnlockView::makeUnavailable() {
    auto* view = new QWidget(body_);
    view->setObjectName("unlock.unavailable");
    auto* column = new QVBoxLayout(view);
    column->setSpacing(16);
    auto* text = textLabel(trText(UnlockScreenModel::unavailableText), view, 1.0, QFont::Normal, true);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    if (model_->showsChooseDifferentFileAction()) {
        auto* back = new QPushButton(tr("Back to Database List"), view);
        back->setDefault(true);
        QObject::connect(back, &QPushButton::clicked, this, [this] { model_->escape(); });
        column->addWidget(back, 0, Qt::AlignHCenter);
    }
    return view;
}

// Runs after each rebuild and whenever the password changes. Either widget may be absent, as a
// page without a form has no field and no unlock button.
void UnlockView::refreshPasswordDependents() {
    if (unlockButton_) unlockButton_->setEnabled(model_->canUnlock());
    if (field_) {
        const auto& typed = model_->password();
        field_->setBoundText(QString::fromUtf8(typed.view().data(), static_cast<qsizetype>(typed.size())));
    }
}

// Mirrors the model's alert: when it is cleared the open box closes, and when a new one comes the
// old box closes first, so two do not stack up.
void UnlockView::showSelectionAlert() {
    const auto& alert = model_->selectionAlert();
    if (!alert) {
        if (selectionAlert_) selectionAlert_->close();
        return;
    }
    if (selectionAlert_) selectionAlert_->close();
    // The box is opened on the window and can outlast this page. Its handler holds the model
    // weakly, so it neither touches the page nor keeps the model alive.
    std::weak_ptr<UnlockScreenModel> weak = model_;
    selectionAlert_ = openAlert(window(), "unlock.selection-alert", trText(alert->title), trText(alert->message),
                                {{tr("OK"), QMessageBox::AcceptRole, [weak] {
                                      if (auto model = weak.lock()) model->dismissSelectionAlert();
                                  }}});
}

// The test of removeConfirmation_ keeps a repeated change of the flag from opening a second box.
// Unlike the selection alert, a box already open is not closed when the flag falls; its own two
// buttons end it, and both report to the model.
void UnlockView::showRemoveConfirmation() {
    if (!model_->showRemoveMissingConfirmation() || removeConfirmation_) return;
    std::weak_ptr<UnlockScreenModel> weak = model_;
    removeConfirmation_ = openAlert(
        window(), "unlock.remove-confirmation", tr("Remove Database?"), qs(model_->removeConfirmationMessage()),
        {{tr("Remove"), QMessageBox::DestructiveRole,
          [weak] {
              if (auto model = weak.lock()) model->finishRemoveMissing(true);
          }},
         {tr("Cancel"), QMessageBox::RejectRole, [weak] {
              if (auto model = weak.lock()) model->finishRemoveMissing(false);
          }}});
}

// The key changes both when a file is asked for and when the request ends. In the second case
// there is no target and nothing opens.
void UnlockView::showFilePanel() {
    auto target = model_->filePickerTarget();
    if (!target || !showsFilePanels) return;
    auto* panel = new QFileDialog(window());
    panel->setObjectName("unlock.file-panel");
    startInFolder(panel, *target == FilePickerTarget::keyFile ? FileDialogKind::keyFile : FileDialogKind::openDatabase);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The name filter applies to databases alone; a key file may have any extension, so that panel
    // is left unfiltered.
    if (*target == FilePickerTarget::databaseFile)
        panel->setNameFilters({tr("KeePass Databases (*.kdbx)"), tr("All Files (*)")});
    panel->setWindowTitle(*target == FilePickerTarget::keyFile ? tr("Select Key File") : tr("Locate Database File"));
    std::weak_ptr<UnlockScreenModel> weak = model_;
    // The panel itself is the connection's context and this is not captured, so an answer that
    // comes after the page is gone still finds the model, or returns if that is gone too.
    QObject::connect(panel, &QFileDialog::finished, panel, [weak, panel](int result) {
        auto model = weak.lock();
        if (!model) return;
        // A cancelled panel reports as well, with url left as PickedFile makes it. Without that
        // call the model would go on waiting for an answer.
        PickedFile picked;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty())
            picked.url = std::filesystem::path(panel->selectedFiles().first().toStdString());
        model->filePickerFinished(std::move(picked));
    });
    // open() returns at once and makes the panel modal to its window; the result arrives through
    // finished, with no nested event loop here.
    panel->open();
}

// May be called again with the same state: an indicator already in busy is kept and the overlay is
// just centred anew, which suits a resized host. Without a scheduler the overlay shows without a
// spinner. The overlay's layout must be a QVBoxLayout, as the cast below does not check it.
void updateBusyOverlay(QWidget& host, QWidget& overlay, QPointer<QWidget>& busy, Scheduler* scheduler, bool working,
                       const char* objectName, const QString& accessibleName) {
    overlay.setVisible(working);
    if (working && !busy && scheduler) {
        auto* indicator = new BusyIndicator(*scheduler, &overlay);
        indicator->setObjectName(objectName);
        indicator->setAccessibleName(accessibleName);
        static_cast<QVBoxLayout*>(overlay.layout())->insertWidget(0, indicator, 0, Qt::AlignHCenter);
        busy = indicator;
    } else if (!working && busy) {
        // Deleting the indicator sets the caller's QPointer to null, so the next start of work
        // makes a new one.
        delete busy;
    }
    if (working) {
        // The position counts from the host's corner, so the overlay has to be its child. A 200 by
        // 100 overlay in a 500 by 400 host goes to (150, 150).
        overlay.move((host.width() - overlay.width()) / 2, (host.height() - overlay.height()) / 2);
        overlay.raise();
    }
}

// The object name and accessible name set here suit the opening page; updateBusyOverlay replaces
// both for other uses.
BusyIndicator::BusyIndicator(Scheduler& scheduler, QWidget* parent) : QWidget(parent) {
    setObjectName("database.opening.busy");
    setAccessibleName(tr("Opening"));
    setFixedSize(32, 32);
    QPointer<BusyIndicator> self(this);
    // Twelve ticks a second at 30 degrees each make one full turn a second. The step stays between
    // 0 and 11, and the guarded pointer turns a tick that comes after the widget is gone into
    // nothing.
    timer_ = scheduler.scheduleRepeating(stepSeconds, [self] {
        if (!self) return;
        self->step_ = (self->step_ + 1) % 12;
        self->update();
    });
}

// The arc keeps its length of three quarters of a circle and just its start moves. At step 3 it
// starts at -3 * 30 * 16 = -1440, a quarter turn clockwise from three o'clock, because negative
// angles run clockwise.
void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), 3.5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // The inset of 4 leaves room for half the 3.5 pen width, so the stroke and its round ends are
    // not clipped at the widget's edge.
    QRectF ring = QRectF(rect()).adjusted(4, 4, -4, -4);
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock.
    painter.drawArc(ring, -step_ * 30 * 16, 270 * 16);
}

// Everything shown is fixed at construction and there are no setters, so a new status or progress
// value needs a new view.
DatabaseOpeningView::DatabaseOpeningView(const std::string& databaseName, const std::string& statusMessage,
                                         std::optional<double> progress, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent) {
    setObjectName("database.opening");
    setBackgroundRole(QPalette::Window);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(18);
    column->addStretch(1);
    auto* circle = new QLabel(this);
    circle->setFixedSize(88, 88);
    circle->setAlignment(Qt::AlignCenter);
    circle->setStyleSheet("QLabel { background: palette(alternate-base); border-radius: 44px; }");
    circle->setPixmap(themeIcon("object-unlocked", QStyle::SP_DialogOkButton).pixmap(34, 34));
    column->addWidget(circle, 0, Qt::AlignHCenter);
    auto* title = textLabel(tr("Opening %1").arg(qs(databaseName)), this, 1.3, QFont::DemiBold);
    title->setObjectName("database.opening.title");
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto* status = textLabel(trText(statusMessage), this, 0.95, QFont::Normal, true);
    status->setObjectName("database.opening.status");
    status->setAlignment(Qt::AlignCenter);
    column->addWidget(status);
    // What counts is whether a value is there: a progress of 0.0 gives an empty bar, and no value
    // gives the spinner.
    if (progress) {
        auto* bar = new QProgressBar(this);
        bar->setObjectName("database.opening.progress");
        bar->setTextVisible(false);
        bar->setRange(0, 1000);
        // The bar counts in thousandths, so 0.4567 becomes 456. Clamping comes first, because
        // QProgressBar ignores a value outside its range: 1.2 fills the bar instead of leaving it
        // unset.
        bar->setValue(static_cast<int>(std::clamp(*progress, 0.0, 1.0) * 1000));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(40, 0, 40, 0);
        row->addWidget(bar);
        column->addLayout(row);
    } else {
        column->addWidget(new BusyIndicator(scheduler, this), 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
}

}  // namespace tessaly
