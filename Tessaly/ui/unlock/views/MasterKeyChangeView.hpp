#pragma once

// The master-key change sheet: the new password twice, the key file, the error banner, the
// progress overlay while the change runs, and the confirmation.

#include <memory>

#include <QDialog>
#include <QPointer>

#include "Tessaly/ui/unlock/MasterKeyChangeViewModel.hpp"

class QLabel;
class QMessageBox;
class QPushButton;
class QWidget;

namespace tessaly {

class PasswordInputRow;

class MasterKeyChangeView final : public QDialog {
public:
    MasterKeyChangeView(std::shared_ptr<MasterKeyChangeViewModel> model, QWidget* parent = nullptr);
    ~MasterKeyChangeView() override;

    MasterKeyChangeViewModel& model() { return *model_; }
    // Where the key-file panel's answer goes; tests hand in a file instead of a panel.
    void keyFilePicked(const std::filesystem::path& url);
    static void setShowsFilePanels(bool shows);

    // The session's queues, and the device owner's check the application makes (polkit where
    // an agent answers, otherwise the current master password held against the session's key).
    static MasterKeyChangeViewModel::Environment desktopEnvironment(
        const std::shared_ptr<SessionUnlocking>& session, std::function<void(std::function<void(bool)>)> confirmOwner);

private:
    void refresh();
    void showConfirmation();
    void showSelectionAlert(const std::string& message);

    std::shared_ptr<MasterKeyChangeViewModel> model_;
    QWidget* passwordBox_;
    QWidget* keyBox_;
    PasswordInputRow* newPassword_;
    PasswordInputRow* confirmPassword_;
    QLabel* banner_;
    QLabel* weakNote_;
    QLabel* selected_;
    QLabel* keyFileFooter_;
    QPushButton* clearKeyFile_;
    QPushButton* cancel_;
    QPushButton* save_;
    QWidget* overlay_;
    QPointer<QWidget> busy_;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace tessaly
