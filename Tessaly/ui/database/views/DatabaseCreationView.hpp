#pragma once

// The new-database sheet: name, destination, master password and key file, the cipher and
// key derivation under "Advanced", the error banner and the creating overlay. The local road
// asks for a path with a save panel and the program writes the file itself.

#include <filesystem>
#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>

#include "Tessaly/ui/database/DatabaseCreationViewModel.hpp"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tessaly {

class PasswordInputRow;

class DatabaseCreationView final : public QDialog {
public:
    // The cloud folder picker of a provider; it calls back with the chosen account and folder.
    using CloudFolderPicker = std::function<QDialog*(
        QWidget* parent, DatabaseCreationDestinationChoice choice,
        std::function<void(const std::string& provider, const std::string& accountId,
                           const std::optional<std::string>& folderPath)>
            onSelect)>;

    DatabaseCreationView(std::shared_ptr<DatabaseCreationViewModel> model,
                         std::function<void(const CreatedDatabase&)> onCreated, QWidget* parent = nullptr,
                         CloudFolderPicker cloudFolderPicker = {});
    ~DatabaseCreationView() override;

    DatabaseCreationViewModel& model() { return *model_; }
    // The open save panel, if any (tests answer it instead of a user).
    QFileDialog* savePanel() const;
    // Where the panels' answers go.
    void destinationChosen(const std::filesystem::path& url);
    void keyFilePicked(const std::filesystem::path& url);
    static void setShowsFilePanels(bool shows);

private:
    void refresh();
    void startCreation();
    void presentSavePanel();
    void showAlert(const QString& title, const QString& message);

    std::shared_ptr<DatabaseCreationViewModel> model_;
    std::function<void(const CreatedDatabase&)> onCreated_;
    CloudFolderPicker cloudFolderPicker_;
    QLabel* banner_;
    QWidget* form_;
    QLineEdit* name_;
    QLabel* destinationHelp_;
    QComboBox* destination_;
    PasswordInputRow* password_;
    PasswordInputRow* confirm_;
    QLabel* weakNote_;
    QLabel* selectedKeyFile_;
    QPushButton* clearKeyFile_;
    QCheckBox* advanced_;
    QWidget* advancedBox_;
    QComboBox* cipher_;
    QComboBox* kdf_;
    QLabel* encryptionSummary_;
    QPushButton* create_;
    QWidget* overlay_;
    QPointer<QWidget> busy_;
    QPointer<QFileDialog> savePanel_;
};

}  // namespace tessaly
