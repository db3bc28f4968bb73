#pragma once

// The settings window: one non-modal window with the Security, AutoFill, Display, Cloud and
// About tabs, each a page in a scroll area. Controls are filled under a signal blocker and
// act on user signals only, so opening the window writes nothing; the model drops values
// equal to the ones it holds.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/settings/BrowserExtensionSettings.hpp"
#include "Tessaly/ui/settings/SettingsWindowModel.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class QUrl;
class QVBoxLayout;

namespace tessaly {

class DatabaseListViewModel;
class ViewModelBinding;

class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        ui::SettingsWindowModel::Environment settings;
        ui::BrowserExtensionSettingsModel::Environment browser;
        // The application's database list (the AutoFill tab); none: an empty list.
        DatabaseListViewModel* list = nullptr;
        // Sections of other parts placed in the Security tab (the Auto-Type section).
        std::vector<std::function<QWidget*(QWidget* parent)>> securitySections;
        std::function<void()> clearFaviconCache;
        // Opens a link with the desktop's handler (mail links); false when it could not.
        std::function<bool(const QUrl&)> openURL;
        std::optional<std::string> version;
        std::optional<std::string> revision;
    };

    explicit SettingsWindow(Dependencies dependencies, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    ui::SettingsWindowModel& model() { return *model_; }
    ui::BrowserExtensionSettingsModel& browserModel() { return *browser_; }
    QTabWidget* tabs() const { return tabs_; }
    // Shows the tab (and, for About, its first page).
    void showTab(ui::SettingsTab tab);
    QStackedWidget* aboutStack() const { return aboutStack_; }
    void showAboutPage(int index);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* makeSecurityTab();
    QWidget* makeAutoFillTab();
    QWidget* makeDisplayTab();
    QWidget* makeCloudTab();
    QWidget* makeAboutTab();
    QWidget* makeLicensePage();
    QWidget* makeAcknowledgmentsPage();
    void refreshValues();
    void refreshDatabases();
    void refreshBrowserRows();
    void refreshCloudRows();
    void refreshAutoFillStatus();
    void applicationBecameActive();
    void confirmClearEntries();
    void confirmSignOut(const CloudAccount& account);
    void presentSignOutFailure();

    Dependencies dependencies_;
    std::unique_ptr<ui::SettingsWindowModel> model_;
    std::unique_ptr<ui::BrowserExtensionSettingsModel> browser_;
    QTabWidget* tabs_ = nullptr;

    // Security.
    QComboBox* lockPolicy_ = nullptr;
    QComboBox* autoLock_ = nullptr;
    QCheckBox* reopenLastEntry_ = nullptr;
    QCheckBox* blockCapture_ = nullptr;
    QCheckBox* blur_ = nullptr;
    QComboBox* clipboard_ = nullptr;
    QCheckBox* requireAuth_ = nullptr;
    // AutoFill.
    QLabel* providerStatus_ = nullptr;
    QLabel* providerExplanation_ = nullptr;
    QPushButton* turnOnAutoFill_ = nullptr;
    QCheckBox* quickAutoFill_ = nullptr;
    QVBoxLayout* databaseRows_ = nullptr;
    QLabel* databaseHints_ = nullptr;
    QCheckBox* browserEnabled_ = nullptr;
    QVBoxLayout* browserRows_ = nullptr;
    // Display.
    QComboBox* theme_ = nullptr;
    QCheckBox* usageStats_ = nullptr;
    QCheckBox* favicons_ = nullptr;
    QLabel* faviconsFooter_ = nullptr;
    QGroupBox* faviconCache_ = nullptr;
    QComboBox* sortOrder_ = nullptr;
    QComboBox* sortDirection_ = nullptr;
    // Cloud.
    QVBoxLayout* cloudRows_ = nullptr;
    QLabel* cloudFooter_ = nullptr;
    QPointer<QMessageBox> signOutFailureAlert_;
    // About.
    QStackedWidget* aboutStack_ = nullptr;
    QToolButton* aboutBack_ = nullptr;
    QLabel* aboutTitle_ = nullptr;
    bool shownBefore_ = false;
};

}  // namespace tessaly
