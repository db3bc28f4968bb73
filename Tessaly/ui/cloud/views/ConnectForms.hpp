#pragma once

// The manual connect sheet and its two forms (FTP; WebDAV with the Nextcloud sign-in), and
// the window that waits while the user signs in to Nextcloud in the browser. They bind;
// the models in ConnectViewModels decide.

#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/cloud/ConnectViewModels.hpp"

class QCheckBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tessaly {

class PasswordInputRow;

// The error line: plain, selectable, beside a warning sign.
class ConnectErrorLine final : public QWidget {
public:
    ConnectErrorLine(const QString& objectName, QWidget* parent);
    void setMessage(const std::optional<std::string>& message);
    QLabel* text() const { return text_; }

private:
    QLabel* text_;
};

class FTPConnectForm final : public QWidget {
public:
    FTPConnectForm(std::shared_ptr<FTPConnectViewModel> model, QWidget* parent = nullptr);
    FTPConnectViewModel& model() { return *model_; }

    std::function<void(const CloudAccount&)> onConnected;
    std::function<void()> onCancel;

    QLineEdit* serverField() const { return server_; }
    QLineEdit* usernameField() const { return username_; }
    PasswordInputRow* passwordRow() const { return password_; }
    QCheckBox* allowToggle() const { return allow_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelButton() const { return cancel_; }
    ConnectErrorLine* errorLine() const { return error_; }
    void cancel();

private:
    void refresh();

    std::shared_ptr<FTPConnectViewModel> model_;
    QWidget* sections_;
    QLineEdit* server_;
    QLineEdit* username_;
    PasswordInputRow* password_;
    QCheckBox* allow_;
    ConnectErrorLine* error_;
    QPushButton* cancel_;
    QPushButton* connect_;
    QProgressBar* progress_;
};

// Window-modal while the browser sign-in runs: the login page (read-only, copyable),
// "Open Browser Again" and "Cancel". Cancel, Escape and closing end the sign-in.
class NextcloudSignInDialog final : public QDialog {
public:
    NextcloudSignInDialog(const QString& server, const QString& loginPage, QWidget* parent);
    std::function<void()> onOpenAgain;
    std::function<void()> onCancel;
    QLineEdit* pageField() const { return page_; }
    QLabel* note() const { return note_; }
    // Closes without cancelling (the sign-in ended by itself).
    void finish();

protected:
    void done(int result) override;

private:
    QLineEdit* page_;
    QLabel* note_;
    bool finished_ = false;
};

class WebDAVConnectForm final : public QWidget {
public:
    WebDAVConnectForm(std::shared_ptr<WebDAVConnectViewModel> model, QWidget* parent = nullptr);
    ~WebDAVConnectForm() override;
    WebDAVConnectViewModel& model() { return *model_; }

    std::function<void(const CloudAccount&)> onConnected;
    std::function<void()> onCancel;

    QLineEdit* serverField() const { return server_; }
    QLineEdit* usernameField() const { return username_; }
    PasswordInputRow* passwordRow() const { return password_; }
    QCheckBox* allowToggle() const { return allow_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* connectButton() const { return connect_; }
    QPushButton* cancelButton() const { return cancel_; }
    ConnectErrorLine* errorLine() const { return error_; }
    NextcloudSignInDialog* signInDialog() const { return dialog_; }
    void cancel();

private:
    void refresh();

    std::shared_ptr<WebDAVConnectViewModel> model_;
    QWidget* sections_;
    QLineEdit* server_;
    QPushButton* signIn_;
    QLineEdit* username_;
    PasswordInputRow* password_;
    QCheckBox* allow_;
    QLabel* advancedFooter_;
    ConnectErrorLine* error_;
    QPushButton* cancel_;
    QPushButton* connect_;
    QProgressBar* progress_;
    QPointer<NextcloudSignInDialog> dialog_;
};

// The sheet: the WebDAV form, else the FTP form, else nothing. Escape and closing cancel.
class ManualConnectSheet final : public QDialog {
public:
    ManualConnectSheet(const std::shared_ptr<CloudProvider>& provider, const ManualConnectEnvironment& environment,
                       QWidget* parent = nullptr);
    std::function<void(const CloudAccount&)> onConnected;
    std::function<void()> onCancel;
    FTPConnectForm* ftpForm() const { return ftp_; }
    WebDAVConnectForm* webDAVForm() const { return webDAV_; }

protected:
    void reject() override;

private:
    FTPConnectForm* ftp_ = nullptr;
    WebDAVConnectForm* webDAV_ = nullptr;
};

}  // namespace tessaly
