#pragma once

// The main window: the root view and the window's own menu bar.

#include <map>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>

#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "Tessaly/app/shell/WindowCloseGuard.hpp"

class QAction;

namespace tessaly {

class RootView;
class SettingsWindow;
class ViewModelBinding;

struct BuildInfo {
    std::optional<std::string> version;
    std::optional<std::string> revision;
};

class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(AppRootModel& root, ShellCommands& commands, Scheduler& scheduler, const Clock& clock,
               BuildInfo build, QWidget* parent = nullptr);

    RootView* rootView() const { return rootView_; }
    // The menu item by its identifier ("menu.file.save").
    QAction* action(const std::string& id) const;
    // Re-reads enablement and titles now (the binding does it on the next turn).
    void refreshMenus();

    // The menus also follow this registrar (the Auto-Type run).
    void refreshMenusOn(ObservationRegistrar& registrar);
    // Adds sections of other parts of the program to the settings page.
    void addSettingsSection(std::function<QWidget*(QWidget* parent)> make) {
        settingsSections_.push_back(std::move(make));
    }

    // The About panel, a window of its own, made on first use and raised when already open.
    void showAbout();
    class AboutPanel* aboutPanel() const;
    // The one settings window, made on first use and raised when already open; the licence
    // is a page of its About tab.
    void showLicense();
    void showSettings();
    SettingsWindow* settingsWindow() const;
    void chooseDatabaseFile();
    WindowCloseGuard& closeGuard() { return closeGuard_; }
    // The check the master-key change asks for; without one the change is refused.
    void setOwnerCheck(std::shared_ptr<const OwnerCheck> ownerCheck) { ownerCheck_ = std::move(ownerCheck); }
    // The master-key change of the open session, made but not opened (the details sheet shows
    // it as a page); none while the session cannot be rekeyed.
    class QDialog* makeMasterKeyChange(QWidget* parent);
    const std::shared_ptr<const OwnerCheck>& ownerCheck() const { return ownerCheck_; }

protected:
    void changeEvent(QEvent* event) override;
    // Closing the last window never drops unsaved edits without asking (quitting closes the
    // window too); a close the guard granted passes.
    void closeEvent(QCloseEvent* event) override;

private:
    void showMasterKeyChange();
    QAction* add(class QMenu* menu, const char* id, const QString& title, const QKeySequence& shortcut,
                 std::function<void()> action);
    void buildMenus();
    void sessionChanged();

    AppRootModel& root_;
    ShellCommands& commands_;
    BuildInfo build_;
    RootView* rootView_;
    std::map<std::string, QAction*> actions_;
    ViewModelBinding* menuBinding_;
    std::vector<ObservationRegistrar*> menuSources_;
    std::vector<std::function<QWidget*(QWidget*)>> settingsSections_;
    QPointer<SettingsWindow> settingsWindow_;
    QPointer<class AboutPanel> aboutPanel_;
    WindowCloseGuard closeGuard_;
    bool closeGranted_ = false;
    std::shared_ptr<const OwnerCheck> ownerCheck_;
};

}  // namespace tessaly
