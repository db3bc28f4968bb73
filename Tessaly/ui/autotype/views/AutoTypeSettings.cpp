/*
 * Lets the user set the Auto-Type hotkey and the always-ask option, and shows whether typing is
 * permitted. Changes take effect at once, with no separate save step. The recorder checks a
 * combination, hands it to the caller's apply function and stores it only when neither objects;
 * otherwise it goes back to the previous one. The section gets its permission state from its
 * model: readPermission has the model read it again, then refresh copies it into the labels and
 * switches the controls.
 */
#include "Tessaly/ui/autotype/views/AutoTypeSettings.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Labels.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/autotype/AutoTypeHotkey.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/x11/X11Hotkey.hpp"

namespace tessaly {

// MARK: recorder

AutoTypeHotkeyRecorder::AutoTypeHotkeyRecorder(Apply apply, QWidget* parent)
    : QWidget(parent), apply_(std::move(apply)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(tr("Auto-Type Hotkey"), this);
    row->addWidget(label);
    editor_ = new QKeySequenceEdit(this);
    editor_->setObjectName("settings.auto-type.hotkey");
    label->setBuddy(editor_);
    // The focus goes to the edit's inner field, which a screen reader would find unnamed.
    if (auto* field = editor_->findChild<QLineEdit*>()) field->setAccessibleName(label->text());
    row->addWidget(editor_, 1);
    auto* clear = new QPushButton(tr("Clear"), this);
    clear->setObjectName("settings.auto-type.hotkey-clear");
    // Inside a dialog a push button becomes the default one, and Return would clear the hotkey.
    clear->setAutoDefault(false);
    row->addWidget(clear);
    column->addLayout(row);
    message_ = captionLabel({}, this);
    message_->setObjectName("settings.auto-type.hotkey-message");
    message_->hide();
    column->addWidget(message_);
    // Fills the editor without recording anything: setting a sequence does not emit
    // editingFinished, the signal that record hangs on.
    show(stored());

    connect(editor_, &QKeySequenceEdit::editingFinished, this, [this] {
        // One combination: the first of what was typed.
        QKeySequence sequence = editor_->keySequence();
        // The edit accepts several combinations in a row, so "Ctrl+Alt+A, Ctrl+B" is recorded as
        // "Ctrl+Alt+A". An empty sequence has no element 0 and is passed on as empty text, which
        // clears the hotkey.
        record(sequence.isEmpty() ? QString() : QKeySequence(sequence[0]).toString(QKeySequence::PortableText));
    });
    connect(clear, &QPushButton::clicked, this, [this] { record({}); });
}

// A missing setting and an empty one both mean no hotkey, so callers have one case to test.
std::optional<std::string> AutoTypeHotkeyRecorder::stored() {
    auto text = SettingsService::standardDefaults()->string(AutoTypeHotkeyService::settingsKey);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Reads the same portable form that record stores, which does not depend on the user's language.
// Inside this class the name hides QWidget::show.
void AutoTypeHotkeyRecorder::show(const std::optional<std::string>& combination) {
    editor_->setKeySequence(combination ? QKeySequence::fromString(qs(*combination), QKeySequence::PortableText)
                                        : QKeySequence());
}

// Works in a fixed order: check, apply, store. The previous value is read first, because it is
// needed to go back when a step fails. Empty text skips the check, passes none to apply and
// removes the setting.
void AutoTypeHotkeyRecorder::record(const QString& text) {
    auto previous = stored();
    std::optional<std::string> combination;
    if (!text.isEmpty()) combination = text.toStdString();
    std::optional<QString> problem;
    // A key alone would be taken from every program: a modifier is required.
    if (combination && !X11Hotkey::Combination::parse(*combination)) {
        problem = tr("Choose a key together with Ctrl, Alt, Shift or Super.");
    } else if (apply_) {
        problem = apply_(combination);
    }
    if (problem) {
        // The failed attempt may already have replaced the earlier hotkey, so that one is applied
        // again. Its result is not looked at; the message keeps the first problem.
        if (apply_) apply_(previous);
        show(previous);
        message_->setText(*problem);
        message_->show();
        return;
    }
    message_->hide();
    auto defaults = SettingsService::standardDefaults();
    if (combination) {
        defaults->set(AutoTypeHotkeyService::settingsKey, *combination);
    } else {
        // Clearing removes the key instead of storing an empty text.
        defaults->remove(AutoTypeHotkeyService::settingsKey);
    }
    // Replaces what the editor holds with what was stored, so further combinations typed after the
    // first disappear.
    show(combination);
}

// MARK: section

AutoTypeSettingsSection::AutoTypeSettingsSection(std::shared_ptr<AutoTypePermissionProviding> permission,
                                                 AutoTypeHotkeyRecorder::Apply apply, QWidget* parent)
    : QGroupBox(tr("Auto-Type"), parent), model_(std::move(permission)) {
    setObjectName("settings.auto-type");
    auto* column = new QVBoxLayout(this);
    recorder_ = new AutoTypeHotkeyRecorder(std::move(apply), this);
    column->addWidget(recorder_);

    alwaysAsk_ = new QCheckBox(tr("Always Ask Before Typing"), this);
    alwaysAsk_->setObjectName("settings.auto-type.always-ask");
    // Set before the signal is connected, so showing the stored value does not write it back.
    alwaysAsk_->setChecked(SettingsService::autoTypeAlwaysAsk());
    column->addWidget(alwaysAsk_);
    connect(alwaysAsk_, &QCheckBox::toggled, this, [](bool on) {
        SettingsService::standardDefaults()->set(SettingsService::Keys::autoTypeAlwaysAsk, on);
    });

    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(new QLabel(tr("Typing Permission"), this));
    statusRow->addStretch(1);
    status_ = new QLabel(this);
    status_->setObjectName("settings.auto-type.permission-status");
    statusRow->addWidget(status_);
    column->addLayout(statusRow);
    explanation_ = captionLabel({}, this);
    explanation_->setObjectName("settings.auto-type.permission-explanation");
    column->addWidget(explanation_);

    // One container for both buttons, so refresh can show or hide them together.
    actions_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(actions_);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto* grant = new QPushButton(tr("Allow Typing\u2026"), actions_);
    grant->setObjectName("settings.auto-type.grant");
    auto* open = new QPushButton(tr("Open Desktop Settings"), actions_);
    open->setObjectName("settings.auto-type.open-settings");
    // Return in the settings presses none of them.
    grant->setAutoDefault(false);
    open->setAutoDefault(false);
    buttons->addWidget(grant);
    buttons->addWidget(open);
    buttons->addStretch(1);
    column->addWidget(actions_);
    // refresh shows the state the model holds right after the request. A change that comes later
    // is read when the program becomes active again.
    connect(grant, &QPushButton::clicked, this, [this] {
        model_.requestAccess();
        refresh();
    });
    connect(open, &QPushButton::clicked, this, [this] { model_.openSettings(); });

    column->addWidget(captionLabel(
        tr("Perform Auto-Type (Shift+Ctrl+V) types the selected entry's username and password into the app you "
           "were using. Auto-Type works in an X11 session; on Wayland it is off. The receiving app, and any app that "
           "monitors keyboard input, sees the typed characters."),
        this));
    column->addWidget(captionLabel(tr("Press the hotkey in any app to type an entry that matches it. The picker shows entry "
                              "titles and user names above that app; turn off Always Ask to type a single match "
                              "right away."),
                           this));
    // Shows the model's state as it stands; the permission is read when the section is first
    // shown.
    refresh();
    // A session changed in the desktop's settings shows when the program comes back.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A hidden section skips the reading, since showEvent does it when the section appears.
        if (state == Qt::ApplicationActive && isVisible()) readPermission();
    });
}

void AutoTypeSettingsSection::readPermission() {
    model_.readPermission();
    refresh();
}

// Only copies from the model and reads no permission itself, so a caller that needs the current
// state goes through readPermission.
void AutoTypeSettingsSection::refresh() {
    status_->setText(trText(model_.statusText()));
    status_->setForegroundRole(model_.isGranted() ? QPalette::WindowText : QPalette::PlaceholderText);
    auto explanation = model_.explanation();
    explanation_->setText(explanation ? trText(*explanation) : QString());
    explanation_->setVisible(explanation.has_value());
    actions_->setVisible(model_.showsActions());
    // The hotkey and the option follow isConfigurable, not isGranted, so the model can leave them
    // usable while the permission is still absent.
    recorder_->setEnabled(model_.isConfigurable());
    alwaysAsk_->setEnabled(model_.isConfigurable());
}

// Runs each time the section appears, for example when its page is opened again, so a state read
// earlier is not kept on screen.
void AutoTypeSettingsSection::showEvent(QShowEvent* event) {
    QGroupBox::showEvent(event);
    readPermission();
}

}  // namespace tessaly
