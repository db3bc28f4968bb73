#pragma once

// The content of the main window: the routed view above the status bar, and the alerts
// and sheets of files and links opened from outside.

#include <QPointer>
#include <QWidget>

#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentDestination.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

class QDialog;
class QMessageBox;
class QSplitter;
class QVBoxLayout;

namespace tessaly {

class DatabaseListView;
class ShellCommands;
class ViewModelBinding;
class StatusBar;

class RootView final : public QWidget {
    Q_OBJECT

public:
    // How long the right-hand pane takes to fade from one state of the session to the next.
    static constexpr int detailFadeMilliseconds = 250;

    RootView(AppRootModel& root, Scheduler& scheduler, const Clock& clock, QWidget* parent = nullptr);

    QWidget* routedContent() const { return content_; }
    // The list of databases: built once and kept while sessions come and go, so its
    // prompts and pending hand-overs survive them.
    DatabaseListView* databaseList() const { return sidebar_; }
    StatusBar* statusBar() const { return statusBar_; }
    // The menu commands whose copy roads the workspace's Ctrl+C and Ctrl+T share.
    void setCommands(ShellCommands* commands) { commands_ = commands; }

private:
    void rebuildRoute();
    void setContent(QWidget* next);
    QWidget* makeLaunchView();
    QSplitter* makeSplitView();
    QWidget* makeDetail();
    QWidget* makeWorkspace();
    void showAlerts();
    void showEnrollmentSheet();
    void showWhatsNew();

    AppRootModel& root_;
    ShellCommands* commands_ = nullptr;
    Scheduler& scheduler_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QSplitter* split_ = nullptr;
    DatabaseListView* sidebar_ = nullptr;
    StatusBar* statusBar_;
    // What the routed view was built for, so a change of anything else does not rebuild it.
    struct Built {
        AppRootModel::Route route;
        AppRootModel::Detail detail;
        const void* session;
        bool operator==(const Built&) const = default;
    };
    std::optional<Built> built_;
    ViewModelBinding* sessionBinding_;
    QPointer<QMessageBox> totpAlert_;
    QPointer<QMessageBox> openFailureAlert_;
    QPointer<QDialog> enrollmentSheet_;
    QPointer<QDialog> whatsNewSheet_;

public:
    // The entry editor's sheet the one-time-code destination opens; none: a placeholder stands there.
    std::function<QDialog*(const ui::EnrollmentEditorRequest&, const OTPAuthURI&,
                           std::function<void(ui::EntryEditCompletion)>, QWidget*)>
        enrollmentEditor;
};

}  // namespace tessaly
