#pragma once

// The chrome the workspace puts around an open database to show its saving: the overlay
// over the content while a save runs, the unsaved-changes banner, the reconnect banner and
// the cloud-sync warning button. The decisions are SavingChrome's (shell); these only bind.

#include <functional>
#include <memory>
#include <string>

#include <QToolButton>
#include <QWidget>

#include "Tessaly/session/DatabaseViewModel.hpp"

class QLabel;
class QPushButton;

namespace tessaly {

class ViewModelBinding;

// A dimmed cover with a card that says the database is being written. It takes every
// click and key meant for what lies beneath, and has no button.
class DatabaseSavingOverlay final : public QWidget {
public:
    explicit DatabaseSavingOverlay(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Holds the workspace's content and covers it with the overlay while the session saves;
// the content is disabled for that time.
class SavingOverlayHost final : public QWidget {
public:
    SavingOverlayHost(std::shared_ptr<DatabaseViewModel> session, QWidget* content, QWidget* parent = nullptr);
    DatabaseSavingOverlay* overlay() const { return overlay_; }
    QWidget* content() const { return content_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    std::weak_ptr<DatabaseViewModel> session_;
    QWidget* content_;
    DatabaseSavingOverlay* overlay_;
};

// "Changes not saved" with "Retry Save", disabled while a save runs.
class UnsavedChangesBanner final : public QWidget {
public:
    explicit UnsavedChangesBanner(std::shared_ptr<DatabaseViewModel> session, QWidget* parent = nullptr);
    QPushButton* retryButton() const { return retry_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<DatabaseViewModel> session_;
    QPushButton* retry_;
};

// "Reconnect %1 to save changes." with its button; the caller owns the reconnect.
class CloudReauthBanner final : public QWidget {
public:
    CloudReauthBanner(const std::string& providerName, std::function<void()> onReconnect, QWidget* parent = nullptr);
    void setProviderName(const std::string& providerName);
    void setReconnectInFlight(bool inFlight);
    QPushButton* reconnectButton() const { return reconnect_; }
    QLabel* messageLabel() const { return message_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* message_;
    QPushButton* reconnect_;
};

// The warning symbol; pressing it explains the warning in "Cloud Sync Needs Attention".
class CloudSyncWarningButton final : public QToolButton {
public:
    explicit CloudSyncWarningButton(const std::string& message, QWidget* parent = nullptr);
    void setMessage(const std::string& message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The column of banners at the top of the workspace: the unsaved-changes banner and the
// reconnect banner, each exactly while the session's state calls for it.
class DatabaseBannerColumn final : public QWidget {
public:
    struct Reconnect {
        std::function<void()> action;
        std::function<bool()> isInFlight = [] { return false; };
    };
    DatabaseBannerColumn(std::shared_ptr<DatabaseViewModel> session, Reconnect reconnect, QWidget* parent = nullptr);
    UnsavedChangesBanner* unsavedBanner() const { return unsaved_; }
    CloudReauthBanner* reauthBanner() const { return reauth_; }
    // Re-reads the caller's reconnect state (the session's changes are followed).
    void refresh();

private:
    std::weak_ptr<DatabaseViewModel> session_;
    Reconnect reconnect_;
    UnsavedChangesBanner* unsaved_;
    CloudReauthBanner* reauth_;
};

}  // namespace tessaly
