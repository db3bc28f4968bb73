#pragma once

// The provider's one window: a fixed 480 × 560 window titled "Calvento – <host>" that
// hosts one sheet at a time (the credential list, the no-databases sheet, the passkey
// creator) and opens the unlock dialog and the alerts window-modally.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "Tessaly/autofill/AutoFillSearchModel.hpp"
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"

class QDialog;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tessaly {

class AutoFillWindow final : public QWidget {
    Q_OBJECT
public:
    explicit AutoFillWindow(QWidget* parent = nullptr);

    void setHost(const QString& host);
    void showSearchSheet(AutoFillSearchSheet sheet, Date now);
    void showNoEnabledDatabases(std::function<void()> onDismiss);
    void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet);
    void removeHostedContent();
    bool isShowingHostedContent() const { return hosted_ != nullptr; }
    // "Unlock Calvento": the typed password, or none for "Cancel". The field is cleared.
    void openMasterPasswordDialog(std::function<void(std::optional<SecureString>)> answer);
    void openAlert(const CredentialProviderAlert& alert, std::function<void(std::size_t)> answer);

    // The current search sheet's model, for tests.
    AutoFillSearchModel* searchModel() const { return searchModel_.get(); }

signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void host(QWidget* content);
    void refreshSearchList();
    QPushButton* entryButton(const AutoFillSearchModel::Row& row, const char* identifier,
                             std::function<void(const KPEntry&)> choose, QWidget* parent);
    void showAllEntries();
    void confirmAddingURL(const KPEntry& entry);

    QVBoxLayout* layout_;
    QPointer<QWidget> hosted_;
    std::unique_ptr<AutoFillSearchModel> searchModel_;
    QPointer<QScrollArea> searchList_;
    QPointer<QLineEdit> searchField_;
};

// The coordinator's side of the window: it forwards to the window while it exists and hands
// the answer to the completer.
class AutoFillWindowPresenter final : public CredentialProviderPresenting {
public:
    AutoFillWindowPresenter(AutoFillWindow* window, CredentialProviderRequestCompleting& completer,
                            std::function<Date()> now);

    void setAppeared(bool appeared) { appeared_ = appeared; }

    bool hasAppeared() const override { return appeared_; }
    bool isShowingHostedContent() const override;
    void showSearchSheet(AutoFillSearchSheet sheet) override;
    void showNoEnabledDatabases(std::function<void()> onDismiss) override;
    void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet sheet) override;
    void removeHostedContent() override;
    void presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> answer) override;
    void presentAlert(CredentialProviderAlert alert, std::function<void(std::size_t)> answer) override;
    void markRequestFinished() override { finished_ = true; }
    bool isRequestFinished() const { return finished_; }
    CredentialProviderRequestCompleting& completer() override { return completer_; }

private:
    QPointer<AutoFillWindow> window_;
    CredentialProviderRequestCompleting& completer_;
    std::function<Date()> now_;
    bool appeared_ = false;
    bool finished_ = false;
};

}  // namespace tessaly
