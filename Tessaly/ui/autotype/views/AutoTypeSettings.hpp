#pragma once

// The Auto-Type section of the settings: the hotkey recorder, always-ask, and whether
// typing is possible in this session.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QGroupBox>
#include <QWidget>

#include "Tessaly/autotype/AutoTypeTarget.hpp"
#include "Tessaly/ui/settings/AutoTypeSettingsModel.hpp"

class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;

namespace tessaly {

class AutoTypeHotkeyRecorder final : public QWidget {
    Q_OBJECT

public:
    // Registers a combination (none: no hotkey); returns why it cannot, when it cannot.
    using Apply = std::function<std::optional<QString>(const std::optional<std::string>& combination)>;

    explicit AutoTypeHotkeyRecorder(Apply apply, QWidget* parent = nullptr);

    // The combination as stored, none when the user recorded none.
    static std::optional<std::string> stored();
    // Records `text` (Qt's portable form of the key sequence; empty clears).
    void record(const QString& text);

    QKeySequenceEdit* editor() const { return editor_; }
    QLabel* message() const { return message_; }

private:
    void show(const std::optional<std::string>& combination);

    Apply apply_;
    QKeySequenceEdit* editor_;
    QLabel* message_;
};

class AutoTypeSettingsSection final : public QGroupBox {
    Q_OBJECT

public:
    AutoTypeSettingsSection(std::shared_ptr<AutoTypePermissionProviding> permission,
                            AutoTypeHotkeyRecorder::Apply apply, QWidget* parent = nullptr);

    bool isGranted() const { return model_.isGranted(); }
    void readPermission();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    ui::AutoTypeSettingsModel model_;
    AutoTypeHotkeyRecorder* recorder_;
    QCheckBox* alwaysAsk_;
    QLabel* status_;
    QLabel* explanation_;
    QWidget* actions_;
};

}  // namespace tessaly
