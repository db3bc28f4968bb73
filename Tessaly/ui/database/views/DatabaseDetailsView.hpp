#pragma once

// One database's details sheet: its settings, written at once, and its information
// sections. The master-key change opens as a page of the sheet with Back.

#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>

#include "Tessaly/ui/database/DatabaseDetailsModel.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace tessaly {

class DatabaseDetailsView final : public QDialog {
public:
    struct Hooks {
        // The list's own key-file picker; none: the sheet's own open panel.
        std::function<void()> selectKeyFile;
        // The master-key change for the session, shown as a page of the sheet; it ends by
        // closing itself (accept or reject).
        std::function<QDialog*(QWidget* parent)> masterKeyChange;
        std::function<void()> openSettings;
        DatabaseExportModel::Environment exportEnvironment;
    };

    DatabaseDetailsView(std::shared_ptr<DatabaseDetailsModel> model, Hooks hooks, QWidget* parent = nullptr);
    ~DatabaseDetailsView() override;

    DatabaseDetailsModel& model() { return *model_; }
    QStackedWidget* pages() const { return pages_; }
    QDialog* exportSheet() const;
    static void setShowsFilePanels(bool shows);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    void rebuildInformation();
    void showMasterKeyChange();
    void presentExport();
    void closeSheet();

    std::shared_ptr<DatabaseDetailsModel> model_;
    Hooks hooks_;
    QStackedWidget* pages_;
    QLabel* name_;
    QLineEdit* nickname_;
    QTimer* nicknameCommit_;
    QLabel* filename_;
    QCheckBox* quickLaunch_;
    QCheckBox* readOnly_;
    QLabel* readOnlyFooter_;
    QCheckBox* autoFill_;
    QLabel* keyFile_;
    QPushButton* clearKeyFile_;
    QPushButton* changeMasterKey_ = nullptr;
    QVBoxLayout* information_;
    QWidget* informationBox_ = nullptr;
    QPointer<QDialog> exportSheet_;
};

}  // namespace tessaly
