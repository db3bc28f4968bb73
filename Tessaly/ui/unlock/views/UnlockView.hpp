#pragma once

// The unlock screen of a locked database and the view shown while it opens. Both only bind:
// what they show and do is decided by UnlockScreenModel.

#include <memory>
#include <optional>

#include <QPointer>
#include <QScrollArea>

#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "Tessaly/ui/unlock/UnlockScreenModel.hpp"

class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace tessaly {

class UnlockView final : public QScrollArea {
public:
    UnlockView(std::shared_ptr<UnlockScreenModel> model, QWidget* parent = nullptr);
    ~UnlockView() override;

    UnlockScreenModel& model() { return *model_; }
    UnlockPasswordField* passwordField() const { return field_; }
    // Where the open panel's answer goes; tests hand in a file instead of a panel.
    void finishFilePicker(PickedFile picked) { model_->filePickerFinished(std::move(picked)); }
    // False in tests: the panel is left to them.
    static void setShowsFilePanels(bool shows);

private:
    void rebuild();
    QWidget* makeHeader();
    QWidget* makeCard(const UnlockScreenModel::Card& card);
    QWidget* makeForm();
    QWidget* makeUnavailable();
    void refreshPasswordDependents();
    void refreshSeal();
    void showSelectionAlert();
    void showRemoveConfirmation();
    void showFilePanel();
    void appearIfShown();

    std::shared_ptr<UnlockScreenModel> model_;
    QWidget* page_;
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    QPointer<UnlockPasswordField> field_;
    QPointer<QPushButton> unlockButton_;
    QPointer<QLabel> badgeSymbol_;
    QPointer<QMessageBox> selectionAlert_;
    QPointer<QMessageBox> removeConfirmation_;
    bool appeared_ = false;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
};

// A spinning arc, turned by the project's scheduler (whose clock keeps counting while the
// machine sleeps), so tests drive it on the manual clock.
class BusyIndicator final : public QWidget {
    Q_OBJECT

public:
    static constexpr double stepSeconds = 1.0 / 12;
    BusyIndicator(Scheduler& scheduler, QWidget* parent = nullptr);
    int step() const { return step_; }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Timer timer_;
    int step_ = 0;
};

// Shows or hides a working overlay over `host`: a BusyIndicator turning at its top (made
// while working and a scheduler is there, removed when done), the overlay centred and raised.
void updateBusyOverlay(QWidget& host, QWidget& overlay, QPointer<QWidget>& busy, Scheduler* scheduler, bool working,
                       const char* objectName, const QString& accessibleName);

// "Opening <name>", what is happening now, and a spinner or the download's progress.
class DatabaseOpeningView final : public QWidget {
public:
    DatabaseOpeningView(const std::string& databaseName, const std::string& statusMessage,
                        std::optional<double> progress, Scheduler& scheduler, QWidget* parent = nullptr);
};

}  // namespace tessaly
