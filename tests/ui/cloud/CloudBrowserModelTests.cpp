/*
 * Tests the cloud browser in three layers: the session that holds accounts and signs in, the model
 * that lists one folder, and the browser that stacks folder levels on both. A scripted provider
 * answers listings and sign-ins, and queues advanced by hand decide when a worker runs and when
 * its answer is applied. That makes stale, cancelled and late answers repeatable. The fixtures
 * lend references to themselves through their callbacks, so in each test the fixture is declared
 * before the object under test and outlives it.
 */
#include <gtest/gtest.h>

#include "CloudTestSupport.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/ui/cloud/CloudBrowserModel.hpp"

using namespace tessaly;
using namespace cloudtest;

namespace {

CloudAccount account(const std::string& id, const std::string& name, const std::string& provider = "webdav") {
    return {id, name, provider};
}

// A session over accounts the test sets, with the scripted provider for every id it knows.
struct SessionFixture {
    // The resolver and the source below read this object's members whenever they are called, so a
    // test may change the accounts after the session was built. The session must not outlive the
    // fixture.
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::vector<CloudAccount> stored;
    // Knows "webdav" and nothing else; another id gives null, which is how the tests get a session
    // without a provider.
    CloudFileBrowserSession::ProviderResolver resolver = [this](std::string_view id) -> std::shared_ptr<CloudProvider> {
        return id == "webdav" ? provider : nullptr;
    };
    CloudFileBrowserSession::AccountSource source = [this](std::string_view) { return stored; };
};


}  // namespace

TEST(CloudFileBrowserSessionTest, ReloadKeepsAListedSelectionElseTakesTheFirst) {
    // One row is one reload. The rule: a selected id that is still listed stays, otherwise the
    // first account is taken, and with no accounts the selection becomes empty.
    struct Case {
        const char* name;
        std::vector<CloudAccount> stored;
        std::optional<std::string> selectedBefore;
        std::optional<std::string> selectedAfter;
    };
    const std::vector<Case> cases = {
        {"nothing stored", {}, std::nullopt, std::nullopt},
        {"first when nothing was selected", {account("a", "Anna"), account("b", "Bert")}, std::nullopt, "a"},
        {"kept when still listed, not first", {account("a", "Anna"), account("b", "Bert")}, "b", "b"},
        {"first when the selected one is gone", {account("a", "Anna"), account("c", "Cleo")}, "b", "a"},
        {"none when all are gone", {}, "b", std::nullopt},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        f.stored = c.stored;
        CloudFileBrowserSession session("webdav", f.resolver, f.source);
        // Set while the session's list is still empty, so the setter accepts an id it can't find.
        // Sorting that out is left to the reload.
        session.setSelectedAccountID(c.selectedBefore);
        session.reloadAccounts();
        EXPECT_EQ(session.selectedAccountID(), c.selectedAfter) << c.name;
        // The id and the record have to agree after a reload: an id is selected exactly when a
        // matching account is found.
        EXPECT_EQ(session.selectedAccount().has_value(), c.selectedAfter.has_value()) << c.name;
    }
}

TEST(CloudFileBrowserSessionTest, SelectionOfAnUnlistedIdIsNothingUntilTheNextReload) {
    SessionFixture f;
    f.stored = {account("a", "Anna")};
    CloudFileBrowserSession session("webdav", f.resolver, f.source);
    session.reloadAccounts();
    std::vector<std::string> seen;
    // Subscribed after the first reload, so that its notifications are not part of the log.
    auto subscription = session.registrar.observe([&](std::string_view p) { seen.emplace_back(p); });
    session.setSelectedAccountID("zzz");
    EXPECT_FALSE(session.selectedAccount());
    session.setSelectedAccountID("zzz");  // equal: no notification
    session.reloadAccounts();             // the same accounts: only the selection changes
    EXPECT_EQ(session.selectedAccountID(), "a");
    // One entry for selecting "zzz" and one for the reload that falls back to "a". The account
    // list was equal before and after, so it adds no entry of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"selectedAccountID", "selectedAccountID"}));
}

TEST(CloudFileBrowserSessionTest, AuthenticateOutcomes) {
    // No provider: failed with invalidConfiguration, isAuthenticating never touched.
    {
        SessionFixture f;
        CloudFileBrowserSession session("dropbox", f.resolver, f.source);
        std::vector<std::string> seen;
        auto subscription = session.registrar.observe([&](std::string_view p) { seen.emplace_back(p); });
        auto result = session.authenticate();
        // Has to stop the test on a mismatch: rethrowing an empty exception pointer below would be
        // undefined behaviour.
        ASSERT_EQ(result.kind, CloudFileBrowserAuthenticationResult::Kind::failed);
        // The failure is carried as an exception pointer, so its type and code can be examined
        // only by throwing it again.
        try {
            std::rethrow_exception(result.error);
        } catch (const CloudProviderError& error) {
            EXPECT_EQ(error.code(), CloudProviderErrorCode::invalidConfiguration);
        }
        EXPECT_TRUE(seen.empty());
    }
    // The default resolver has no provider for Dropbox either.
    EXPECT_EQ(CloudFileBrowserSession::defaultProviderResolver("dropbox"), nullptr);
    EXPECT_EQ(CloudFileBrowserSession::defaultProviderResolver("onedrive"), nullptr);
    // Cancelled: reloaded, not authenticating afterwards.
    {
        SessionFixture f;
        CloudFileBrowserSession session("webdav", f.resolver, f.source);
        // Stored after the session was built, so finding one account at the end proves that a
        // cancelled sign-in reloads the list too.
        f.stored = {account("a", "Anna")};
        bool sawAuthenticating = false;
        // Runs in the middle of authenticate(), the one moment at which the flag can be seen set.
        // The exception that follows must not leave it set.
        f.provider->signIn = [&]() -> CloudAccount {
            sawAuthenticating = session.isAuthenticating();
            throw CloudProviderError(CloudProviderErrorCode::authenticationCancelled);
        };
        EXPECT_EQ(session.authenticate().kind, CloudFileBrowserAuthenticationResult::Kind::cancelled);
        EXPECT_TRUE(sawAuthenticating);
        EXPECT_FALSE(session.isAuthenticating());
        EXPECT_EQ(session.accounts().size(), 1u);
    }
    // Success selects the new account over an earlier selection.
    {
        SessionFixture f;
        f.stored = {account("a", "Anna")};
        CloudFileBrowserSession session("webdav", f.resolver, f.source);
        session.reloadAccounts();
        // The new account goes into the store before the sign-in returns, because the session
        // takes its list from there. "a" would survive a plain reload, so ending at "z" shows that
        // the result is selected on purpose.
        f.provider->signIn = [&] {
            f.stored.push_back(account("z", "Zed"));
            return account("z", "Zed");
        };
        auto result = session.authenticate();
        EXPECT_EQ(result.kind, CloudFileBrowserAuthenticationResult::Kind::authenticated);
        EXPECT_EQ(session.selectedAccountID(), "z");
    }
    // Another failure is handed back unchanged.
    {
        SessionFixture f;
        CloudFileBrowserSession session("webdav", f.resolver, f.source);
        // Not a provider error, so it must be neither taken for a cancellation nor wrapped: the
        // text still reads "boom".
        f.provider->signIn = []() -> CloudAccount { throw std::runtime_error("boom"); };
        auto result = session.authenticate();
        EXPECT_EQ(result.kind, CloudFileBrowserAuthenticationResult::Kind::failed);
        EXPECT_EQ(cloudErrorText(result.error), "boom");
        EXPECT_FALSE(session.isAuthenticating());
    }
}

// MARK: the listing model

struct ListingFixture {
    ManualMainQueue mainQueue;
    StepWorkers workers;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    // Keeps the addresses of the two queues above, so this object must stay where it is and
    // outlive the models built from it.
    CloudFolderBrowserViewModel::Environment environment{&mainQueue, &workers};
};

// The key joins account, path, search text and the all-files flag with bars. It uses the text as
// typed while the query is trimmed: " db\n" stays whole in the key but asks for "db", and two
// blanks change the key although there is no query.
TEST(CloudFolderBrowserViewModelTest, KeyAndQuery) {
    ListingFixture f;
    CloudFolderBrowserViewModel root(std::nullopt, f.environment);
    EXPECT_EQ(root.listingKey("acc", false), "acc|||false");
    EXPECT_FALSE(root.isLoading());
    EXPECT_TRUE(root.files().empty());
    root.setSearchText("  ");
    EXPECT_EQ(root.searchQuery(), std::nullopt);
    EXPECT_EQ(root.listingKey("acc", true), "acc||  |true");
    CloudFolderBrowserViewModel sub("/Team", f.environment);
    sub.setSearchText(" db\n");
    EXPECT_EQ(sub.searchQuery(), "db");
    EXPECT_EQ(sub.listingKey("acc", false), "acc|/Team| db\n|false");
}

// Two listings are started and their workers run in reverse order. Starting the second one cancels
// the first, so the provider is asked once and only "/b.kdbx" can show up.
TEST(CloudFolderBrowserViewModelTest, OnlyTheNewestListingIsAppliedWhateverOrderTheAnswersCome) {
    ListingFixture f;
    // Listings are scripted by account and path; a model without a path asks for the root, "/".
    f.provider->listings["acc|/"] = {file("/a.kdbx")};
    CloudFolderBrowserViewModel model(std::nullopt, f.environment);
    model.load(f.provider, "acc", false);
    model.setSearchText("b");
    f.provider->listings["acc|/"] = {file("/b.kdbx")};
    model.load(f.provider, "acc", false);
    // The second answer first, then the first one.
    f.workers.run(1);
    f.workers.run(0);
    f.mainQueue.runUntilIdle();
    EXPECT_FALSE(model.isLoading());
    // The first listing was cancelled before it ran: only the second one asked.
    ASSERT_EQ(f.provider->calls.size(), 1u);
    EXPECT_EQ(f.provider->calls[0].query, "b");
    EXPECT_EQ(model.files(), (std::vector<CloudFile>{file("/b.kdbx")}));
    // The counter goes up with each load, including the one that was cancelled before it asked.
    EXPECT_EQ(model.loadGeneration(), 2u);
}

TEST(CloudFolderBrowserViewModelTest, AnAnswerThatArrivesAfterANewerStartIsDropped) {
    ListingFixture f;
    f.provider->listings["acc|/"] = {file("/old.kdbx")};
    CloudFolderBrowserViewModel model(std::nullopt, f.environment);
    // A listing has two stages: the worker asks the provider, then the main queue applies the
    // answer. The test starts a newer listing between the two, when it is too late to stop the
    // first one from asking.
    model.load(f.provider, "acc", false);
    f.workers.run(0);  // answered, not yet applied
    f.provider->listings["acc|/"] = {file("/new.kdbx")};
    model.load(f.provider, "acc", true);
    f.mainQueue.runUntilIdle();
    // The old answer must not end the loading either, since the flag now belongs to the newer
    // listing.
    EXPECT_TRUE(model.isLoading()) << "the stale answer settles nothing";
    EXPECT_TRUE(model.files().empty());
    f.workers.runAll();
    f.mainQueue.runUntilIdle();
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(model.files(), (std::vector<CloudFile>{file("/new.kdbx")}));
}

TEST(CloudFolderBrowserViewModelTest, FailureAfterSuccessEmptiesAndTheNextSuccessClears) {
    ListingFixture f;
    f.provider->listings["acc|/"] = {file("/a.kdbx")};
    CloudFolderBrowserViewModel model(std::nullopt, f.environment);
    // Workers first, because they are what puts the answers on the main queue.
    auto settle = [&] {
        f.workers.runAll();
        f.mainQueue.runUntilIdle();
    };
    model.load(f.provider, "acc", false);
    settle();
    EXPECT_EQ(model.files().size(), 1u);
    // Applies to a single call: the load after this one succeeds without a reset.
    f.provider->failNext = [] { throw CloudProviderError(CloudProviderErrorCode::networkUnavailable); };
    model.load(f.provider, "acc", false);
    EXPECT_EQ(model.files().size(), 1u) << "entries stay while the listing runs";
    settle();
    // After a failure the old entries go, so the error is not shown together with a listing that
    // may no longer hold.
    EXPECT_TRUE(model.files().empty());
    EXPECT_EQ(model.errorMessage(), CloudProviderError(CloudProviderErrorCode::networkUnavailable).what());
    model.load(f.provider, "acc", false);
    settle();
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(model.files().size(), 1u);
}

// A cancelled request is not a failure to show: the entries stay and no message is set. This is
// the opposite of other errors, which empty the list.
TEST(CloudFolderBrowserViewModelTest, ACancellationErrorOnlyEndsTheLoading) {
    ListingFixture f;
    f.provider->listings["acc|/"] = {file("/a.kdbx")};
    CloudFolderBrowserViewModel model(std::nullopt, f.environment);
    model.load(f.provider, "acc", false);
    f.workers.runAll();
    f.mainQueue.runUntilIdle();
    f.provider->failNext = [] { throw URLError(URLErrorCode::cancelled); };
    model.load(f.provider, "acc", false);
    f.workers.runAll();
    f.mainQueue.runUntilIdle();
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(model.files().size(), 1u);
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    // A listing cancelled by its task changes nothing at all.
    model.load(f.provider, "acc", false);
    // Stops the listing before its worker has run. Neither the call nor the cancelled work touches
    // the flag, so loading still reads true.
    model.cancelLoad();
    f.workers.runAll();
    f.mainQueue.runUntilIdle();
    EXPECT_TRUE(model.isLoading());
}

TEST(CloudFolderBrowserViewModelTest, AModelGoneBeforeTheAnswerIsLeftAlone) {
    ListingFixture f;
    f.provider->listings["acc|/"] = {file("/a.kdbx")};
    auto model = std::make_unique<CloudFolderBrowserViewModel>(std::nullopt, f.environment);
    model->load(f.provider, "acc", false);
    // Leaves the answer waiting on the main queue, so the model is destroyed at the point where a
    // queued callback still refers to it. That callback has to notice and do nothing.
    f.workers.runAll();
    model.reset();
    EXPECT_NO_FATAL_FAILURE(f.mainQueue.runUntilIdle());
}

// MARK: the browsers

struct BrowserFixture : ListingFixture {
    std::vector<CloudAccount> stored;
    std::vector<CloudDatabaseSelection> files;
    std::vector<CloudFolderSelection> folders;
    std::vector<std::string> failures;
    int closes = 0;
    std::string interactiveID;  // a provider id that signs in interactively and resolves

    // The resolver, the account source and the callbacks all point back at this fixture, and the
    // listing environment points at its queues. The returned browser must be destroyed first.
    std::unique_ptr<CloudBrowserModel> make(CloudBrowserModel::Mode mode, const std::string& providerID) {
        CloudBrowserModel::Environment environment;
        environment.listing = this->environment;
        environment.resolver = [this](std::string_view id) -> std::shared_ptr<CloudProvider> {
            if (id == "webdav" || id == "ftp" || (!interactiveID.empty() && id == interactiveID)) {
                // Replaces the provider when the ids differ, which drops whatever was scripted on
                // the old one. A test that scripts before the browser first resolves must create a
                // provider with the right id itself.
                if (provider->id() != id) provider = std::make_shared<ScriptedProvider>(std::string(id));
                return provider;
            }
            return nullptr;
        };
        environment.accounts = [this](std::string_view) { return stored; };
        CloudBrowserModel::Callbacks callbacks;
        callbacks.selectFile = [this](const CloudDatabaseSelection& s) { files.push_back(s); };
        callbacks.selectFolder = [this](const CloudFolderSelection& s) { folders.push_back(s); };
        // Kept as text, since exception pointers can't be compared by what they hold.
        callbacks.failure = [this](std::exception_ptr e) { failures.push_back(cloudErrorText(e)); };
        callbacks.close = [this] { ++closes; };
        return std::make_unique<CloudBrowserModel>(mode, providerID, environment, callbacks);
    }
    // Repeats until both queues are empty: a worker posts to the main queue, and what runs there
    // can start another worker. One pass could leave a listing half done.
    void settle() {
        while (!workers.tasks.empty() || mainQueue.pendingCount() > 0) {
            workers.runAll();
            mainQueue.runUntilIdle();
        }
    }
};

// The resolver returns null for this id. The browser then says so instead of reporting a failure,
// and closing it still works.
TEST(CloudBrowserModelTest, ProviderWithoutBackEndIsUnavailable) {
    for (auto mode : {CloudBrowserModel::Mode::databaseFile, CloudBrowserModel::Mode::destinationFolder}) {
        BrowserFixture f;
        auto browser = f.make(mode, "onedrive");
        browser->appear();
        EXPECT_EQ(browser->rootState(), CloudBrowserModel::RootState::unavailable);
        EXPECT_EQ(browser->title(), "Cloud");
        EXPECT_FALSE(browser->showsAccountMenu());
        browser->cancel();
        EXPECT_EQ(f.closes, 1);
        EXPECT_TRUE(f.files.empty() && f.folders.empty() && f.failures.empty());
    }
}

TEST(CloudBrowserModelTest, SignedOutTextsAndConnectOpensTheManualSheet) {
    // Both modes are covered with a different provider each, so the texts have to follow the
    // provider's name and the mode's wording, databases or folders.
    struct Case {
        CloudBrowserModel::Mode mode;
        const char* provider;
        const char* description;
        const char* connectIdentifier;
    };
    const std::vector<Case> cases = {
        {CloudBrowserModel::Mode::databaseFile, "ftp", "Sign in to browse your FTP databases.", "cloud.browser.connect.button"},
        {CloudBrowserModel::Mode::destinationFolder, "webdav", "Sign in to browse your WebDAV folders.",
         "cloud.folder.connect.button"},
    };
    for (const auto& c : cases) {
        BrowserFixture f;
        auto browser = f.make(c.mode, c.provider);
        browser->appear();
        EXPECT_EQ(browser->rootState(), CloudBrowserModel::RootState::signedOut);
        EXPECT_EQ(browser->signedOutTitle(), std::string("Connect ") + (c.provider == std::string("ftp") ? "FTP" : "WebDAV"));
        EXPECT_EQ(browser->signedOutDescription(), c.description);
        EXPECT_EQ(dropboxLowUserWarningNote(c.provider), "");
        EXPECT_EQ(browser->identifier("connect.button"), c.connectIdentifier);
        // Without accounts the menu holds the connect item alone, and its flag is false. Once
        // accounts stand above it, the flag is true.
        EXPECT_EQ(browser->accountMenu(),
                  (std::vector<CloudBrowserModel::AccountMenuItem>{{"Connect Another Account", std::nullopt, false}}));
        // For these providers connecting only opens the form; the account arrives later through
        // manualConnectSucceeded.
        browser->connect();
        EXPECT_TRUE(browser->isManualConnectPresented());
        EXPECT_EQ(f.provider->cancelAuthenticationCalls, 0) << "no interactive sign-in for WebDAV and FTP";

        // The form connected: the new account is selected and its root listed.
        f.stored = {{"n1", "alice@host", c.provider}};
        f.provider->listings["n1|/"] = {folder("/Team"), file("/a.kdbx")};
        browser->manualConnectSucceeded(f.stored[0]);
        EXPECT_FALSE(browser->isManualConnectPresented());
        f.settle();
        EXPECT_EQ(browser->rootState(), CloudBrowserModel::RootState::browsing);
        ASSERT_EQ(browser->levels().size(), 1u);
        EXPECT_EQ(browser->title(), "alice@host");
        EXPECT_EQ(browser->levelState(*browser->topLevel()), CloudBrowserModel::LevelState::list);
    }
    EXPECT_NE(dropboxLowUserWarningNote("dropbox"), "");
}

// Goes one folder deep, switches the account there, then picks. The selection must name the
// account of the level shown, not the one used when the browser opened.
TEST(CloudBrowserModelTest, SwitchingTheAccountAtDepthReturnsToTheRootAndPicksUseTheLevelsAccount) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "webdav"}, {"b", "Bert", "webdav"}};
    f.provider->listings["a|/"] = {folder("/Team")};
    f.provider->listings["a|/Team"] = {file("/Team/a.kdbx")};
    f.provider->listings["b|/"] = {file("/b.kdbx")};
    auto browser = f.make(CloudBrowserModel::Mode::databaseFile, "webdav");
    browser->appear();
    f.settle();
    browser->openFolder(browser->rows(*browser->topLevel()).at(0));
    f.settle();
    ASSERT_EQ(browser->levels().size(), 2u);
    EXPECT_EQ(browser->title(), "Team");
    const auto* deep = browser->topLevel();
    // Copied, because the levels of account "a" and their rows are gone after the switch.
    auto deepFile = browser->rows(*deep).at(0);

    browser->chooseAccount("b");
    f.settle();
    ASSERT_EQ(browser->levels().size(), 1u) << "another account starts at its root";
    EXPECT_EQ(browser->topLevel()->account.id, "b");
    EXPECT_EQ(browser->rows(*browser->topLevel()), (std::vector<CloudFile>{file("/b.kdbx")}));

    // A pick reports the file with its account record and asks to close.
    browser->pick(*browser->topLevel(), browser->rows(*browser->topLevel()).at(0));
    ASSERT_EQ(f.files.size(), 1u);
    EXPECT_EQ(f.files[0], (CloudDatabaseSelection{"webdav", {"b", "Bert", "webdav"}, file("/b.kdbx")}));
    EXPECT_EQ(f.closes, 1);
    // The browser has finished after the first pick, so a second one, even with another file, must
    // not be reported.
    browser->pick(*browser->topLevel(), deepFile);
    EXPECT_EQ(f.files.size(), 1u) << "one pick per presentation";
}

TEST(CloudBrowserModelTest, SearchAndShowAllFilesListAgain) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "webdav"}};
    // An empty listing, not a missing one: a path that isn't scripted fails and would give the
    // error state instead.
    f.provider->listings["a|/"] = {};
    auto browser = f.make(CloudBrowserModel::Mode::databaseFile, "webdav");
    browser->appear();
    f.settle();
    auto* root = browser->topLevel();
    EXPECT_EQ(browser->levelState(*root), CloudBrowserModel::LevelState::empty);
    EXPECT_TRUE(browser->showsAllFilesButton());
    browser->setShowsAllFiles(true);
    f.settle();
    EXPECT_FALSE(browser->showsAllFilesButton());
    // Asked as "db", without the blanks around it.
    browser->setSearchText(*root, "  db ");
    f.settle();
    browser->setSearchText(*root, "");
    f.settle();
    std::vector<std::pair<std::optional<std::string>, bool>> asked;
    // Reduces each call to its query and flag, leaving four in order: appearing, showing all
    // files, searching, and clearing the search. Clearing asks without a query, not with an empty
    // one.
    for (const auto& call : f.provider->calls) asked.emplace_back(call.query, call.allFiles);
    EXPECT_EQ(asked, (std::vector<std::pair<std::optional<std::string>, bool>>{
                         {std::nullopt, false}, {std::nullopt, true}, {"db", true}, {std::nullopt, true}}));
}

TEST(CloudBrowserModelTest, LevelStatesKeepEntriesWhileListingAgain) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "webdav"}};
    auto browser = f.make(CloudBrowserModel::Mode::databaseFile, "webdav");
    browser->appear();
    auto* root = browser->topLevel();
    // There is nothing to show yet, so the running listing decides the state. Below, with entries
    // present, a running listing leaves the state at list.
    EXPECT_EQ(browser->levelState(*root), CloudBrowserModel::LevelState::loading);
    f.settle();  // no listing scripted: fileNotFound
    EXPECT_EQ(browser->levelState(*root), CloudBrowserModel::LevelState::error);
    EXPECT_EQ(browser->levelErrorTitle(), "Couldn\u2019t Load Files");
    f.provider->listings["a|/"] = {file("/a.kdbx")};
    browser->setShowsAllFiles(true);
    f.settle();
    // Starts a listing that isn't settled on purpose. The model is loading, but the entry from the
    // previous answer keeps the level on list.
    browser->setShowsAllFiles(false);
    EXPECT_TRUE(root->model->isLoading());
    EXPECT_EQ(browser->levelState(*root), CloudBrowserModel::LevelState::list);
}

TEST(CloudBrowserModelTest, FolderPickerCreatesHereAtEveryDepth) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "ftp"}};
    // Created before the listings are scripted, because the resolver would otherwise put a new
    // provider in its place.
    f.provider = std::make_shared<ScriptedProvider>("ftp");
    f.provider->listings["a|/"] = {folder("/Team"), file("/x.kdbx")};
    f.provider->listings["a|/Team"] = {folder("/Team/Deep"), file("/Team/y.kdbx")};
    f.provider->listings["a|/Team/Deep"] = {file("/Team/Deep/z.kdbx")};
    auto browser = f.make(CloudBrowserModel::Mode::destinationFolder, "ftp");
    browser->appear();
    f.settle();
    EXPECT_EQ(browser->rows(*browser->topLevel()), (std::vector<CloudFile>{folder("/Team")})) << "folders only";
    browser->openFolder(folder("/Team"));
    f.settle();
    browser->openFolder(folder("/Team/Deep"));
    f.settle();
    // "/Team/Deep" does contain a file, but in this mode only folders count as rows, so the level
    // is empty.
    EXPECT_EQ(browser->levelState(*browser->topLevel()), CloudBrowserModel::LevelState::empty);
    EXPECT_EQ(browser->emptyTitle(), "No Folders");
    browser->createHere(*browser->topLevel());
    ASSERT_EQ(f.folders.size(), 1u);
    // Below the root the path also serves as the text to show. At the root there is no path, and
    // the provider's name "WebDAV" stands in the text.
    EXPECT_EQ(f.folders[0], (CloudFolderSelection{"ftp", {"a", "Anna", "ftp"}, "/Team/Deep", "/Team/Deep"}));

    BrowserFixture g;
    g.stored = {{"a", "Anna", "webdav"}};
    auto root = g.make(CloudBrowserModel::Mode::destinationFolder, "webdav");
    root->appear();
    g.settle();  // the listing failed: "Create Here" still works
    EXPECT_EQ(root->levelState(*root->topLevel()), CloudBrowserModel::LevelState::error);
    EXPECT_EQ(root->levelErrorTitle(), "Couldn\u2019t Load Folders");
    // Creating needs only the level's account and path, not its entries, so a failed listing
    // doesn't prevent it.
    root->createHere(*root->topLevel());
    ASSERT_EQ(g.folders.size(), 1u);
    EXPECT_EQ(g.folders[0], (CloudFolderSelection{"webdav", {"a", "Anna", "webdav"}, std::nullopt, "WebDAV"}));
    // Unequal values may share a hash in general; this pair shows that the fields take part in it.
    EXPECT_NE(std::hash<CloudFolderSelection>()(g.folders[0]), std::hash<CloudFolderSelection>()(f.folders[0]));
}

TEST(CloudBrowserModelTest, LevelTitles) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "webdav"}};
    auto browser = f.make(CloudBrowserModel::Mode::destinationFolder, "webdav");
    // A path with nothing but slashes is the root and gets the account's name. Otherwise the last
    // part that isn't empty is used, so "/Team/" gives "Team".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Anna"}, {"/", "Anna"}, {"//", "Anna"}, {"/Team/", "Team"}, {"/Team/Deep", "Deep"}};
    for (const auto& [path, title] : cases) {
        // Filled in by hand, without a model and without appearing: the title needs only the
        // account and the path.
        CloudBrowserModel::Level level;
        level.account = f.stored[0];
        level.path = path;
        EXPECT_EQ(browser->levelTitle(level), title) << path.value_or("(root)");
    }
}

TEST(CloudBrowserModelTest, MenuBackAndCancel) {
    BrowserFixture f;
    f.stored = {{"a", "Anna", "webdav"}, {"b", "bert", "webdav"}};
    f.provider->listings["a|/"] = {folder("/T")};
    f.provider->listings["a|/T"] = {};
    auto browser = f.make(CloudBrowserModel::Mode::databaseFile, "webdav");
    browser->appear();
    f.settle();
    EXPECT_EQ(browser->accountMenu(), (std::vector<CloudBrowserModel::AccountMenuItem>{
                                          {"Anna", "a", false}, {"bert", "b", false}, {"Connect Another Account", std::nullopt, true}}));
    browser->openFolder(folder("/T"));
    f.settle();
    // Counted after both listings have settled, so the difference of one comes from going back.
    const auto callsBefore = f.provider->calls.size();
    browser->goBack();
    EXPECT_EQ(browser->levels().size(), 1u);
    f.settle();
    EXPECT_EQ(f.provider->calls.size(), callsBefore + 1) << "the level shown again lists again";
    // Also tells the provider to stop signing in, although no sign-in is running here.
    browser->cancel();
    EXPECT_EQ(f.provider->cancelAuthenticationCalls, 1);
    EXPECT_EQ(f.closes, 1);
}

// No interactive id is set, so the resolver has no provider for Dropbox. Connecting then fails at
// once; unlike a failed listing, this goes to the failure callback and closes the browser.
TEST(CloudBrowserModelTest, FailedInteractiveSignInIsReportedAndCloses) {
    BrowserFixture f;
    auto browser = f.make(CloudBrowserModel::Mode::databaseFile, "dropbox");
    browser->connect();
    EXPECT_EQ(f.failures, (std::vector<std::string>{CloudProviderError(CloudProviderErrorCode::invalidConfiguration).what()}));
    EXPECT_EQ(f.closes, 1);
}

TEST(CloudBrowserModelTest, ASuccessfulConnectOfTheShownAccountListsItsRootAgainAndNothingElseDoes) {
    // The stored credential is refused; the user connects the same account again (the
    // manual sheet, or the interactive sign-in), at the root or deeper, and the server
    // may name the account anew.
    struct Case {
        const char* name;
        const char* providerID;
        bool interactive;
        bool deeper;
        const char* renamed;  // the reloaded display name; empty: unchanged
    };
    const std::vector<Case> cases = {
        {"manual, at the root", "webdav", false, false, ""},
        {"manual, in a folder", "ftp", false, true, ""},
        {"manual, renamed", "webdav", false, false, "alice@dav.example"},
        {"interactive, at the root", "dropbox", true, false, ""},
        {"interactive, in a folder", "dropbox", true, true, ""},
    };
    for (const auto& c : cases) {
        BrowserFixture f;
        // Lets the resolver return a provider for this id; without it, connecting would end as a
        // configuration failure.
        if (c.interactive) f.interactiveID = c.providerID;
        f.provider = std::make_shared<ScriptedProvider>(c.providerID);
        f.stored = {{"a", "Anna", c.providerID}, {"b", "Bert", c.providerID}};
        f.provider->listings["a|/"] = {folder("/Team")};
        f.provider->listings["a|/Team"] = {};
        auto browser = f.make(CloudBrowserModel::Mode::databaseFile, c.providerID);
        browser->appear();
        f.settle();
        if (c.deeper) {
            browser->openFolder(folder("/Team"));
            f.settle();
            ASSERT_EQ(browser->levels().size(), 2u) << c.name;
        }
        // Used up by the listing that the next call starts, so the level shown, at the root or
        // deeper, ends in the error state.
        f.provider->failNext = [] { throw CloudProviderError(CloudProviderErrorCode::notAuthenticated); };
        browser->setShowsAllFiles(true);
        f.settle();
        auto* shown = browser->topLevel();
        ASSERT_EQ(browser->levelState(*shown), CloudBrowserModel::LevelState::error) << c.name;
        EXPECT_EQ(shown->model->errorMessage(), "Please reconnect this cloud account.") << c.name;

        // Taken after the refused listing, so only calls caused by the connect are counted.
        const auto callsBefore = f.provider->calls.size();
        // The first character tells whether a new name is given: an empty text ends right there,
        // and the name remains "Anna".
        const CloudAccount reconnected{"a", *c.renamed ? c.renamed : "Anna", c.providerID};
        // Must be in the store before connecting, because the level's account is taken from the
        // reloaded list.
        f.stored[0] = reconnected;
        f.provider->listings["a|/"] = {folder("/Team"), file("/a.kdbx")};
        if (c.interactive) {
            f.provider->signIn = [&] { return reconnected; };
            browser->connect();
        } else {
            browser->connect();
            ASSERT_TRUE(browser->isManualConnectPresented()) << c.name;
            browser->manualConnectSucceeded(reconnected);
            EXPECT_FALSE(browser->isManualConnectPresented()) << c.name;
        }
        // Checked before the queues run: the levels are replaced during the connect itself, and
        // the new root starts in loading without the old error or entries.
        ASSERT_EQ(browser->levels().size(), 1u) << c.name << ": back at the account's root";
        auto* root = browser->topLevel();
        EXPECT_EQ(root->account, reconnected) << c.name << ": the reloaded record";
        EXPECT_FALSE(root->path) << c.name;
        EXPECT_EQ(browser->levelState(*root), CloudBrowserModel::LevelState::loading) << c.name;
        EXPECT_EQ(browser->title(), reconnected.displayName) << c.name;
        f.settle();
        // The connect reloads the accounts, selects one and shows its root. Together these may
        // cause one listing, not one for each step.
        ASSERT_EQ(f.provider->calls.size(), callsBefore + 1) << c.name << ": listed once more";
        EXPECT_EQ(f.provider->calls.back().accountID, "a") << c.name;
        EXPECT_FALSE(f.provider->calls.back().path) << c.name;
        EXPECT_EQ(browser->levelState(*browser->topLevel()), CloudBrowserModel::LevelState::list) << c.name;
        EXPECT_EQ(browser->topLevel()->model->errorMessage(), std::nullopt) << c.name;
        EXPECT_EQ(browser->rows(*browser->topLevel()), (std::vector<CloudFile>{folder("/Team"), file("/a.kdbx")}))
            << c.name;
        EXPECT_EQ(f.closes, 0) << c.name;
        EXPECT_TRUE(f.failures.empty()) << c.name;
    }

    // A cancelled connect (the sheet, or the interactive sign-in) leaves the levels as they
    // are; another account's connect shows its root, listed once.
    for (const char* providerID : {"webdav", "dropbox"}) {
        BrowserFixture f;
        f.interactiveID = "dropbox";
        f.provider = std::make_shared<ScriptedProvider>(providerID);
        f.stored = {{"a", "Anna", providerID}};
        f.provider->listings["a|/"] = {folder("/Team")};
        f.provider->listings["a|/Team"] = {file("/Team/t.kdbx")};
        auto browser = f.make(CloudBrowserModel::Mode::databaseFile, providerID);
        browser->appear();
        f.settle();
        browser->openFolder(folder("/Team"));
        f.settle();
        // Compared afterwards to show that the level is still the same one and was not rebuilt
        // with equal contents.
        const auto serial = browser->topLevel()->serial;
        const auto calls = f.provider->calls.size();
        // No sign-in is scripted at this point, so the interactive provider brings no new account
        // either, and both providers must leave the folder open.
        browser->connect();
        browser->manualConnectCancelled();
        f.settle();
        ASSERT_EQ(browser->levels().size(), 2u) << providerID;
        EXPECT_EQ(browser->topLevel()->serial, serial) << providerID;
        EXPECT_EQ(f.provider->calls.size(), calls) << providerID;

        const CloudAccount other{"z", "Zed", providerID};
        f.stored.push_back(other);
        f.provider->listings["z|/"] = {file("/z.kdbx")};
        // Compares contents; two character pointers would be compared by address.
        if (providerID == std::string("dropbox")) {
            f.provider->signIn = [&] { return other; };
            browser->connect();
        } else {
            // Called without opening the form again: the browser acts on the account it is handed.
            browser->manualConnectSucceeded(other);
        }
        f.settle();
        ASSERT_EQ(browser->levels().size(), 1u) << providerID;
        EXPECT_EQ(browser->topLevel()->account, other) << providerID;
        EXPECT_EQ(f.provider->calls.size(), calls + 1) << providerID << ": its root listed once";
        EXPECT_EQ(browser->rows(*browser->topLevel()), (std::vector<CloudFile>{file("/z.kdbx")})) << providerID;
    }
}
