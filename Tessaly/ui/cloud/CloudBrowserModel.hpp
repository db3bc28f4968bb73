#pragma once

// What the two cloud browsers decide: the database file browser (pick a .kdbx file in an
// account) and the destination folder picker (choose the folder a new database goes to).
// Both choose or connect an account through a CloudFileBrowserSession and push one folder
// level per opened folder, each with its own listing model. Every level keeps the account
// it was opened for; choosing another account returns to that account's root, so a pick
// never pairs one account with another account's path. Main thread; Qt-free.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/ui/cloud/CloudFileBrowserSession.hpp"
#include "Tessaly/ui/cloud/CloudFolderBrowserViewModel.hpp"

namespace tessaly {

// The folder chosen for a new cloud database.
struct CloudFolderSelection {
    std::string provider;  // the id the picker was opened for
    CloudAccount account;
    std::optional<std::string> folderPath;  // none: the account's root
    std::string displayPath;                // the provider's name at the root, else the folder's path

    bool operator==(const CloudFolderSelection&) const = default;
};

// The Dropbox footnote under the sign-in prompt; empty for every other provider.
std::string dropboxLowUserWarningNote(std::string_view providerID);

// The system symbol of a provider kind; the fallback for ids that name no kind.
std::string cloudProviderSymbol(std::string_view providerID, std::string_view fallbackSymbol);

class CloudBrowserModel {
public:
    enum class Mode { databaseFile, destinationFolder };
    enum class RootState { unavailable, signedOut, browsing };
    enum class LevelState { loading, error, list, empty };

    struct Environment {
        CloudFolderBrowserViewModel::Environment listing;
        CloudFileBrowserSession::ProviderResolver resolver = CloudFileBrowserSession::defaultProviderResolver;
        CloudFileBrowserSession::AccountSource accounts;  // none: the stored accounts
    };

    struct Callbacks {
        std::function<void(const CloudDatabaseSelection&)> selectFile;
        std::function<void(const CloudFolderSelection&)> selectFolder;
        std::function<void(std::exception_ptr)> failure;
        // The browser closes itself: after a pick, a failed sign-in and Cancel.
        std::function<void()> close;
    };

    struct Level {
        // Never shared by two levels of a browser: a level made where a released one lay
        // is told apart from it by this, not by its address.
        std::uint64_t serial = 0;
        CloudAccount account;
        std::optional<std::string> path;  // none: the account's root
        std::string displayPath;
        std::unique_ptr<CloudFolderBrowserViewModel> model;
        std::string lastKey;
    };

    struct AccountMenuItem {
        std::string title;
        std::optional<std::string> accountID;  // none: "Connect Another Account"
        bool separatorBefore = false;
        bool operator==(const AccountMenuItem&) const = default;
    };

    CloudBrowserModel(Mode mode, std::string providerID, Environment environment, Callbacks callbacks);
    ~CloudBrowserModel();

    // Properties: "levels", "showsAllFiles", "isManualConnectPresented"; the session's own
    // ("accounts", "selectedAccountID", "isAuthenticating") are announced here too.
    ObservationRegistrar registrar;

    Mode mode() const { return mode_; }
    CloudFileBrowserSession& session() { return session_; }
    const CloudFileBrowserSession& session() const { return session_; }
    std::shared_ptr<CloudProvider> provider() const { return session_.provider(); }

    // The browser came on screen: reload the accounts (and list the selected one's root).
    void appear();
    // It left the screen: no listing keeps running.
    void disappear();

    RootState rootState() const;
    // The title of what is on screen: the top level's, else the provider's name ("Cloud").
    std::string title() const;
    std::string rootTitle() const;
    std::string identifier(std::string_view element) const;  // "cloud.browser." or "cloud.folder." + element

    // Texts of the root states.
    static std::string unavailableTitle() { return "Cloud Provider Unavailable"; }
    static std::string unavailableDescription() { return "This cloud provider is not available in the current build."; }
    std::string signedOutTitle() const;
    std::string signedOutDescription() const;
    std::string signedOutSymbol() const;
    bool isConnectEnabled() const { return !session_.isAuthenticating(); }
    bool showsAccountMenu() const { return provider() != nullptr; }
    bool isAccountMenuEnabled() const { return !session_.isAuthenticating(); }
    std::vector<AccountMenuItem> accountMenu() const;

    // The folder levels on the navigation stack: the account's root first.
    const std::vector<std::unique_ptr<Level>>& levels() const { return levels_; }
    Level* topLevel() const { return levels_.empty() ? nullptr : levels_.back().get(); }
    LevelState levelState(const Level& level) const;
    // The rows of a level: every entry for the file browser, the folders for the picker.
    std::vector<CloudFile> rows(const Level& level) const;
    // The same rows, the file browser's shared with the level's listing.
    std::shared_ptr<const std::vector<CloudFile>> sharedRows(const Level& level) const;
    std::string levelTitle(const Level& level) const;
    std::string levelErrorTitle() const;
    std::string emptyTitle() const;
    std::string emptyDescription() const;
    std::string emptySymbol() const { return mode_ == Mode::databaseFile ? "doc" : "folder"; }
    // "Show All Files" in the empty state: the file browser's, while all files are not shown.
    bool showsAllFilesButton() const { return mode_ == Mode::databaseFile && !showsAllFiles_; }

    bool showsAllFiles() const { return showsAllFiles_; }
    void setShowsAllFiles(bool flag);
    void setSearchText(Level& level, std::string text);

    // Navigation.
    void openFolder(const CloudFile& folder);
    bool canGoBack() const { return levels_.size() > 1; }
    void goBack();

    // Actions.
    void chooseAccount(const std::string& accountID);
    // "Connect" and "Connect Another Account": the manual sheet for WebDAV and FTP, else the
    // provider's interactive sign-in.
    void connect();
    bool isManualConnectPresented() const { return isManualConnectPresented_; }
    // A connect that succeeds shows the connected account's root, listed anew, also when
    // that account is the one already shown.
    void manualConnectSucceeded(const CloudAccount& account);
    void manualConnectCancelled();
    // A file row of the level was clicked (the file browser).
    void pick(const Level& level, const CloudFile& file);
    // "Create Here" on the level (the picker); never disabled.
    void createHere(const Level& level);
    void cancel();

private:
    void syncRootLevel();
    void showRootLevel(const std::optional<CloudAccount>& account);
    std::uint64_t rootLevelSerial() const;  // 0: no level
    // After a successful connect, given the root level's serial from before it.
    void connected(std::uint64_t rootSerialBefore);
    void pushLevel(const CloudAccount& account, std::optional<std::string> path, std::string displayPath);
    void list(Level& level, bool force);
    void setManualConnectPresented(bool flag);

    Mode mode_;
    Environment environment_;
    Callbacks callbacks_;
    CloudFileBrowserSession session_;
    std::vector<std::unique_ptr<Level>> levels_;
    std::uint64_t lastLevelSerial_ = 0;
    bool showsAllFiles_ = false;
    bool isManualConnectPresented_ = false;
    bool closed_ = false;
    ObservationRegistrar::Subscription sessionSubscription_;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::CloudFolderSelection> {
    std::size_t operator()(const tessaly::CloudFolderSelection& selection) const noexcept;
};
