/*
 * Builds the sheet that edits one group and keeps it in step with its controller and form. Input
 * goes from the widgets straight into the form; notifications from the form, the controller and
 * the session come back through the binding to refresh(), which writes a widget only where it
 * differs, so the two directions do not chase each other. The icon picker and the alert boxes
 * follow controller state in the same way. Closing runs through the controller too: its completion
 * informs the presenter and then ends the dialog.
 */
#include "Tessaly/ui/groups/views/GroupEditView.hpp"

#include <set>

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/FlowLayout.hpp"
#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"
#include "Tessaly/ui/common/RowSlug.hpp"

namespace tessaly {

namespace {

// One factory for the whole process, created at the first call. The reference lets
// setDefaultAutoTypeSectionFactory() assign to it, and an empty factory means that none was set.
GroupEditView::AutoTypeSectionFactory& defaultAutoTypeSection() {
    static GroupEditView::AutoTypeSectionFactory factory;
    return factory;
}

// Fixed texts translated; a message that is data (an error's own text) stays as it is.
ui::Alert translated(ui::Alert alert, bool translateMessage) {
    // The parameter is a copy, so the controller's alert keeps its untranslated keys.
    alert.title = trText(alert.title).toStdString();
    if (translateMessage) alert.message = trText(alert.message).toStdString();
    for (auto& button : alert.buttons) button.title = trText(button.title).toStdString();
    return alert;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = captionLabel(text, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The dimmed layer with the "Saving changes..." card.
class SavingOverlay final : public QWidget {
public:
    explicit SavingOverlay(QWidget* parent) : QWidget(parent) {
        setObjectName("group-edit.saving-overlay");
        setAccessibleName(trText("Saving changes"));
        auto* outer = new QVBoxLayout(this);
        outer->setAlignment(Qt::AlignCenter);
        auto* card = new QFrame(this);
        card->setObjectName("group-edit.saving-card");
        // The card fills its own background, or the dimmed sheet would show through behind the
        // text.
        card->setAutoFillBackground(true);
        card->setFrameShape(QFrame::StyledPanel);
        auto* column = new QVBoxLayout(card);
        column->setContentsMargins(24, 20, 24, 20);
        column->setSpacing(12);
        auto* progress = new QProgressBar(card);
        // Equal minimum and maximum make QProgressBar show a busy animation, as the length of a
        // save is not known.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        column->addWidget(progress);
        auto* text = new QLabel(trText(GroupEditController::savingText), card);
        text->setTextFormat(Qt::PlainText);
        QFont font = text->font();
        font.setWeight(QFont::DemiBold);
        text->setFont(font);
        column->addWidget(text);
        outer->addWidget(card);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Black at alpha 36 of 255, about 14 percent, so the form stays readable underneath.
        painter.fillRect(rect(), QColor(0, 0, 0, 36));
    }
};

QToolButton* chip(const QString& text, const char* symbol, bool trailingSymbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setIcon(symbolIcon(symbol));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(false);
    button->setCursor(Qt::PointingHandCursor);
    // Reversing the button's direction puts the icon after the text; QToolButton has no style of
    // its own for that.
    if (trailingSymbol) button->setLayoutDirection(Qt::RightToLeft);
    return button;
}

}  // namespace

// QDialog would treat Escape as a rejection. Accepting the event also keeps it from travelling on
// to the parent.
void UndismissableMessageBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

// clickedButton() is null until a button has been pressed, so closing the window by other means is
// ignored, while the close after an answer goes through.
void UndismissableMessageBox::closeEvent(QCloseEvent* event) {
    // Only a button answers it.
    if (!clickedButton()) {
        event->ignore();
        return;
    }
    QMessageBox::closeEvent(event);
}

// Opens the box without blocking and returns it at once. The box deletes itself when closed, so a
// caller that keeps the pointer must track its lifetime.
QMessageBox* presentUndismissableAlert(QWidget* parent, const ui::Alert& alert) {
    auto* box = new UndismissableMessageBox(parent);
    box->setObjectName(QString::fromStdString(alert.id));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(alert.title));
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.message));
    // Window modality blocks the parent's window; without a parent there is none to block, so the
    // whole application is held instead.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (const auto& button : alert.buttons) {
        // A button that is neither cancel nor destructive keeps the accept role.
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (button.role == ui::AlertButton::Role::cancel) role = QMessageBox::RejectRole;
        if (button.role == ui::AlertButton::Role::destructive) role = QMessageBox::DestructiveRole;
        QPushButton* added = box->addButton(QString::fromStdString(button.title), role);
        // With auto-default on, a focused button would take over as the default and answer to
        // Return; this leaves that to the button marked isDefault.
        added->setAutoDefault(false);
        if (button.isDefault) box->setDefaultButton(added);
        actions->emplace_back(added, button.action);
    }
    auto onClose = alert.onClose;
    // The clicked button's action runs before onClose. The box is also the connection's context,
    // so box->disconnect(box) is enough to withdraw it silently, as the destructor and
    // refreshAlerts() do.
    QObject::connect(box, &QMessageBox::finished, box, [box, actions, onClose] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions)
            if (button == clicked && action) action();
        if (onClose) onClose();
    });
    box->open();
    return box;
}

void GroupEditView::setDefaultAutoTypeSectionFactory(AutoTypeSectionFactory factory) {
    defaultAutoTypeSection() = std::move(factory);
}

GroupEditView::GroupEditView(EditorSession session, std::unique_ptr<GroupEditViewModel> form,
                             std::function<void()> onComplete, AutoTypeSectionFactory autoTypeSection,
                             QWidget* parent)
    : QDialog(parent) {
    // The presenter hears of the completion first; the sheet then closes itself.
    QPointer<GroupEditView> self(this);
    auto complete = [self, onComplete = std::move(onComplete)] {
        if (onComplete) onComplete();
        // Queued, so the sheet closes only after the controller call that completed has returned.
        // The pointer is tested twice because the sheet may be deleted in onComplete or before the
        // queued call runs.
        if (self) QMetaObject::invokeMethod(self, [self] { if (self) self->done(QDialog::Accepted); }, Qt::QueuedConnection);
    };
    controller_ = std::make_unique<GroupEditController>(session, std::move(form), std::move(complete));
    setObjectName("group-edit");
    setWindowTitle(trText(GroupEditController::title));
    setMinimumSize(480, 560);
    // The controller owns the form from here on; this reference is valid as long as controller_
    // is.
    GroupEditViewModel& model = controller_->form();

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    form_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(form_);

    // Basics.
    auto* basics = new QGroupBox(trText("Basics"), form_);
    auto* basicsColumn = new QVBoxLayout(basics);
    basicsColumn->addWidget(caption(trText("Name"), basics));
    name_ = new QLineEdit(basics);
    name_->setObjectName("group-edit.name-field");
    name_->setPlaceholderText(trText("Group Name"));
    name_->setAccessibleName(trText("Name"));
    // textEdited fires for the user's typing but not for setText(), so refresh() can write the
    // field without the text coming back here.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        controller_->form().setName(text.toStdString());
    });
    basicsColumn->addWidget(name_);

    iconButton_ = new QPushButton(basics);
    iconButton_->setObjectName("group-edit.icon-button");
    iconButton_->setFlat(true);
    iconButton_->setAutoDefault(false);
    iconButton_->setAccessibleName(trText("Icon"));
    auto* iconRow = new QHBoxLayout(iconButton_);
    iconRow->setContentsMargins(6, 2, 6, 2);
    auto* iconText = new QLabel(trText("Icon"), iconButton_);
    iconRow->addWidget(iconText);
    iconRow->addStretch(1);
    iconImage_ = new QLabel(iconButton_);
    iconRow->addWidget(iconImage_);
    auto* chevron = new QLabel(iconButton_);
    chevron->setPixmap(symbolIcon("chevron.forward").pixmap(12, 12));
    iconRow->addWidget(chevron);
    // QPushButton takes its size hint from its own text and icon, both unset here, and not from
    // the row laid out inside it, so the height has to be given.
    iconButton_->setMinimumHeight(36);
    connect(iconButton_, &QPushButton::clicked, this, [this] { controller_->showIconPicker(); });
    basicsColumn->addWidget(iconButton_);

    basicsColumn->addWidget(caption(trText("Tags"), basics));
    chips_ = new QWidget(basics);
    chips_->setObjectName("group-edit.tags");
    // Chips the filter hides take no room.
    new FlowLayout(chips_, {.spacing = 6, .skipsHidden = true});
    basicsColumn->addWidget(chips_);
    tagsField_ = new QLineEdit(basics);
    tagsField_->setObjectName("group-edit.tags-field");
    tagsField_->setPlaceholderText(trText("Add a tag"));
    tagsField_->setAccessibleName(trText("Tags"));
    connect(tagsField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        controller_->form().setPendingTagText(text.toStdString());
    });
    // Return commits the tag and goes no further: the sheet's default button must not save.
    keepReturnInField(tagsField_, [this] { controller_->form().commitPendingTag(); });
    basicsColumn->addWidget(tagsField_);
    suggestions_ = new TagCapsuleStrip(basics);
    suggestions_->setObjectName("group-edit.tag-suggestions");
    suggestions_->setAccessibleName(trText("Suggested tags"));
    // One capsule per known tag, measured once; typing only shows and hides them.
    {
        std::vector<QString> texts;
        std::vector<QString> identifiers;
        std::size_t position = 0;
        for (const auto& tag : model.knownTags()) {
            texts.push_back(QString::fromUtf8("+ ") + qs(tag));
            identifiers.push_back(qs("group-edit.tag-suggestion." + rowSlug(tag, position++)));
            // Parallel to knownTags(): refreshSuggestions() reads it with the same index, so that
            // list must keep its length and order while the sheet exists.
            suggestionSlugIsPositional_.push_back(unicode::trimmed(tag).empty());
        }
        suggestions_->setItems(std::move(texts), std::move(identifiers));
    }
    // The index counts all known tags, hidden capsules included, because the strip was given one
    // item for each of them.
    suggestions_->onActivate = [this](int index) {
        const auto& known = controller_->form().knownTags();
        if (index >= 0 && static_cast<std::size_t>(index) < known.size())
            controller_->form().addSuggestedTag(known[static_cast<std::size_t>(index)]);
    };
    basicsColumn->addWidget(suggestions_);
    column->addWidget(basics);

    // Notes.
    auto* notesBox = new QGroupBox(trText("Notes"), form_);
    auto* notesColumn = new QVBoxLayout(notesBox);
    notes_ = new QPlainTextEdit(notesBox);
    notes_->setObjectName("group-edit.notes-field");
    notes_->setAccessibleName(trText("Notes"));
    notes_->setMinimumHeight(140);
    // Tab leaves the notes for the next field instead of inserting a tab character.
    notes_->setTabChangesFocus(true);
    // QPlainTextEdit has no signal for user edits alone: textChanged also fires for setPlainText()
    // in refresh(), and the comparison stops that echo.
    connect(notes_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = notes_->toPlainText().toStdString();
        if (text != controller_->form().notes()) controller_->form().setNotes(text);
    });
    notesColumn->addWidget(notes_);
    column->addWidget(notesBox);

    // Search & AutoFill.
    // "&" would mark a shortcut letter in these two.
    auto* searchBox = new QGroupBox(trText("Search & AutoFill").replace('&', "&&"), form_);
    auto* searchColumn = new QVBoxLayout(searchBox);
    autoFillToggle_ = new QCheckBox(trText("Hide from Search & AutoFill").replace('&', "&&"), searchBox);
    // The accessible name keeps the single "&", since the doubling is only for the text that is
    // drawn.
    autoFillToggle_->setAccessibleName(trText("Hide from Search & AutoFill"));
    autoFillToggle_->setObjectName("group-edit.autofill-toggle");
    connect(autoFillToggle_, &QCheckBox::toggled, this,
            [this](bool on) { controller_->form().setIsHiddenFromAutoFill(on); });
    searchColumn->addWidget(autoFillToggle_);
    // Decided once, while the sheet is built; refresh() neither adds nor removes this note.
    if (model.isExclusionInherited()) {
        inheritedNote_ = caption(trText(GroupEditController::exclusionInheritedNote), searchBox);
        inheritedNote_->setObjectName("group-edit.autofill-inherited-note");
        searchColumn->addWidget(inheritedNote_);
    }
    column->addWidget(searchBox);

    // Auto-Type.
    if (model.autoType()) {
        // The section comes from the factory passed in, else from the process-wide default, else
        // it is a plain box with a caption. A form without Auto-Type settings gets none of them.
        if (!autoTypeSection) autoTypeSection = defaultAutoTypeSection();
        QWidget* section = nullptr;
        if (autoTypeSection) {
            section = autoTypeSection(model.autoType(), form_);
        } else {
            auto* box = new QGroupBox(trText("Auto-Type"), form_);
            auto* boxColumn = new QVBoxLayout(box);
            boxColumn->addWidget(caption(trText("The group's Auto-Type settings stand here."), box));
            section = box;
        }
        column->addWidget(section);
    }
    column->addStretch(1);
    scroll->setWidget(form_);
    outer->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(trText("Cancel"), this);
    cancel_->setObjectName("group-edit.cancel");
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, [this] { controller_->cancel(); });
    save_ = new QPushButton(trText("Save"), this);
    save_->setObjectName("group-edit.save");
    // Return presses Save from wherever the focused widget does not use the key itself, which is
    // why the tag field has to keep it.
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { controller_->save(); });
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    outer->addLayout(buttons);

    // Parented to the sheet but in no layout, so that it can cover everything; resizeEvent() sizes
    // it and refresh() raises it.
    overlay_ = new SavingOverlay(this);
    overlay_->hide();

    // Set up last, because refresh() touches the widgets created above. Of the session only two
    // properties are watched, so its other changes do not cause a refresh.
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(controller_->registrar());
    binding_->watch(model.registrar());
    binding_->watch(controller_->session().editing.registrar(), {"isSaving", "pendingLockRequest"});
    binding_->start();
}

GroupEditView::~GroupEditView() {
    // Boxes go first: their close handlers reach the controller.
    for (QMessageBox* box : {lockPrompt_.data(), discardBox_.data(), errorBox_.data()}) {
        if (!box) continue;
        // Left to Qt, the boxes would be deleted as children by the base class destructor, after
        // controller_ is gone. Disconnecting first drops the finished handler, so no button action
        // runs during teardown.
        box->disconnect(box);
        delete box;
    }
}

// Only the first show starts the controller; showing the sheet again must not start it twice. The
// direct refresh() puts the state after start() on screen without waiting for a notification.
void GroupEditView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!started_) {
        started_ = true;
        controller_->start();
        refresh();
    }
}

void GroupEditView::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    overlay_->setGeometry(rect());
}

// QDialog sends its window's close button here as well. The base method is not called, so a
// refused or unanswered cancel leaves the sheet open.
void GroupEditView::reject() {
    // Escape asks as Cancel does; the sheet closes only through the controller's completion.
    if (controller_->isCancelEnabled()) controller_->cancel();
}

void GroupEditView::refresh() {
    // Between the completion and the queued close, notifications may still arrive; the widgets
    // then stay as they are and no new box opens.
    if (controller_->isCompleted()) return;
    GroupEditViewModel& model = controller_->form();
    const QString name = qs(model.name());
    // Compared first because setText() moves the cursor to the end, which would disturb typing in
    // the middle of the name. The fields below are compared for the same kind of reason.
    if (name_->text() != name) name_->setText(name);
    const QString pending = qs(model.pendingTagText());
    if (tagsField_->text() != pending) tagsField_->setText(pending);
    const QString notes = qs(model.notes());
    // setPlainText() also discards the undo history, so it must run only when the model really
    // holds another text.
    if (notes_->toPlainText() != notes) notes_->setPlainText(notes);
    if (autoFillToggle_->isChecked() != model.isHiddenFromAutoFill())
        autoFillToggle_->setChecked(model.isHiddenFromAutoFill());
    // The pixmap is made again only when the symbol changes, not at each refresh while typing.
    if (shownIconSymbol_ != controller_->iconSymbol()) {
        shownIconSymbol_ = controller_->iconSymbol();
        iconImage_->setPixmap(symbolIcon(shownIconSymbol_).pixmap(20, 20));
    }
    // The number itself, also where no symbol stands for it.
    iconButton_->setAccessibleDescription(QString::number(model.iconID()));
    refreshChips();
    refreshSuggestions();

    const bool busy = controller_->isBusy();
    // Cancel and Save stand outside form_, so disabling it does not reach them and each asks the
    // controller itself.
    form_->setEnabled(!busy);
    cancel_->setEnabled(controller_->isCancelEnabled());
    save_->setEnabled(controller_->isSaveEnabled());
    overlay_->setVisible(controller_->showsSavingOverlay());
    if (overlay_->isVisible()) overlay_->raise();

    // Opening and closing both follow the controller's flag: the picker opens once while the flag
    // is set, and is rejected if the flag is cleared with the picker still up.
    if (controller_->isShowingIconPicker() && !iconPicker_) openIconPicker();
    if (!controller_->isShowingIconPicker() && iconPicker_) iconPicker_->reject();
    refreshAlerts();
}

void GroupEditView::refreshChips() {
    const auto& tags = controller_->form().tags();
    // Most refreshes come from other fields; equal tags leave the existing buttons, and the focus
    // on them, alone.
    if (tags == shownChips_) return;
    shownChips_ = tags;
    QLayout* layout = chips_->layout();
    // takeAt() hands over the layout item, and deleting that does not delete its widget, so both
    // are deleted, the widget first because it is reached through the item.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // A copy, since the click handler outlives this loop and removing the tag changes the list
        // that tags refers to.
        const std::string tag = tags[i];
        auto* button = chip(qs(tag), "xmark.circle.fill", true, chips_);
        button->setObjectName(qs("group-edit.tag." + rowSlug(tag, i)));
        button->setAccessibleName(QCoreApplication::translate("Calvento", "Remove tag %1").arg(qs(tag)));
        connect(button, &QToolButton::clicked, this, [this, tag] { controller_->form().removeTag(tag); });
        layout->addWidget(button);
    }
    chips_->setVisible(!tags.empty());
}

void GroupEditView::refreshSuggestions() {
    // Runs at every keystroke in the tag field, with perhaps thousands of known tags: the
    // capsules are only shown or hidden, and an identifier is made again only where it depends
    // on the capsule's position among the suggestions (a name that trims to nothing).
    const auto effective = controller_->form().effectiveTags();
    const std::set<std::string> taken(effective.begin(), effective.end());
    const auto& known = controller_->form().knownTags();
    std::vector<bool> shown(known.size());
    // Counts shown capsules only. With known tags "red", a blank one and "blue", the blank one was
    // built with position 1; once "red" is taken it becomes the first one shown and its identifier
    // is made again with 0.
    std::size_t position = 0;
    for (std::size_t i = 0; i < known.size(); ++i) {
        shown[i] = !taken.contains(known[i]);
        if (!shown[i]) continue;
        if (suggestionSlugIsPositional_[i])
            suggestions_->setIdentifier(static_cast<int>(i), qs("group-edit.tag-suggestion." + rowSlug(known[i], position)));
        ++position;
    }
    suggestions_->setShown(shown);
    // After the loop, position is the number of capsules shown, so the strip disappears when no
    // suggestion is left.
    suggestions_->setVisible(position > 0);
}

void GroupEditView::openIconPicker() {
    GroupEditController& controller = *controller_;
    auto* picker = new GroupIconPickerView(qs(controller.iconPickerGroupName()), controller.form().iconID(),
                                           [this](std::int64_t id) { controller_->iconChosen(id); }, this);
    iconPicker_ = picker;
    // The result code is ignored: however the picker closes, the controller is told, while a
    // choice has its own way through iconChosen().
    openSheet(picker, [this](int) { controller_->iconPickerClosed(); });
}

// Brings three boxes in line with three optional alerts: one opens when its alert appears and is
// withdrawn when the alert goes. Repeated calls change nothing while both agree, so refresh() can
// call this each time; a box already open keeps its text.
void GroupEditView::refreshAlerts() {
    auto lock = controller_->lockPromptAlert();
    if (lock && !lockPrompt_) lockPrompt_ = presentUndismissableAlert(this, translated(*lock, true));
    if (!lock && lockPrompt_) {
        // The request was answered elsewhere or no longer concerns this editor.
        lockPrompt_->disconnect(lockPrompt_.data());
        lockPrompt_->deleteLater();
        // Cleared at once, because deleteLater() waits for the event loop and a new lock request
        // may need its own prompt before that.
        lockPrompt_ = nullptr;
    }
    auto discard = controller_->discardAlert();
    if (discard && !discardBox_) discardBox_ = presentAlert(this, translated(*discard, true));
    if (!discard && discardBox_) {
        // Disconnected before deletion so that withdrawing the box does not count as an answer to
        // it.
        discardBox_->disconnect(discardBox_.data());
        discardBox_->deleteLater();
        discardBox_ = nullptr;
    }
    auto error = controller_->errorAlert();
    // The message is passed on untranslated, as it may be an error's own text; title and buttons
    // are still translated.
    if (error && !errorBox_) errorBox_ = presentAlert(this, translated(*error, false));
    if (!error && errorBox_) {
        errorBox_->disconnect(errorBox_.data());
        errorBox_->deleteLater();
        errorBox_ = nullptr;
    }
}

}  // namespace tessaly
