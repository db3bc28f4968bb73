/*
 * Builds the entry editing form with Qt widgets and keeps it in step with a model that holds the
 * state. User input goes from widget signals into the model or its form, and a binding calls
 * refresh(), which writes the state back into the widgets. Dialogs follow the same circle: a click
 * sets a flag in the model, the next refresh opens the matching dialog, and closing a sheet clears
 * the flag again. Saving, cancelling and closing are decided by the model, whose completion closes
 * the surrounding sheet. The widgets must all exist before the binding starts, because refresh()
 * uses them without null checks.
 */
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"

#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QShowEvent>
#include <QHideEvent>
#include <QScrollArea>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/TabOrder.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/ui/common/RowSlug.hpp"
#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

namespace {

// Plain text format keeps Qt from rendering a text that looks like markup, which matters because
// the inherited auto-type sequence is shown through here too.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

// Starts hidden so that it takes no room in the column; the caller shows it together with a
// message.
QLabel* errorLabel(const QString& identifier, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(identifier);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet("QLabel { color: #c62828; }");
    label->hide();
    return label;
}

// Text from the model, set only when it differs so that the cursor stays where it is.
void setBoundText(QLineEdit* edit, const QString& text) {
    if (edit->text() != text) edit->setText(text);
}

// Setting the text of a QPlainTextEdit also drops its undo history and emits textChanged, so the
// comparison both keeps undo working while typing and ends the round trip from the notes to the
// model and back.
void setBoundText(QPlainTextEdit* edit, const QString& text) {
    if (edit->toPlainText() != text) edit->setPlainText(text);
}

std::string utf8(const QString& text) { return text.toStdString(); }

// Sets no colours or border itself: the look comes from the style sheet on an ancestor, which the
// tag area sets once for all its chips.
QPushButton* capsule(const QString& text, const QString& identifier, const QString& accessibleName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(identifier);
    button->setAccessibleName(accessibleName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Uses done() so that the dialog finishes with a result and its finish handler runs. The pointer
// is cleared by hand because the dialog object may live on for a while after closing, and a
// pointer still set would keep refreshPresentations() from opening a new one.
void closeDialog(QPointer<QWidget>& open) {
    if (auto* dialog = qobject_cast<QDialog*>(open.data())) dialog->done(QDialog::Rejected);
    open = nullptr;
}

}  // namespace

// EntryEditView

EntryEditView::EntryEditView(std::shared_ptr<ui::EntryEditorModel> model, EntryEditViewParts parts, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), parts_(std::move(parts)) {
    setObjectName("entry-edit");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the form take the width of the viewport, so the fields grow with the window and just
    // the height scrolls.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page scrolls for the fields it holds; it is no Tab stop of its own.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Holds the fields but not the Cancel and Save buttons, so refresh() can disable the whole
    // form at once while the two buttons follow rules of their own.
    form_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(form_);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(12);
    scroll->setWidget(form_);
    outer->addWidget(scroll, 1);

    column->addWidget(buildBasics(form_));

    groupSection_ = new QGroupBox(tr("Group"), form_);
    auto* groupColumn = new QVBoxLayout(groupSection_);
    groupButton_ = new QPushButton(groupSection_);
    groupButton_->setObjectName("entry-edit.group");
    groupButton_->setFlat(true);
    groupButton_->setIcon(symbolIcon("folder.fill"));
    groupButton_->setStyleSheet("QPushButton { text-align: left; padding: 4px; }");
    installRowHover(groupButton_);
    groupColumn->addWidget(groupButton_);
    // Sets just the flag; the dialog itself is opened by refreshPresentations() once the binding
    // reports the change. The other buttons that lead to a dialog work alike.
    connect(groupButton_, &QPushButton::clicked, this, [this] { model_->setShowGroupPicker(true); });
    column->addWidget(groupSection_);

    column->addWidget(buildOneTimePassword(form_));

    auto* notesBox = new QGroupBox(tr("Notes"), form_);
    auto* notesColumn = new QVBoxLayout(notesBox);
    notes_ = new QPlainTextEdit(notesBox);
    notes_->setObjectName("entry-edit.notes-field");
    notes_->setAccessibleName(tr("Notes"));
    notes_->setMinimumHeight(180);
    // Tab leaves the notes for the sections below and the buttons, as in every other field.
    notes_->setTabChangesFocus(true);
    notesColumn->addWidget(notes_);
    // QPlainTextEdit has no signal for user edits alone, so this also fires when refresh() sets
    // the notes. It then hands the form the text it already holds, and the next setBoundText()
    // finds nothing to change.
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] { model_->form().setNotes(utf8(notes_->toPlainText())); });
    column->addWidget(notesBox);

    // The section comes from a factory in parts_, which may be absent, and the section may have a
    // setter that refresh() calls later when the inherited sequence changes.
    const std::string inherited = model_->autoTypeInheritedSequence();
    if (parts_.autoTypeSection) autoType_ = parts_.autoTypeSection(model_->form().autoType(), inherited, form_);
    // Covers both a missing factory and one that returned no widget, so autoType_.widget is set
    // from here on. The placeholder shows the inherited sequence as it was at construction, since
    // it has no setter to update it.
    if (!autoType_.widget) {
        auto* placeholder = new QGroupBox(tr("Auto-Type"), form_);
        auto* placeholderColumn = new QVBoxLayout(placeholder);
        auto* label = caption(qs(inherited), placeholder);
        label->setObjectName("entry-edit.auto-type-placeholder");
        placeholderColumn->addWidget(label);
        autoType_.widget = placeholder;
    }
    column->addWidget(autoType_.widget);

    preserved_ = new QGroupBox(tr("Preserved Read-Only Data"), form_);
    preserved_->setObjectName("entry-edit.preserved");
    auto* preservedColumn = new QVBoxLayout(preserved_);
    // These rows are built once from the form as it stands now; refresh() changes neither their
    // texts nor the visibility of the box.
    if (const auto& passkey = model_->form().passkeyCredential()) {
        for (auto [name, value] : {std::pair{tr("Passkey Relying Party"), qs(passkey->relyingParty)},
                                   std::pair{tr("Passkey Username"), qs(passkey->username)}}) {
            auto* valueLabel = new QLabel(value, preserved_);
            // The values come from the entry, so they are shown literally and never parsed as rich
            // text.
            valueLabel->setTextFormat(Qt::PlainText);
            valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
            preservedColumn->addWidget(labelledControl(name, valueLabel, preserved_));
        }
    }
    if (model_->form().unknownXMLNodeCount() >= 1) {
        auto* note = caption(tr("Unknown KeePass XML will be preserved when you save this entry."), preserved_);
        note->setWordWrap(true);
        preservedColumn->addWidget(note);
    }
    preserved_->setVisible(model_->showsPreservedDataSection());
    column->addWidget(preserved_);

    deleteSection_ = new QGroupBox(form_);
    auto* deleteColumn = new QVBoxLayout(deleteSection_);
    delete_ = new QPushButton(tr("Delete Entry"), deleteSection_);
    delete_->setObjectName("entry-edit.delete");
    delete_->setStyleSheet("QPushButton { color: #c62828; }");
    deleteColumn->addWidget(delete_);
    connect(delete_, &QPushButton::clicked, this, [this] { model_->setShowDeleteConfirmation(true); });
    deleteSection_->setVisible(model_->showsDeleteSection());
    column->addWidget(deleteSection_);
    column->addStretch(1);

    // Belongs to the view and not to the scroll area, so Cancel and Save stay on screen however
    // far the fields are scrolled.
    auto* buttons = new QDialogButtonBox(this);
    buttons->setContentsMargins(16, 0, 16, 12);
    cancel_ = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel_->setObjectName("entry-edit.cancel");
    save_ = buttons->addButton(trText(model_->saveTitle()), QDialogButtonBox::AcceptRole);
    save_->setObjectName("entry-edit.save");
    // Makes Return in an ordinary line edit of the dialog press Save. The tag field needs
    // keepReturnInField() for this reason.
    save_->setDefault(true);
    // Neither button closes anything here. The model may first want to ask or to save, and it
    // reports the end through the completion that openEntryEditor() gave it.
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    connect(save_, &QPushButton::clicked, this, [this] { model_->submit(); });
    outer->addWidget(buttons);
    buttons_ = buttons;

    // Lies over the whole view instead of taking a place in the layout, so resizeEvent() has to
    // give it its size.
    overlay_ = new QFrame(this);
    overlay_->setObjectName("entry-edit.saving-overlay");
    overlay_->setAccessibleName(tr("Saving changes"));
    // The dot in the object name would start a class selector in a style sheet, so it is escaped;
    // the second backslash is for the C++ string.
    overlay_->setStyleSheet("QFrame#entry-edit\\.saving-overlay { background: rgba(0, 0, 0, 36); }");
    auto* overlayLayout = new QVBoxLayout(overlay_);
    auto* card = new QFrame(overlay_);
    card->setStyleSheet("QFrame { background: palette(window); border-radius: 22px; }");
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 20, 24, 20);
    cardColumn->setSpacing(12);
    auto* progress = new QProgressBar(card);
    // An equal minimum and maximum of 0 turns the bar into a busy indicator, as no progress figure
    // is known.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    cardColumn->addWidget(progress);
    auto* savingText = new QLabel(tr("Saving changes..."), card);
    QFont headline = savingText->font();
    headline.setBold(true);
    savingText->setFont(headline);
    savingText->setAlignment(Qt::AlignCenter);
    cardColumn->addWidget(savingText);
    overlayLayout->addWidget(card, 0, Qt::AlignCenter);
    overlay_->hide();

    // Comes last because refresh() reads nearly all the widgets made above. The model and its form
    // are watched as a whole, the session by the listed properties; a refresh that starts to
    // depend on another session property needs its name added here.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(model_->registrar())
        .watch(model_->form().registrar())
        .watch(model_->session().registrar(),
               {"isSaving", "recycleBinEntryIDs", "saveConflict", "pendingLockRequest", "isConfirmingOwner"});
    // The form may have no auto-type part, in which case there is nothing more to watch.
    if (model_->form().autoType()) binding_->watch(model_->form().autoType()->observation());
    binding_->start();
}

EntryEditView::~EntryEditView() = default;

// The line edits here report through textEdited, which fires for user input but not for setText().
// That way refresh() can write a value without sending it back to the form as if it had been
// typed.
QWidget* EntryEditView::buildBasics(QWidget* parent) {
    auto* box = new QGroupBox(tr("Basics"), parent);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(8);

    title_ = new QLineEdit(box);
    title_->setObjectName("entry-edit.title-field");
    title_->setPlaceholderText(tr("Title"));
    title_->setAccessibleName(tr("Title"));
    column->addWidget(labelledControl(tr("Title"), title_, box));
    connect(title_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->form().setTitle(utf8(text)); });

    username_ = new QLineEdit(box);
    username_->setObjectName("entry-edit.username-field");
    username_->setPlaceholderText(tr("Username"));
    username_->setAccessibleName(tr("Username"));
    usernameSuggestions_ = new QStringListModel(this);
    completer_ = new QCompleter(usernameSuggestions_, this);
    // The model has already chosen the names, so the completer must show the list as it is.
    // Filtering by prefix again could drop names that the model matched in some other way.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setMaxVisibleItems(static_cast<int>(ui::EntryEditorModel::usernameSuggestionLimit));
    username_->setCompleter(completer_);
    column->addWidget(labelledControl(tr("Username"), username_, box));
    // The order matters: usernameSuggestions() takes no argument and works from the model's state,
    // so the form gets the new name before the list is asked for. An empty field leaves the list
    // empty, which clears the names offered for the previous text.
    connect(username_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->form().setUsername(utf8(text));
        QStringList names;
        if (!text.isEmpty()) {
            for (const auto& name : model_->usernameSuggestions()) names << qs(name);
        }
        usernameSuggestions_->setStringList(names);
    });
    // Picking a name from the popup fills the field through setText(), which does not emit
    // textEdited, so the choice has to be stored separately. Without this the next refresh would
    // put the typed fragment back.
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& text) { model_->form().setUsername(utf8(text)); });

    password_ = new PasswordInputRow(tr("Password"), "entry-edit.password-field", "entry-edit.password-visibility-button",
                                     box);
    // The row does not switch by itself: the model flips its flag and refresh() applies it through
    // setPasswordVisible().
    password_->onVisibilityToggle = [this] { model_->togglePasswordVisibility(); };
    auto* generator = new QToolButton(password_);
    generator->setObjectName("entry-edit.password-generator-button");
    generator->setAutoRaise(true);
    generator->setFixedSize(30, 30);
    generator->setIcon(symbolIcon("dice.fill"));
    generator->setAccessibleName(tr("Generate password"));
    generator->setToolTip(tr("Generate password"));
    password_->actions()->addWidget(generator);
    connect(generator, &QToolButton::clicked, this, [this] { model_->setShowPasswordGenerator(true); });
    // The text given with the signal is ignored and the field is read through
    // securePasswordText(), whose result is what the form receives.
    connect(password_->field(), &QLineEdit::textEdited, this,
            [this] { model_->form().setPassword(securePasswordText(password_->field())); });
    auto* passwordColumn = new QWidget(box);
    auto* passwordLayout = new QVBoxLayout(passwordColumn);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->addWidget(password_);
    strength_ = new PasswordStrengthIndicator(passwordColumn);
    passwordLayout->addWidget(strength_);
    column->addWidget(labelledControl(tr("Password"), passwordColumn, box));

    url_ = new QLineEdit(box);
    url_->setObjectName("entry-edit.url-field");
    url_->setPlaceholderText(tr("URL"));
    url_->setAccessibleName(tr("URL"));
    column->addWidget(labelledControl(tr("URL"), url_, box));
    connect(url_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->form().setURL(utf8(text)); });

    auto* tags = new QWidget(box);
    auto* tagsColumn = new QVBoxLayout(tags);
    tagsColumn->setContentsMargins(0, 0, 0, 0);
    tagsColumn->setSpacing(6);
    // One style sheet for all chips: one per button costs a style of its own each.
    tags->setStyleSheet("QPushButton { border: 1px solid palette(mid); border-radius: 10px; padding: 2px 10px; "
                        "background: palette(alternate-base); }");
    chips_ = new QWidget(tags);
    chips_->setObjectName("entry-edit.tags");
    chipsLayout_ = new FlowLayout(chips_, {.spacing = 6});
    tagsColumn->addWidget(chips_);
    tagField_ = new QLineEdit(tags);
    tagField_->setObjectName("entry-edit.tags-field");
    tagField_->setPlaceholderText(tr("Add a tag"));
    tagField_->setAccessibleName(tr("Add a tag"));
    tagsColumn->addWidget(tagField_);
    connect(tagField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->form().setPendingTagText(utf8(text)); });
    // Return adds the tag; the editor stays open.
    keepReturnInField(tagField_, [this] { model_->commitPendingTag(); });
    // The strip reports the position of the activated capsule, not its text. refreshTags()
    // therefore updates shownSuggestions_ and the strip's items together, so that a position means
    // the same tag in both.
    suggestions_ = new TagCapsuleStrip(tags);
    suggestions_->setObjectName("entry-edit.tag-suggestions");
    suggestions_->setAccessibleName(tr("Suggested tags"));
    suggestions_->onActivate = [this](int index) {
        // The sign is tested before the cast, since -1 would become a huge unsigned number; the
        // upper bound then guards against a position beyond the current list.
        if (index >= 0 && static_cast<std::size_t>(index) < shownSuggestions_.size()) {
            model_->form().addTag(shownSuggestions_[static_cast<std::size_t>(index)]);
        }
    };
    tagsColumn->addWidget(suggestions_);
    column->addWidget(labelledControl(tr("Tags"), tags, box));
    return box;
}

// Builds two alternatives in one box: the buttons that begin a setup and the fields of an existing
// one. refresh() shows exactly one of them, depending on showsTOTPFields().
QWidget* EntryEditView::buildOneTimePassword(QWidget* parent) {
    auto* box = new QGroupBox(tr("One-Time Password"), parent);
    auto* column = new QVBoxLayout(box);

    totpButtons_ = new QWidget(box);
    auto* buttonsColumn = new QVBoxLayout(totpButtons_);
    buttonsColumn->setContentsMargins(0, 0, 0, 0);
    auto* enterLink = new QPushButton(symbolIcon("link"), tr("Enter Setup Link"),
                                      totpButtons_);
    enterLink->setObjectName("entry-edit.totp.enter-link");
    // The symbol may be missing from the icon set; a themed icon with a standard one behind it
    // then takes its place.
    auto* enterKey = new QPushButton(hasSymbolIcon("keyboard") ? symbolIcon("keyboard")
                                                                : themeIcon("input-keyboard", QStyle::SP_FileDialogDetailedView),
                                     tr("Enter Setup Key"), totpButtons_);
    enterKey->setObjectName("entry-edit.totp.enter-key");
    buttonsColumn->addWidget(enterLink);
    buttonsColumn->addWidget(enterKey);
    connect(enterLink, &QPushButton::clicked, this, [this] { model_->setShowTOTPSetupLink(true); });
    connect(enterKey, &QPushButton::clicked, this, [this] { model_->enterSetupKey(); });
    column->addWidget(totpButtons_);

    totpFields_ = new QWidget(box);
    auto* fields = new QVBoxLayout(totpFields_);
    fields->setContentsMargins(0, 0, 0, 0);
    totpSecret_ = new PasswordInputRow(tr("Secret Key"), "entry-edit.totp.secret-field",
                                       "entry-edit.totp.secret-visibility-button", totpFields_);
    totpSecret_->onVisibilityToggle = [this] { model_->toggleTOTPSecretVisibility(); };
    connect(totpSecret_->field(), &QLineEdit::textEdited, this,
            [this] { model_->form().setTOTPSecret(securePasswordText(totpSecret_->field())); });
    fields->addWidget(labelledControl(tr("Secret Key"), totpSecret_, totpFields_));
    totpSecretError_ = errorLabel("entry-edit.totp.secret-error", totpFields_);
    fields->addWidget(totpSecretError_);

    totpPeriod_ = new QLineEdit(totpFields_);
    totpPeriod_->setObjectName("entry-edit.totp.period-field");
    totpPeriod_->setAccessibleName(tr("Period (Seconds)"));
    fields->addWidget(labelledControl(tr("Period (Seconds)"), totpPeriod_, totpFields_));
    // The period is kept as text while it is being typed and committed on editingFinished, that is
    // on Return or when the field loses focus. On the way to 30 the field holds 3 for a moment,
    // and that must not count as the final value.
    connect(totpPeriod_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setTOTPPeriodText(utf8(text)); });
    connect(totpPeriod_, &QLineEdit::editingFinished, this, [this] { model_->commitTOTPPeriodText(); });

    totpDigits_ = new QComboBox(totpFields_);
    totpDigits_->setObjectName("entry-edit.totp.digits-picker");
    totpDigits_->setAccessibleName(tr("Digits"));
    fields->addWidget(labelledControl(tr("Digits"), totpDigits_, totpFields_));
    // The activated signal comes from a choice by the user, not from setCurrentIndex(), so
    // refresh() can select a row without writing to the form. The number is read from the item
    // data and not parsed from the label.
    connect(totpDigits_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        model_->form().setTOTPDigits(totpDigits_->itemData(index).toLongLong());
    });
    totpDigitsError_ = errorLabel("entry-edit.totp.digits-error", totpFields_);
    fields->addWidget(totpDigitsError_);

    totpAlgorithm_ = new QComboBox(totpFields_);
    totpAlgorithm_->setObjectName("entry-edit.totp.algorithm-picker");
    totpAlgorithm_->setAccessibleName(tr("Algorithm"));
    // The enum is stored as an int, and refresh() looks the row up with the same cast. Both ends
    // must keep the same type for findData() to match.
    totpAlgorithm_->addItem("SHA-1", static_cast<int>(TOTPAlgorithm::sha1));
    totpAlgorithm_->addItem("SHA-256", static_cast<int>(TOTPAlgorithm::sha256));
    totpAlgorithm_->addItem("SHA-512", static_cast<int>(TOTPAlgorithm::sha512));
    fields->addWidget(labelledControl(tr("Algorithm"), totpAlgorithm_, totpFields_));
    connect(totpAlgorithm_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        model_->form().setTOTPAlgorithm(static_cast<TOTPAlgorithm>(totpAlgorithm_->itemData(index).toInt()));
    });

    auto* remove = new QPushButton(tr("Remove Verification Code"), totpFields_);
    remove->setObjectName("entry-edit.totp.remove");
    remove->setStyleSheet("QPushButton { color: #c62828; }");
    fields->addWidget(remove, 0, Qt::AlignLeft);
    // Asks for the confirmation first; nothing is removed by the click itself.
    connect(remove, &QPushButton::clicked, this, [this] { model_->setShowRemoveTOTPConfirmation(true); });
    column->addWidget(totpFields_);
    return box;
}

// Copies the whole state again on each run instead of tracking what changed. It can run after a
// single keystroke, so parts that would disturb the user when rewritten, such as text fields,
// lists and dialogs, are compared first and left alone when equal.
void EntryEditView::refresh() {
    auto& model = *model_;
    auto& form = model.form();
    form_->setEnabled(!model.isFormDisabled());
    cancel_->setEnabled(model.isCancelEnabled());
    save_->setEnabled(model.isSaveEnabled());
    save_->setText(trText(model.saveTitle()));
    delete_->setEnabled(model.isDeleteEnabled());
    overlay_->setVisible(model.showsSavingOverlay());
    // Brings the overlay above its sibling widgets, so that it covers the form and the buttons.
    if (overlay_->isVisible()) overlay_->raise();

    setBoundText(title_, qs(form.title()));
    setBoundText(username_, qs(form.username()));
    setBoundText(password_->field(), qs(form.password().view()));
    password_->setPasswordVisible(model.isPasswordVisible());
    strength_->setPassword(form.password().view());
    setBoundText(url_, qs(form.url()));
    setBoundText(tagField_, qs(form.pendingTagText()));
    setBoundText(notes_, qs(form.notes()));
    refreshTags();

    groupSection_->setVisible(model.showsGroupSection());
    groupButton_->setText(qs(model.selectedGroupName()));
    deleteSection_->setVisible(model.showsDeleteSection());

    // Read once so that both panels follow the same answer and are never shown or hidden together.
    const bool fields = model.showsTOTPFields();
    totpButtons_->setVisible(!fields);
    totpFields_->setVisible(fields);
    setBoundText(totpSecret_->field(), qs(form.totpSecret().view()));
    totpSecret_->setPasswordVisible(model.isTOTPSecretVisible());
    setBoundText(totpPeriod_, qs(model.totpPeriodText()));
    // The rows are rebuilt just when the options differ, because clear() would drop the selection
    // and disturb an open popup. With rows 6 and 8 and options 6, 7 and 8 the counts 2 and 3
    // already differ, and the loop does not run; equal counts also keep its index inside options.
    const auto options = model.totpDigitOptions();
    bool same = totpDigits_->count() == static_cast<int>(options.size());
    for (int i = 0; same && i < totpDigits_->count(); ++i)
        same = totpDigits_->itemData(i).toLongLong() == options[static_cast<std::size_t>(i)];
    if (!same) {
        totpDigits_->clear();
        for (auto value : options) totpDigits_->addItem(QString::number(value), QVariant::fromValue<qlonglong>(value));
    }
    // The value is wrapped as qlonglong, the type the rows were filled with. A number that is not
    // among the options gives -1 from findData(), which leaves the box with no row selected
    // instead of a wrong one.
    totpDigits_->setCurrentIndex(totpDigits_->findData(QVariant::fromValue<qlonglong>(form.totpDigits())));
    totpAlgorithm_->setCurrentIndex(totpAlgorithm_->findData(static_cast<int>(form.totpAlgorithm())));
    // The message decides both visibility and text; without one the label is emptied as well as
    // hidden, so no old message can show up later.
    const auto digitsMessage = form.totpDigitsValidationMessage();
    totpDigitsError_->setVisible(digitsMessage.has_value());
    totpDigitsError_->setText(digitsMessage ? trText(*digitsMessage) : QString());
    const auto secretMessage = form.totpSecretValidationMessage();
    totpSecretError_->setVisible(secretMessage.has_value());
    totpSecretError_->setText(secretMessage ? trText(*secretMessage) : QString());

    // The setter is optional: the placeholder section has none, and a section from the factory may
    // leave it out.
    if (autoType_.setInheritedSequence) autoType_.setInheritedSequence(model.autoTypeInheritedSequence());
    refreshPresentations();
}

// Compares the tags and the suggestions with what was shown last and rebuilds just the part that
// differs. Typing in another field thus does not destroy chips, which could otherwise lose the
// keyboard focus.
void EntryEditView::refreshTags() {
    const auto& tags = model_->form().tags();
    if (tags != shownTags_) {
        shownTags_ = tags;
        // takeAt() hands over the layout item but leaves the button a child of chips_, so both
        // have to be deleted. Deleting the item alone would leave the old chip on screen.
        while (auto* item = chipsLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const auto& tag = tags[i];
            auto* chip = capsule(qs(tag) + QString::fromUtf8(" \u2715"),
                                 "entry-edit.tag." + qs(rowSlug(tag, i)), tr("Remove tag ") + qs(tag),
                                 chips_);
            // Captures a copy of the tag and not its position or a reference, since the form's
            // list may have changed by the time the chip is clicked.
            connect(chip, &QPushButton::clicked, this, [this, tag] { model_->form().removeTag(tag); });
            chipsLayout_->addWidget(chip);
        }
    }
    // Hidden when there are no tags, so the empty row takes up no height or spacing above the
    // input field.
    chips_->setVisible(!tags.empty());
    const auto suggestions = model_->form().availableTagSuggestions();
    if (suggestions != shownSuggestions_) {
        shownSuggestions_ = suggestions;
        std::vector<QString> texts;
        std::vector<QString> identifiers;
        for (std::size_t i = 0; i < suggestions.size(); ++i) {
            // The plus sign belongs to the label alone; the tag that gets added is taken from
            // shownSuggestions_ and does not contain it.
            texts.push_back(QString::fromUtf8("+ ") + qs(suggestions[i]));
            identifiers.push_back("entry-edit.tag-suggestion." + qs(rowSlug(suggestions[i], i)));
        }
        suggestions_->setItems(std::move(texts), std::move(identifiers));
    }
    suggestions_->setVisible(!suggestions.empty());
}

// Brings the open dialogs in line with the model's flags. Each pair of flag and pointer acts just
// when the two disagree, so repeated refreshes neither open a dialog twice nor close one twice.
// This relies on each opener storing its dialog in the matching pointer. The pointers are
// QPointers and turn null by themselves when a dialog is deleted.
void EntryEditView::refreshPresentations() {
    auto& model = *model_;
    auto sync = [](bool wanted, QPointer<QWidget>& open, const std::function<void()>& opener) {
        if (wanted && !open) opener();
        if (!wanted && open) closeDialog(open);
    };
    sync(model.showPasswordGenerator(), openGenerator_, [this] { openGenerator(); });
    sync(model.showTOTPSetupLink(), openSetupLink_, [this] { openSetupLink(); });
    sync(model.showGroupPicker(), openGroupPicker_, [this] { openGroupPicker(); });
    sync(model.showDeleteConfirmation(), openDelete_, [this] { openDeleteConfirmation(); });
    sync(model.showRemoveTOTPConfirmation(), openRemoveTOTP_, [this] { openRemoveTOTPConfirmation(); });
    sync(model.showDiscardConfirmation(), openDiscard_, [this] { openDiscardConfirmation(); });
    sync(model.showsLockPrompt(), openLockPrompt_, [this] { openLockPrompt(); });
    sync(model.editingErrorMessage().has_value(), openError_, [this] { openError(); });
}

// The callback holds the model weakly, so a generator does not keep the editor's model alive. If
// the model is gone by then, using a password does nothing.
void EntryEditView::openGenerator() {
    std::weak_ptr<ui::EntryEditorModel> weak = model_;
    auto onUse = [weak](const SecureString& password) {
        if (auto model = weak.lock()) model->usePassword(password);
    };
    // A factory in parts_ can supply the generator model; otherwise a standard one is made that
    // works on the session's main queue. Both get the same callback.
    std::shared_ptr<PasswordGeneratorModel> generator =
        parts_.generatorModel
            ? parts_.generatorModel(onUse)
            : PasswordGeneratorModel::make(PasswordGeneratorModel::Environment::standard(
                                               &model_->session().runtime().mainQueue),
                                           onUse);
    auto* sheet = new PasswordGeneratorSheet(generator, this);
    sheet->setMinimumSize(540, 420);
    sheet->setMaximumHeight(560);
    // Stored before the sheet is shown: a refresh during opening then finds it set and does not
    // open a second one. The setup link sheet and the group picker keep the same order.
    openGenerator_ = sheet;
    // Runs however the sheet ends, so the result code is ignored. If the flag stayed set, the next
    // refresh would open the sheet again.
    openSheet(sheet, [this](int) {
        model_->setShowPasswordGenerator(false);
    });
}

// The callback returns an error text, or nothing on success. When the model no longer exists it
// also returns nothing, so the sheet simply closes instead of showing an error that nobody can
// resolve.
void EntryEditView::openSetupLink() {
    std::weak_ptr<ui::EntryEditorModel> weak = model_;
    auto* sheet = new TOTPSetupLinkSheet(
        [weak](const std::string& text) -> std::optional<std::string> {
            auto model = weak.lock();
            if (!model) return std::nullopt;
            return model->applySetupLink(text);
        },
        this);
    openSetupLink_ = sheet;
    openSheet(sheet, [this](int) {
        model_->setShowTOTPSetupLink(false);
    });
}

void EntryEditView::openGroupPicker() {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("entry-edit.group-picker");
    dialog->setWindowTitle(tr("Select Group"));
    dialog->setMinimumSize(360, 360);
    auto* column = new QVBoxLayout(dialog);
    auto* list = new QListWidget(dialog);
    list->setObjectName("entry-edit.group-picker.list");
    for (const auto& option : model_->groupPickerOptions()) {
        // The tree is drawn as a flat list, indented by four spaces per level: a group at depth 2
        // gets eight spaces before its name. The name with its indent is for display; the group is
        // found again through the id below.
        auto* item = new QListWidgetItem(symbolIcon("folder.fill"),
                                         QString(option.depth * 4, QLatin1Char(' ')) + qs(option.name), list);
        // The id travels as a string in the item data and is parsed back when the row is
        // activated.
        item->setData(Qt::UserRole, qs(option.id.string()));
        // The group that holds the entry now is set in bold and preselected, so the keyboard
        // starts from there.
        if (option.isCurrentParent) {
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
            list->setCurrentItem(item);
        }
    }
    column->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // There is no OK button: activating a row chooses the group and closes the dialog. The group
    // is passed on before accept(), while the item still exists. An id that does not parse changes
    // nothing, yet the dialog closes all the same. With the dialog as context, the connection ends
    // when the dialog is destroyed.
    connect(list, &QListWidget::itemActivated, dialog, [this, dialog](QListWidgetItem* item) {
        if (auto id = Uuid::parse(item->data(Qt::UserRole).toString().toStdString())) model_->selectGroup(*id);
        dialog->accept();
    });
    openGroupPicker_ = dialog;
    openSheet(dialog, [this](int) {
        model_->setShowGroupPicker(false);
    });
}

// The content of the alert comes from the model and the view picks just the icon. The other alerts
// below follow the same pattern, and the returned pointer lets refreshPresentations() close the
// alert when its flag goes away.
void EntryEditView::openDeleteConfirmation() {
    openDelete_ = presentAlert(this, model_->deleteConfirmationAlert(), QMessageBox::Question);
}

void EntryEditView::openRemoveTOTPConfirmation() {
    openRemoveTOTP_ = presentAlert(this, model_->removeTOTPAlert(), QMessageBox::Question);
}

void EntryEditView::openDiscardConfirmation() { openDiscard_ = presentAlert(this, model_->discardAlert()); }

void EntryEditView::openLockPrompt() {
    openLockPrompt_ = presentAlert(this, model_->lockPromptAlert(), QMessageBox::Question);
}

void EntryEditView::openError() { openError_ = presentAlert(this, model_->errorAlert()); }

void EntryEditView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They are skipped here as in hideEvent(), so that appeared() and disappeared() stay
    // paired.
    if (!event->spontaneous()) model_->appeared();
}

void EntryEditView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its widgets too; the editor still holds its input then.
    if (!event->spontaneous()) model_->disappeared();
}

// The overlay is in no layout, so it would keep its old size and leave part of the form uncovered
// if it were not resized here.
void EntryEditView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect());
}

// TOTPSetupLinkSheet

TOTPSetupLinkSheet::TOTPSetupLinkSheet(std::function<std::optional<std::string>(const std::string&)> onApply,
                                       QWidget* parent)
    : QDialog(parent), onApply_(std::move(onApply)) {
    // A small dialog that knows nothing about the editor's model: it passes the text to onApply_
    // and closes or shows an error depending on the answer.
    setObjectName("entry-edit.totp.link-sheet");
    setWindowTitle(tr("Enter Setup Link"));
    // The minimum and maximum height are both 220, so the sheet can be made wider but not taller.
    setMinimumSize(460, 220);
    setMaximumHeight(220);
    auto* column = new QVBoxLayout(this);
    field_ = new QLineEdit(this);
    field_->setObjectName("entry-edit.totp.link-field");
    field_->setPlaceholderText(QString::fromUtf8("otpauth://totp/\u2026"));
    field_->setAccessibleName(tr("Setup Link"));
    column->addWidget(labelledControl(tr("Setup Link"), field_, this));
    error_ = errorLabel("entry-edit.totp.link-error", this);
    column->addWidget(error_);
    column->addStretch(1);
    auto* buttons = new QDialogButtonBox(this);
    auto* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("entry-edit.totp.link-cancel");
    apply_ = buttons->addButton(tr("Apply"), QDialogButtonBox::AcceptRole);
    apply_->setObjectName("entry-edit.totp.link-apply");
    // The field starts empty and emits no change for that, so the initial state has to be set by
    // hand.
    apply_->setEnabled(false);
    column->addWidget(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    // Uses textChanged so that text set by code counts as well as typed text. Blanks alone leave
    // Apply disabled, since the text is trimmed before the test.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        apply_->setEnabled(!unicode::trimmed(text.toStdString()).empty());
    });
}

// Repeats the rule of the Apply button, so a call by another path cannot submit a blank link. The
// text is handed over untrimmed; trimming serves the test alone.
void TOTPSetupLinkSheet::apply() {
    if (unicode::trimmed(field_->text().toStdString()).empty()) return;
    // Without a callback the result is empty, which counts as success and closes the sheet.
    auto error = onApply_ ? onApply_(field_->text().toStdString()) : std::nullopt;
    if (!error) {
        accept();
        return;
    }
    // On an error the sheet stays open with the link still in the field, so it can be corrected.
    // The message remains until the next attempt replaces it or the sheet closes.
    error_->setText(trText(*error));
    error_->show();
}

bool EntryEditView::focusNextPrevChild(bool next) {
    // Tag chips and association rows are rebuilt as they change: Tab follows the screen.
    if (QWidget* stop = nextTabStop({form_, buttons_}, QApplication::focusWidget(), next)) {
        // The direction is passed on along with the target, so moving backwards with Shift+Tab is
        // told apart from moving forwards.
        focusTabStop(stop, next);
        return true;
    }
    // Reached when no stop was found among the form and the buttons; Qt's own focus order then
    // decides.
    return QWidget::focusNextPrevChild(next);
}

// EntryEditSheet

EntryEditSheet::EntryEditSheet(std::shared_ptr<ui::EntryEditorModel> model, EntryEditViewParts parts, QWidget* parent)
    : QDialog(parent) {
    setObjectName("entry-edit.sheet");
    // The title has to be read here, before the model is moved into the editor view below.
    setWindowTitle(trText(model->navigationTitle()));
    setMinimumWidth(540);
    // The height is fixed and the form scrolls inside it, while the width may grow beyond its
    // minimum.
    setFixedHeight(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    editor_ = new EntryEditView(std::move(model), std::move(parts), this);
    column->addWidget(editor_);
}

// Does not call QDialog::reject(), so the sheet stays open until the model completes. The
// completion closes it with done(), which does not pass through reject() and so cannot start
// another cancel.
void EntryEditSheet::reject() {
    // Escape and the window's close button are Cancel: the model decides whether to ask.
    editor_->model().cancel();
}

// Creates the model first and the dialog second, although the model's completion needs the dialog.
// A shared holder, empty at first and filled once the dialog exists, bridges the gap.
EntryEditSheet* openEntryEditor(QWidget* parent, EditorSession session,
                                std::shared_ptr<ui::EntryEditViewModel> form, EntryEditViewParts parts,
                                ui::EntryEditorModel::OwnerConfirmation confirmOwner, EntryEditorCompletion done) {
    auto sheet = std::make_shared<QPointer<EntryEditSheet>>();
    auto model = ui::EntryEditorModel::make(
        std::move(form), session,
        [sheet, done](ui::EntryEditCompletion completion) {
            // The sheet is closed before the caller hears of the result, so the caller may open
            // something else at once. The QPointer is null if the dialog has been deleted in the
            // meantime, and the caller is still told.
            if (auto* dialog = sheet->data()) dialog->done(QDialog::Accepted);
            if (done) done(completion);
        },
        std::move(confirmOwner));
    auto* dialog = new EntryEditSheet(std::move(model), std::move(parts), parent);
    *sheet = dialog;
    // Opened after the holder has been filled, so a completion that comes as soon as the sheet
    // appears can already close it.
    openSheet(dialog);
    return dialog;
}

}  // namespace tessaly
