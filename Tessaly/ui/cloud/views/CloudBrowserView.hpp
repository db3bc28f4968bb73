/*
 * Declares a dialog that owns the browser model and shows its folder levels as stacked pages. The
 * view keeps the pages in step with the model, while each page holds references to the model and
 * to one of its levels rather than copies. Both therefore depend on the model staying alive, and a
 * page also on its level staying in place. Pages are matched to levels by serial number, not by
 * address.
 */
#pragma once

// The two cloud browsers as sheets: a header bar (back, title, account menu, Cancel) over a
// stack with the root state and one page per folder level. The database file browser
// hands back a CloudDatabaseSelection, the destination folder picker a CloudFolderSelection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "Tessaly/ui/cloud/CloudBrowserModel.hpp"
#include "Tessaly/ui/cloud/ConnectViewModels.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tessaly {

class ManualConnectSheet;
class CloudFolderLevelPage;
class CloudFileListModel;

struct CloudBrowserEnvironment {
    CloudBrowserModel::Environment browser;
    ManualConnectEnvironment connect;
};

class CloudBrowserView final : public QDialog {
public:
    CloudBrowserView(CloudBrowserModel::Mode mode, const std::string& providerID, CloudBrowserEnvironment environment,
                     CloudBrowserModel::Callbacks callbacks, QWidget* parent = nullptr);
    ~CloudBrowserView() override;

    // The reference is valid as long as the view lives, since the view owns the model.
    CloudBrowserModel& model() { return *model_; }
    QStackedWidget* stack() const { return stack_; }
    QLabel* titleLabel() const { return title_; }
    QToolButton* backButton() const { return back_; }
    QToolButton* accountButton() const { return account_; }
    QMenu* accountMenu() const { return menu_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* connectButton() const { return connect_; }
    ManualConnectSheet* manualConnectSheet() const;
    CloudFolderLevelPage* currentLevelPage() const;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void refresh();
    void rebuildLevels();
    void presentManualConnect();

    CloudBrowserEnvironment environment_;
    std::unique_ptr<CloudBrowserModel> model_;
    QStackedWidget* stack_;
    QWidget* unavailable_;
    QWidget* signedOut_;
    QLabel* signedOutIcon_;
    QLabel* signedOutTitle_;
    QLabel* signedOutDescription_;
    QLabel* dropboxNote_;
    QPushButton* connect_;
    QLabel* title_;
    QToolButton* back_;
    QToolButton* account_;
    QMenu* menu_;
    QPushButton* cancel_;
    // Plain pointers: clearing or shrinking this vector deletes no page, so a page must also be
    // removed and deleted as a widget.
    std::vector<CloudFolderLevelPage*> pages_;
    // Turns null by itself once the sheet is deleted, so test it before each use.
    QPointer<QDialog> sheet_;
    bool appeared_ = false;
    bool closing_ = false;
};

// One folder level: the search field (file browser), the states and the rows.
class CloudFolderLevelPage final : public QWidget {
public:
    CloudFolderLevelPage(CloudBrowserModel& browser, CloudBrowserModel::Level& level, QWidget* parent);
    // Compares the serial copied at construction and does not read level_, so the test works even
    // when the level this page was built for is gone.
    bool shows(const CloudBrowserModel::Level& level) const { return level.serial == serial_; }
    QStackedWidget* states() const { return states_; }
    QListView* list() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    QCheckBox* showAllToggle() const { return showAll_; }
    QPushButton* showAllButton() const { return showAllButton_; }
    QPushButton* createHereButton() const { return createHere_; }
    QLabel* errorDescription() const { return errorDescription_; }
    void refresh();
    bool isCurrent() const;

private:
    CloudBrowserModel& browser_;
    CloudBrowserModel::Level& level_;
    std::uint64_t serial_;
    // Members with a nullptr default may stay null, depending on what the constructor builds, so
    // callers of their accessors must check.
    QLineEdit* search_ = nullptr;
    QStackedWidget* states_;
    QListView* list_;
    CloudFileListModel* rows_;
    // Empty until a version is recorded, which keeps "nothing shown yet" distinct from a real
    // version 0.
    std::optional<std::uint64_t> shownFilesVersion_;
    QCheckBox* showAll_ = nullptr;
    QLabel* errorDescription_;
    QPushButton* showAllButton_ = nullptr;
    QPushButton* createHere_ = nullptr;
};

}  // namespace tessaly
