/*
 * Drives both cloud browsers from one stack of folder levels whose root follows the session's
 * selected account. The constructor's observer brings the stack in line with the session's
 * accounts and selection, so code that changes the selection need not touch the levels itself.
 * Opening a folder pushes a level and going back pops one; both go through list(), which decides
 * whether the level's own model must load. A pick, a chosen folder, a failed sign-in or Cancel
 * sets closed_, which is not reset, so the close callback runs at most once.
 */
#include "Tessaly/ui/cloud/CloudBrowserModel.hpp"

#include <algorithm>
#include <utility>

namespace tessaly {

std::string dropboxLowUserWarningNote(std::string_view providerID) {
    if (providerID != "dropbox") return {};
    return "Note: Dropbox may warn that Calvento has low number of users. That is normal for an indie app. Calvento "
           "is open source and will only use the database file you choose to open or create.";
}

std::string cloudProviderSymbol(std::string_view providerID, std::string_view fallbackSymbol) {
    if (auto kind = cloudProviderKind(providerID)) return std::string(icon(*kind).name);
    return std::string(fallbackSymbol);
}

// environment_ is declared before session_, so it is already filled when session_ takes the
// resolver and account source from it; the parameter has been moved from by then.
CloudBrowserModel::CloudBrowserModel(Mode mode, std::string providerID, Environment environment, Callbacks callbacks)
    : mode_(mode),
      environment_(std::move(environment)),
      callbacks_(std::move(callbacks)),
      session_(std::move(providerID), environment_.resolver,
               environment_.accounts ? environment_.accounts : CloudFileBrowserSession::storedAccounts) {
    sessionSubscription_ = session_.registrar.observe([this](std::string_view property) {
        // The stack is synced before the property is passed on, so an observer of this registrar
        // already sees the levels that belong to the new selection.
        if (property == "selectedAccountID" || property == "accounts") syncRootLevel();
        registrar.notify(property);
    });
}

CloudBrowserModel::~CloudBrowserModel() {
    sessionSubscription_.cancel();
    disappear();
}

void CloudBrowserModel::appear() {
    const bool hadLevels = !levels_.empty();
    session_.reloadAccounts();
    syncRootLevel();
    // A new root level lists by itself; one shown before lists again.
    if (auto* level = topLevel(); level && hadLevels) list(*level, true);
}

void CloudBrowserModel::disappear() {
    for (auto& level : levels_) level->model->cancelLoad();
}

CloudBrowserModel::RootState CloudBrowserModel::rootState() const {
    if (!provider()) return RootState::unavailable;
    if (!session_.selectedAccount()) return RootState::signedOut;
    return RootState::browsing;
}

std::string CloudBrowserModel::rootTitle() const {
    auto resolved = provider();
    return resolved ? resolved->displayName() : "Cloud";
}

std::string CloudBrowserModel::title() const {
    if (rootState() == RootState::browsing && topLevel()) return levelTitle(*topLevel());
    return rootTitle();
}

std::string CloudBrowserModel::identifier(std::string_view element) const {
    return std::string(mode_ == Mode::databaseFile ? "cloud.browser." : "cloud.folder.") + std::string(element);
}

std::string CloudBrowserModel::signedOutTitle() const { return "Connect " + rootTitle(); }

std::string CloudBrowserModel::signedOutDescription() const {
    return "Sign in to browse your " + rootTitle() + (mode_ == Mode::databaseFile ? " databases." : " folders.");
}

std::string CloudBrowserModel::signedOutSymbol() const {
    auto resolved = provider();
    return cloudProviderSymbol(resolved ? resolved->id() : session_.providerID(),
                               resolved ? resolved->iconName() : "icloud");
}

// The separator flag is computed before the last item is added: with two accounts the third item
// gets it, with no account the single item does not.
std::vector<CloudBrowserModel::AccountMenuItem> CloudBrowserModel::accountMenu() const {
    std::vector<AccountMenuItem> items;
    for (const auto& account : session_.accounts()) items.push_back({account.displayName, account.id, false});
    items.push_back({"Connect Another Account", std::nullopt, !items.empty()});
    return items;
}

// Entries already listed outrank a running load, so listing again does not blank the level. In the
// picker, a folder holding three files and no subfolder has entries but no rows, which makes it
// empty, not a list.
CloudBrowserModel::LevelState CloudBrowserModel::levelState(const Level& level) const {
    const auto& model = *level.model;
    if (model.isLoading() && model.files().empty()) return LevelState::loading;
    if (model.errorMessage() && model.files().empty()) return LevelState::error;
    const auto& files = model.files();
    const bool listed = mode_ == Mode::databaseFile
                            ? !files.empty()
                            : std::any_of(files.begin(), files.end(), [](const CloudFile& file) { return file.isFolder; });
    if (listed) return LevelState::list;
    return LevelState::empty;
}

std::vector<CloudFile> CloudBrowserModel::rows(const Level& level) const { return *sharedRows(level); }

std::shared_ptr<const std::vector<CloudFile>> CloudBrowserModel::sharedRows(const Level& level) const {
    if (mode_ == Mode::databaseFile) return level.model->sharedFiles();
    std::vector<CloudFile> folders;
    for (const auto& file : level.model->files())
        if (file.isFolder) folders.push_back(file);
    return std::make_shared<const std::vector<CloudFile>>(std::move(folders));
}

// Takes the last non-empty piece of the path. The added slash ends the final piece, so
// "/Work/Keys" and "/Work/Keys/" both give "Keys"; a missing path, or one made of slashes alone,
// falls back to the account's name.
std::string CloudBrowserModel::levelTitle(const Level& level) const {
    if (level.path) {
        std::string last;
        std::string piece;
        for (char c : *level.path + "/") {
            if (c == '/') {
                if (!piece.empty()) last = piece;
                piece.clear();
            } else {
                piece.push_back(c);
            }
        }
        if (!last.empty()) return last;
    }
    return level.account.displayName;
}

std::string CloudBrowserModel::levelErrorTitle() const {
    return mode_ == Mode::databaseFile ? "Couldn\u2019t Load Files" : "Couldn\u2019t Load Folders";
}

std::string CloudBrowserModel::emptyTitle() const { return mode_ == Mode::databaseFile ? "No Databases" : "No Folders"; }

std::string CloudBrowserModel::emptyDescription() const {
    return mode_ == Mode::databaseFile ? "No KeePass databases were found in this location."
                                       : "This location has no subfolders.";
}

// Only the level on screen is listed again; those below pick up the new flag when goBack() lists
// them.
void CloudBrowserModel::setShowsAllFiles(bool flag) {
    if (mode_ != Mode::databaseFile) return;
    if (!setIfChanged(showsAllFiles_, flag, registrar, "showsAllFiles")) return;
    if (auto* level = topLevel()) list(*level, false);
}

void CloudBrowserModel::setSearchText(Level& level, std::string text) {
    level.model->setSearchText(std::move(text));
    if (&level == topLevel()) list(level, false);
}

// The key joins account, path, search text and flag, so an unforced call with unchanged inputs
// does nothing. Cancelling a load leaves lastKey as it was, so a level whose listing was cancelled
// needs force to load again.
void CloudBrowserModel::list(Level& level, bool force) {
    auto resolved = provider();
    if (!resolved) return;
    std::string key = level.model->listingKey(level.account.id, showsAllFiles_);
    if (!force && key == level.lastKey) return;
    level.lastKey = key;
    level.model->load(resolved, level.account.id, showsAllFiles_);
}

void CloudBrowserModel::syncRootLevel() {
    auto account = session_.selectedAccount();
    if (account && !levels_.empty() && levels_.front()->account == *account) return;
    // Another account (or none): its root replaces every level of the one before.
    showRootLevel(account);
}

void CloudBrowserModel::showRootLevel(const std::optional<CloudAccount>& account) {
    disappear();
    levels_.clear();
    if (account) pushLevel(*account, std::nullopt, rootTitle());
    registrar.notify("levels");
}

std::uint64_t CloudBrowserModel::rootLevelSerial() const { return levels_.empty() ? 0 : levels_.front()->serial; }

// With root serial 3 before the connect, 3 afterwards means the same level is still there and gets
// rebuilt; 4 means the session's observer has already replaced it. From an empty stack the serial
// goes from 0 to a higher one, so a first root is not listed twice.
void CloudBrowserModel::connected(std::uint64_t rootSerialBefore) {
    // A connect is the server's new answer for its account. When the account connected is
    // the one shown, neither the selection nor its levels changed, and an error from the old
    // credential would stay: the account starts again from its root, listed anew.
    if (!levels_.empty() && rootLevelSerial() == rootSerialBefore) showRootLevel(session_.selectedAccount());
}

// Callers announce "levels" themselves once the stack is final. The path is copied into the model
// before it is moved into the level, and the serial is incremented before use, so it starts at 1
// and leaves 0 to mean no level.
void CloudBrowserModel::pushLevel(const CloudAccount& account, std::optional<std::string> path,
                                  std::string displayPath) {
    auto level = std::make_unique<Level>();
    level->serial = ++lastLevelSerial_;
    level->account = account;
    level->model = std::make_unique<CloudFolderBrowserViewModel>(path, environment_.listing);
    level->path = std::move(path);
    level->displayPath = std::move(displayPath);
    levels_.push_back(std::move(level));
    list(*levels_.back(), true);
}

// The covered level's load is cancelled but its entries stay for the way back. Passing
// top->account by reference holds while the stack grows, because levels_ moves pointers and not
// the levels themselves.
void CloudBrowserModel::openFolder(const CloudFile& folder) {
    auto* top = topLevel();
    if (!top || !folder.isFolder) return;
    top->model->cancelLoad();
    pushLevel(top->account, folder.id, folder.path);
    registrar.notify("levels");
}

void CloudBrowserModel::goBack() {
    if (!canGoBack()) return;
    levels_.back()->model->cancelLoad();
    levels_.pop_back();
    // The level shows again: it lists again, keeping its entries on screen meanwhile.
    list(*levels_.back(), true);
    registrar.notify("levels");
}

void CloudBrowserModel::chooseAccount(const std::string& accountID) {
    if (session_.isAuthenticating()) return;
    session_.setSelectedAccountID(accountID);
}

void CloudBrowserModel::setManualConnectPresented(bool flag) {
    setIfChanged(isManualConnectPresented_, flag, registrar, "isManualConnectPresented");
}

void CloudBrowserModel::connect() {
    auto kind = cloudProviderKind(session_.providerID());
    if (kind == CloudProviderKind::webDAV || kind == CloudProviderKind::ftp) {
        setManualConnectPresented(true);
        return;
    }
    // Read before the sign-in, since authenticate() can replace the root level through the
    // session's observer and the old serial would be lost.
    const auto rootBefore = rootLevelSerial();
    auto result = session_.authenticate();
    if (result.kind == CloudFileBrowserAuthenticationResult::Kind::authenticated) connected(rootBefore);
    // A cancelled sign-in matches neither check and leaves the browser open.
    if (result.kind == CloudFileBrowserAuthenticationResult::Kind::failed && !closed_) {
        if (callbacks_.failure) callbacks_.failure(result.error);
        closed_ = true;
        if (callbacks_.close) callbacks_.close();
    }
}

void CloudBrowserModel::manualConnectSucceeded(const CloudAccount& account) {
    const auto rootBefore = rootLevelSerial();
    // The accounts are reloaded first because a selected id missing from the list counts as no
    // account, and selecting it early would clear the levels.
    session_.reloadAccounts();
    session_.setSelectedAccountID(account.id);
    connected(rootBefore);
    setManualConnectPresented(false);
}

void CloudBrowserModel::manualConnectCancelled() { setManualConnectPresented(false); }

void CloudBrowserModel::pick(const Level& level, const CloudFile& file) {
    if (closed_ || file.isFolder || !session_.selectedAccount()) return;
    // Set before the callbacks, so a second click or a call made from inside them finds the
    // browser closed and returns.
    closed_ = true;
    if (callbacks_.selectFile) callbacks_.selectFile(CloudDatabaseSelection{session_.providerID(), level.account, file});
    if (callbacks_.close) callbacks_.close();
}

void CloudBrowserModel::createHere(const Level& level) {
    if (closed_ || !session_.selectedAccount()) return;
    closed_ = true;
    if (callbacks_.selectFolder)
        callbacks_.selectFolder(CloudFolderSelection{session_.providerID(), level.account, level.path, level.displayPath});
    if (callbacks_.close) callbacks_.close();
}

void CloudBrowserModel::cancel() {
    if (auto resolved = provider()) resolved->cancelAuthentication();
    disappear();
    if (closed_) return;
    closed_ = true;
    if (callbacks_.close) callbacks_.close();
}

}  // namespace tessaly

std::size_t std::hash<tessaly::CloudFolderSelection>::operator()(
    const tessaly::CloudFolderSelection& selection) const noexcept {
    std::size_t seed = std::hash<std::string>()(selection.provider);
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<tessaly::CloudAccount>()(selection.account));
    // Whether there is a path is mixed in as 1 or 0, so a missing path and an empty one, which
    // compare unequal, also take different steps here.
    combine(selection.folderPath ? 1 : 0);
    if (selection.folderPath) combine(std::hash<std::string>()(*selection.folderPath));
    combine(std::hash<std::string>()(selection.displayPath));
    return seed;
}
