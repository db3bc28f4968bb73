#pragma once

// Auto-Type inside the application: the coordinator with the desktop's operations, the
// hotkey service with its picker panel, the permission sheet, the owner check before a
// password is typed, and the X11 connections followed on Qt's event loop. Without an X11 session the
// coordinator refuses through the permission sheet and there is no hotkey.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/autotype/AutoTypeHotkey.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/ui/autotype/views/AutoTypePickerPanel.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeSettings.hpp"

class QWidget;
class QSocketNotifier;

namespace tessaly {

class X11Hotkey;
class X11Workspace;
class X11AutoTypePoster;
class AutoTypePermissionView;

// Granted where XTEST answers on an X11 display; "Open Desktop Settings" starts the first
// settings program of a known desktop that is installed.
class DesktopAutoTypePermission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return availability() == AutoTypeAvailability::allowed; }
    AutoTypeAvailability availability() override;
    bool requestAccess() override { return false; }
    void openSettings() override;
    // The settings programs looked for, in order.
    static const std::vector<std::string>& settingsPrograms();
};

class AutoTypeIntegration {
public:
    // Without an owner check of the program's, one with the master-password dialog over the window.
    AutoTypeIntegration(QWidget* window, AppRootModel& root, std::shared_ptr<MainQueue> mainQueue,
                        std::shared_ptr<WorkerPool> workers, std::shared_ptr<Scheduler> scheduler,
                        std::shared_ptr<const OwnerCheck> ownerCheck = nullptr);
    ~AutoTypeIntegration();

    // The start-up steps: the target tracker, then the hotkey with the stored combination.
    void start();

    bool isAvailable() const { return workspace_ != nullptr; }
    const std::shared_ptr<AutoTypeCoordinator>& coordinator() const { return coordinator_; }
    AutoTypeHotkeyService* hotkeyService() const { return hotkeyService_.get(); }
    AutoTypePickerPanel& pickerPanel() { return panel_; }
    // Registers a combination (none: no hotkey); the text of why not, when it cannot be.
    std::optional<QString> applyHotkey(const std::optional<std::string>& combination);
    AutoTypeHotkeyRecorder::Apply hotkeyApplier();

private:
    void showPermissionSheet();
    void presentFailure(const AutoTypeFailure& failure, std::function<void()> done);
    void showWindow();

    QPointer<QWidget> window_;
    AppRootModel& root_;
    std::shared_ptr<X11AutoTypePoster> poster_;
    std::shared_ptr<X11Workspace> workspace_;
    std::unique_ptr<X11Hotkey> hotkey_;
    std::vector<QPointer<QSocketNotifier>> notifiers_;
    std::shared_ptr<AutoTypeCoordinator> coordinator_;
    AutoTypePickerPanel panel_;
    std::shared_ptr<AutoTypeHotkeyService> hotkeyService_;
    ObservationRegistrar::Subscription promptSubscription_;
    ObservationRegistrar::Subscription rootSubscription_;
    ObservationRegistrar::Subscription sessionSubscription_;
    QPointer<AutoTypePermissionView> permissionSheet_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly
