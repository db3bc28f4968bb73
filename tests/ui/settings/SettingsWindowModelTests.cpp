/*
 * Drives the settings model against temporary settings files and checks three things for each
 * setting: what it shows, what it writes and which side effects it sets off. A table built by
 * settings() holds one row per setting, and two tests walk it, one reading absent, foreign and
 * valid values, the other making a change twice. A Recorder turns the model's callbacks and
 * notifications into one ordered list of strings, so a test compares a plain vector. The model is
 * given no store: it finds the values through the SettingsFiles object alive at that moment, so
 * stored values have to be set before the model is constructed. The later tests cover session
 * state, desktops that cannot block captures, cloud account sign-out and the confirmation alerts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/ui/settings/SettingsWindowModel.hpp"
#include "ui/settings/SettingsFiles.hpp"

namespace tessaly::ui {
namespace {

namespace Keys = SettingsService::Keys;
using Model = SettingsWindowModel;

// Records every side effect, in order, as text.
struct Recorder {
    // Callbacks and the observed notification append to this one list, so a comparison with an
    // expected vector also checks their order.
    std::vector<std::string> effects;
    // Read by the isSessionUnlocked callback when it is called, not when the environment is built.
    // Starts locked, which is why the autoLockTimeout row in the table expects no effect.
    bool unlocked = false;
    NotificationCenter center;
    // Declared after center, so the tokens are destroyed before the center they came from.
    std::vector<NotificationCenter::Token> tokens;

    // The lambdas capture this and the environment points at center, so the recorder must stay in
    // place and outlive each model built from the result. Each call also registers one more
    // capture observer, so a recorder used for several models would note a single post several
    // times. Tests that count effects after a change therefore use one recorder for one model.
    Model::Environment environment() {
        Model::Environment environment;
        environment.isSessionUnlocked = [this] { return unlocked; };
        environment.resetInactivityTimer = [this] { effects.push_back("resetInactivityTimer"); };
        environment.refreshAutoFillIdentities = [this] { effects.push_back("refreshAutoFillIdentities"); };
        environment.setSessionSortOrder = [this](Model::SortOrder order) {
            // Sort orders have their own rawValue, found through the argument's type, while the
            // other enums go through SettingsService::rawValue.
            effects.push_back("session.sortOrder=" + std::string(rawValue(order)));
        };
        environment.setSessionSortAscending = [this](bool ascending) {
            effects.push_back(std::string("session.sortAscending=") + (ascending ? "true" : "false"));
        };
        environment.enqueueRemoveAllIdentities = [this] { effects.push_back("removeAllIdentities"); };
        environment.appearanceChanged = [this](Model::AppearanceMode mode) {
            effects.push_back("appearance=" + std::string(SettingsService::rawValue(mode)));
        };
        environment.notifications = &center;
        // This effect reaches the outside as a notification, not as a callback. Observing it here
        // puts it in the same list as the others, under the text "post captureBlockingDidChange".
        tokens.push_back(center.addObserver(std::string(Keys::captureBlockingDidChange),
                                            [this] { effects.push_back("post captureBlockingDidChange"); }));
        return environment;
    }
};

// Names which of the two stores in SettingsFiles holds a key. A change must leave the other one
// empty.
enum class Store { standard, shared };

// One setting: where it lives, what a foreign value, a valid value and nothing read as,
// and what one change to a non-default value writes and does.
struct Setting {
    // Shown by SCOPED_TRACE, so a failure inside a loop says which row it belongs to.
    const char* name;
    Store store;
    std::string_view key;
    // Reads the value through the model's getter and turns it into text, so enum and Boolean
    // settings fit one table.
    std::function<std::string(const Model&)> shown;
    // Expected for a missing key and for a foreign value alike: both fall back to the default.
    std::string absentShows;
    // A value the setting cannot use, either of the wrong type or a string that is not one of its
    // raw values.
    SettingsValue foreign;
    // Differs from the default. With the default here, a model that ignored the store would pass
    // as well.
    SettingsValue valid;
    std::string validShows;
    // Runs twice on the same model, so it must set a fixed value and not flip the current one.
    // That value must differ from the default, or the first run would count as no change.
    std::function<void(Model&)> change;
    SettingsValue written;
    // Effects of one change made while the session is locked, in order. Empty means the value is
    // stored and nothing else happens.
    std::vector<std::string> effects;
};

// For a bool this plain function wins over the template below, so Booleans are not passed to
// SettingsService::rawValue.
std::string text(bool value) { return value ? "true" : "false"; }
template <class E>
std::string text(E value) {
    return std::string(SettingsService::rawValue(value));
}

std::vector<Setting> settings() {
    using SO = Model::SortOrder;
    // Take appearanceMode as an example. With no key it shows "system". The foreign value "Dark"
    // also shows "system", because the raw values are lower case and the match is exact. The valid
    // value "light" shows "light", and the change writes "dark" and records "appearance=dark".
    // Boolean rows use the number 7, a string or empty bytes as the foreign value, so a number is
    // not taken for true.
    return {
        {"autoLockTimeout", Store::standard, Keys::autoLockTimeout, [](const Model& m) { return text(m.autoLockTimeout()); },
         "Immediately", SettingsValue("45 Seconds"), SettingsValue("5 Minutes"), "5 Minutes",
         [](Model& m) { m.setAutoLockTimeout(Model::AutoLockTimeout::never); }, SettingsValue("Never"), {}},
        {"macLockPolicy", Store::standard, Keys::macLockPolicy, [](const Model& m) { return text(m.macLockPolicy()); },
         "screenLockOrSleep", SettingsValue(true), SettingsValue("appDeactivates"), "appDeactivates",
         [](Model& m) { m.setMacLockPolicy(Model::MacLockPolicy::appDeactivates); }, SettingsValue("appDeactivates"), {}},
        {"clipboardTimeout", Store::shared, Keys::clipboardTimeout, [](const Model& m) { return text(m.clipboardTimeout()); },
         "30 Seconds", SettingsValue("2 Minutes"), SettingsValue("10 Seconds"), "10 Seconds",
         [](Model& m) { m.setClipboardTimeout(Model::ClipboardTimeout::oneMinute); }, SettingsValue("1 Minute"), {}},
        {"autoUnlockWithFaceID", Store::shared, Keys::autoUnlockWithFaceID,
         [](const Model& m) { return text(m.autoUnlockWithFaceID()); }, "false", SettingsValue("maybe"),
         SettingsValue(true), "true", [](Model& m) { m.setAutoUnlockWithFaceID(true); }, SettingsValue(true), {}},
        {"blockScreenCapture", Store::standard, Keys::blockScreenCapture,
         [](const Model& m) { return text(m.blockScreenCapture()); }, "true", SettingsValue(std::int64_t{7}),
         SettingsValue(false), "false", [](Model& m) { m.setBlockScreenCapture(false); }, SettingsValue(false),
         {"post captureBlockingDidChange"}},
        {"blurWhenInactive", Store::standard, Keys::blurWhenInactive,
         [](const Model& m) { return text(m.blurWhenInactive()); }, "true", SettingsValue(std::int64_t{7}), SettingsValue(false),
         "false", [](Model& m) { m.setBlurWhenInactive(false); }, SettingsValue(false), {}},
        {"quickAutoFillEnabled", Store::shared, Keys::quickAutoFillEnabled,
         [](const Model& m) { return text(m.quickAutoFillEnabled()); }, "true", SettingsValue(std::int64_t{7}),
         SettingsValue(false), "false", [](Model& m) { m.setQuickAutoFillEnabled(false); }, SettingsValue(false),
         {"removeAllIdentities"}},
        {"showWebsiteIcons", Store::shared, Keys::showWebsiteIcons,
         [](const Model& m) { return text(m.showWebsiteIcons()); }, "false", SettingsValue(Bytes{}), SettingsValue(true),
         "true", [](Model& m) { m.setShowWebsiteIcons(true); }, SettingsValue(true), {}},
        {"showDatabaseUsageStats", Store::standard, Keys::showDatabaseUsageStats,
         [](const Model& m) { return text(m.showDatabaseUsageStats()); }, "true", SettingsValue(std::int64_t{7}),
         SettingsValue(false), "false", [](Model& m) { m.setShowDatabaseUsageStats(false); }, SettingsValue(false), {}},
        {"appearanceMode", Store::standard, Keys::appearanceMode, [](const Model& m) { return text(m.appearanceMode()); },
         "system", SettingsValue("Dark"), SettingsValue("light"), "light",
         [](Model& m) { m.setAppearanceMode(Model::AppearanceMode::dark); }, SettingsValue("dark"), {"appearance=dark"}},
        {"sortOrder", Store::standard, Keys::sortOrder, [](const Model& m) { return std::string(rawValue(m.sortOrder())); },
         "Title", SettingsValue("Date Accessed"), SettingsValue("Date Created"), "Date Created",
         [](Model& m) { m.setSortOrder(SO::modifiedDate); }, SettingsValue("Date Modified"),
         {"session.sortOrder=Date Modified"}},
        {"sortAscending", Store::standard, Keys::sortAscending, [](const Model& m) { return text(m.sortAscending()); },
         "true", SettingsValue(std::int64_t{7}), SettingsValue(false), "false", [](Model& m) { m.setSortAscending(false); },
         SettingsValue(false), {"session.sortAscending=false"}},
    };
}

// files is declared before recorder and exists before the test body runs, so a model opened in a
// test finds temporary stores. Tests that need a clean pair create another SettingsFiles inside
// their own scope.
struct SettingsWindowModelTest : ::testing::Test {
    testing::SettingsFiles files;
    Recorder recorder;
    SettingsStore& store(Store which) {
        return which == Store::standard ? static_cast<SettingsStore&>(*files.standard) : *files.shared;
    }
};

TEST_F(SettingsWindowModelTest, TwelveSettingsReadAbsentForeignAndValidValuesWithoutWriting) {
    auto table = settings();
    // Stops the test if a row is added or lost without this count being updated, so the table and
    // the test name stay in step.
    ASSERT_EQ(table.size(), 12u);
    for (const auto& setting : table) {
        SCOPED_TRACE(setting.name);
        {
            // Each of the three blocks has its own SettingsFiles, so no value carries over from
            // the block or row before.
            testing::SettingsFiles empty;
            Model model(recorder.environment());
            EXPECT_EQ(setting.shown(model), setting.absentShows) << "absent";
            // With nothing in either store, contents() is just the separator between the two. A
            // default written at opening would show up as extra text.
            EXPECT_EQ(empty.contents(), "\n--\n") << "opening writes nothing";
        }
        {
            testing::SettingsFiles foreign;
            (setting.store == Store::standard ? *foreign.standard : *foreign.shared).set(setting.key, setting.foreign);
            // Taken after the foreign value is set and before the model opens, so a difference
            // later can only come from the model.
            std::string before = foreign.contents();
            Model model(recorder.environment());
            EXPECT_EQ(setting.shown(model), setting.absentShows) << "a foreign value shows the default";
            // The default is shown but not written back, so a value this program does not
            // understand survives being looked at.
            EXPECT_EQ(foreign.contents(), before) << "and stays in the store";
        }
        {
            testing::SettingsFiles valid;
            (setting.store == Store::standard ? *valid.standard : *valid.shared).set(setting.key, setting.valid);
            std::string before = valid.contents();
            Model model(recorder.environment());
            EXPECT_EQ(setting.shown(model), setting.validShows) << "valid";
            EXPECT_EQ(valid.contents(), before);
        }
    }
    // One recorder served all 36 openings, three for each of the 12 rows. None of them may set off
    // an effect, since opening the settings is not a change.
    EXPECT_TRUE(recorder.effects.empty());
}

TEST_F(SettingsWindowModelTest, AChangeWritesOnlyItsKeyThenItsSideEffect) {
    for (const auto& setting : settings()) {
        SCOPED_TRACE(setting.name);
        testing::SettingsFiles fresh;
        // A new recorder for each row keeps effects and capture observers of earlier rows out of
        // this one.
        Recorder local;
        Model model(local.environment());
        int notifications = 0;
        // Counts what the model tells its own observers, apart from the side effects. The token is
        // kept in a variable so that the observation lasts through both changes below.
        auto token = model.registrar.observe([&](std::string_view) { ++notifications; });
        setting.change(model);
        // For a shared setting such as clipboardTimeout, written is the shared store and other the
        // standard one. A write to the wrong store fails twice: once on the size and once on the
        // check that other is empty.
        auto& written = setting.store == Store::standard ? *fresh.standard : *fresh.shared;
        auto& other = setting.store == Store::standard ? *fresh.shared : *fresh.standard;
        auto values = written.dictionaryRepresentation();
        // Must be an ASSERT, because the next lines dereference begin(), which is not allowed on
        // an empty map.
        ASSERT_EQ(values.size(), 1u) << "exactly its own key";
        EXPECT_EQ(values.begin()->first, setting.key);
        EXPECT_EQ(values.begin()->second, setting.written);
        EXPECT_TRUE(other.dictionaryRepresentation().empty());
        EXPECT_EQ(local.effects, setting.effects);
        EXPECT_EQ(notifications, 1);

        // The same value again: nothing written, nothing done.
        std::string before = fresh.contents();
        // The effects are cleared but the notification count is not, so the final check for 1
        // covers both changes together.
        local.effects.clear();
        setting.change(model);
        EXPECT_EQ(fresh.contents(), before);
        EXPECT_TRUE(local.effects.empty());
        EXPECT_EQ(notifications, 1);
    }
}

TEST_F(SettingsWindowModelTest, SessionEffectsFollowTheSessionState) {
    struct Case {
        const char* name;
        // The session state for the whole case, copied into the recorder before the model is
        // opened.
        bool unlocked;
        std::function<void(Model&)> change;
        std::vector<std::string> effects;
    };
    // The same timeout change appears twice and differs in the session state alone: locked gives
    // no effect, unlocked gives one timer reset. The last case runs while locked and still expects
    // the refresh, so the model passes that request on without looking at the lock itself.
    std::vector<Case> cases = {
        {"timeout, locked: stored only", false, [](Model& m) { m.setAutoLockTimeout(Model::AutoLockTimeout::oneMinute); },
         {}},
        {"timeout, unlocked: re-armed", true, [](Model& m) { m.setAutoLockTimeout(Model::AutoLockTimeout::oneMinute); },
         {"resetInactivityTimer"}},
        {"quick AutoFill on asks the session", false,
         [](Model& m) {
             // Quick AutoFill is on by default, so turning it on at once would be no change and
             // have no effect. Switching it off first makes the second call a real one, and each
             // call adds its own effect.
             m.setQuickAutoFillEnabled(false);
             m.setQuickAutoFillEnabled(true);
         },
         {"removeAllIdentities", "refreshAutoFillIdentities"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::SettingsFiles fresh;
        Recorder local;
        local.unlocked = c.unlocked;
        Model model(local.environment());
        c.change(model);
        EXPECT_EQ(local.effects, c.effects);
    }
}

TEST_F(SettingsWindowModelTest, WithoutASessionEveryChangeIsStillStored) {
    // No callback, notification center or capability is supplied here, so each setter has to
    // manage without the collaborator it would normally tell.
    Model model(Model::Environment{});
    model.setAutoLockTimeout(Model::AutoLockTimeout::fiveMinutes);
    model.setQuickAutoFillEnabled(false);
    model.setQuickAutoFillEnabled(true);
    model.setSortOrder(Model::SortOrder::createdDate);
    model.setBlockScreenCapture(false);
    // Read back through SettingsService or the store, not through the model, so a value held just
    // in the model's memory would not pass.
    EXPECT_EQ(SettingsService::autoLockTimeout(), Model::AutoLockTimeout::fiveMinutes);
    // True is also the default, but false was written just before, so this shows that the second
    // write replaced the first.
    EXPECT_TRUE(SettingsService::quickAutoFillEnabled());
    EXPECT_EQ(files.standard->string(Keys::sortOrder), "Date Created");
    EXPECT_FALSE(SettingsService::blockScreenCapture());
}

// Where captures cannot be blocked the toggle rests and shows off; the stored choice stays
// for a desktop that can.
TEST_F(SettingsWindowModelTest, BlockScreenCaptureShowsOnOnlyWhereTheDesktopCanBlock) {
    for (bool stored : {true, false}) {
        // Must come before the models are constructed, as they take the stored value at opening.
        // The second round overwrites the value of the first in the same store.
        files.standard->set(Keys::blockScreenCapture, SettingsValue(stored));
        Model unable(Model::Environment{});
        EXPECT_FALSE(unable.isBlockScreenCaptureAvailable());
        EXPECT_FALSE(unable.showsBlockScreenCaptureOn());
        // The stored choice and the displayed state are separate. With true stored, this model
        // answers true here and false to showsBlockScreenCaptureOn(), while the capable one below
        // answers true to both. With false stored, both show off.
        EXPECT_EQ(unable.blockScreenCapture(), stored);
        Model::Environment capable;
        capable.canBlockScreenCapture = true;
        Model able(capable);
        EXPECT_TRUE(able.isBlockScreenCaptureAvailable());
        EXPECT_EQ(able.showsBlockScreenCaptureOn(), stored);
    }
}

TEST_F(SettingsWindowModelTest, AClipboardTimeoutOnlyInTheStandardStoreIsCopiedAtOpening) {
    // The setting lives in the shared store, so a value found in the standard store alone is the
    // one case here where opening the model writes.
    files.standard->set(Keys::clipboardTimeout, SettingsValue("1 Minute"));
    Model model(recorder.environment());
    EXPECT_EQ(model.clipboardTimeout(), Model::ClipboardTimeout::oneMinute);
    // Checks the copy itself. The getter alone could have been reading the standard store.
    EXPECT_EQ(files.shared->string(Keys::clipboardTimeout), "1 Minute");
}

TEST_F(SettingsWindowModelTest, SecurityTogglesKeepTheirOwnKeys) {
    // A string under a Boolean key. The model falls back to on and leaves the string alone until
    // the user makes a choice.
    files.standard->set(Keys::requireAuthenticationToCopyPasswords, SettingsValue("sometimes"));
    Model model(recorder.environment());
    EXPECT_TRUE(model.requireAuthenticationToCopy()) << "not a Boolean reads as on";
    EXPECT_FALSE(model.reopenLastEntryAfterUnlock());
    // Off is the default, so setting false straight away would write nothing. Going through true
    // makes the false below a real change.
    model.setReopenLastEntryAfterUnlock(true);
    model.setReopenLastEntryAfterUnlock(false);
    // Comparing the stored object tells an explicit false from a missing key, which a plain
    // Boolean getter would also report as false.
    EXPECT_EQ(files.standard->object(Keys::reopenLastEntryAfterUnlock), SettingsValue(false));
    model.setRequireAuthenticationToCopy(false);
    // The user's choice has replaced the foreign string "sometimes" with a real Boolean.
    EXPECT_EQ(files.standard->object(Keys::requireAuthenticationToCopyPasswords), SettingsValue(false));
    EXPECT_FALSE(SettingsService::requireAuthenticationToCopyPasswords());
}

// A provider whose sign-out removes the stored account, as the real ones do.
struct RecordingProvider : CloudProvider {
    explicit RecordingProvider(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string displayName() const override { return id_; }
    std::string iconName() const override { return "server.rack"; }
    // This and the remaining overrides do nothing and return empty results. They are here because
    // the interface demands them; the sign-out test relies on id() and signOut().
    CloudAccount authenticate() override { return {}; }
    void cancelAuthentication() override {}
    bool hasCredential(const std::string&) const override { return true; }
    // Notes the account first, then removes it from the store and reports success. The model has
    // to pick up the removal from the store, since nothing else tells it which account went.
    bool signOut(const std::string& accountId) override {
        signedOut.push_back(accountId);
        CloudAccountStore::remove(id_, accountId);
        return true;
    }
    std::vector<CloudFile> listFiles(const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&, bool, const CancellationToken&) override {
        return {};
    }
    CloudFileMetadata download(const std::string&, const std::string&, const std::filesystem::path&,
                               const ProgressHandler&, const CancellationToken&) override {
        return {};
    }
    CloudFileMetadata metadata(const std::string&, const std::string&, const CancellationToken&) override { return {}; }
    bool metadataProbeTransfersContent() const override { return false; }
    CloudFileMetadata upload(const std::string&, const std::string&, ByteView, const std::optional<std::string>&,
                             const ProgressHandler&, const CancellationToken&) override {
        return {};
    }
    CloudCreatedFile createFile(const std::string&, const std::string&, ByteView, const ProgressHandler&,
                                const CancellationToken&) override {
        return {};
    }
    std::string id_;
    std::vector<std::string> signedOut;
};

TEST_F(SettingsWindowModelTest, CloudAccountsSignOutThroughTheirProviderOnly) {
    // Two accounts have a provider below, and the Dropbox and gopher ones have none. The last
    // display name looks like a text key and must still come back unchanged.
    std::vector<CloudAccount> stored = {{"webdav-1", "anna@dav.example", "webdav"},
                                        {"dropbox-1", "Dropbox", "dropbox"},
                                        {"ftp-1", "bob@ftp.example", "ftp"},
                                        {"x-1", "Settings.tab.title", "gopher"}};
    // Saved before the model is created, because the model lists what the store held at opening or
    // at the last reload.
    CloudAccountStore::save(stored);
    auto webdav = std::make_shared<RecordingProvider>("webdav");
    auto ftp = std::make_shared<RecordingProvider>("ftp");
    auto environment = recorder.environment();
    // Captures the two providers by reference. They are declared before the model and so outlive
    // it. A null result means no provider can sign this account out.
    environment.provider = [&](std::string_view id) -> std::shared_ptr<CloudProvider> {
        if (id == "webdav") return webdav;
        if (id == "ftp") return ftp;
        return nullptr;
    };
    Model model(environment);
    EXPECT_EQ(model.cloudAccounts(), stored) << "stored order, names as stored";

    struct Case {
        const char* name;
        // Position in the model's list at the start of this case, not in stored.
        std::size_t index;
        bool confirm;
        std::size_t remaining;
    };
    // The cases run in order on one model and build on each other. The list starts as webdav,
    // dropbox, ftp, gopher. Once WebDAV is gone it is dropbox, ftp, gopher, so FTP is at index 1
    // and its removal leaves 2.
    const Case cases[] = {
        {"cancel keeps the account", 0, false, 4},
        {"a Dropbox account has no provider and stays", 1, true, 4},
        {"an unknown kind stays", 3, true, 4},
        {"WebDAV goes", 0, true, 3},
        {"FTP goes", 1, true, 2},  // index into the list as it stands then
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied out of the list, because a confirmed sign-out changes the list while the account
        // is still needed for comparison.
        auto account = model.cloudAccounts().at(c.index);
        model.requestSignOut(account);
        EXPECT_EQ(model.pendingCloudAccountSignOut(), account);
        if (c.confirm) {
            model.confirmSignOut();
        } else {
            model.cancelSignOut();
        }
        // The request is cleared on each path: cancelled, signed out, and confirmed without a
        // provider.
        EXPECT_FALSE(model.pendingCloudAccountSignOut());
        EXPECT_EQ(model.cloudAccounts().size(), c.remaining);
        // The model's list and the store must agree after each case, including those where the
        // account stays.
        EXPECT_EQ(CloudAccountStore::load(), model.cloudAccounts());
    }
    // One entry, although WebDAV was requested twice: the cancelled request did not reach the
    // provider.
    EXPECT_EQ(webdav->signedOut, std::vector<std::string>{"webdav-1"});
    EXPECT_EQ(ftp->signedOut, std::vector<std::string>{"ftp-1"});
    EXPECT_EQ(Model::signOutMessage(stored[0]),
              "Disconnect anna@dav.example? Calvento will keep any cached cloud databases until you remove them.");

    // Connected elsewhere: listed at the next reload only.
    CloudAccountStore::upsert({"webdav-2", "carol@dav.example", "webdav"});
    // The new account went into the store behind the model's back, so the model still lists the
    // two that were left.
    EXPECT_EQ(model.cloudAccounts().size(), 2u);
    model.reloadCloudAccounts();
    EXPECT_EQ(model.cloudAccounts().size(), 3u);
}

TEST_F(SettingsWindowModelTest, ConfirmationsAsData) {
    Model model(recorder.environment());
    // Building the alert changes nothing. The removal waits in the button's action, which the test
    // runs by hand below.
    auto clear = model.clearEntriesAlert();
    EXPECT_EQ(clear.title, "Clear AutoFill Entries?");
    // Must be an ASSERT, as the lines below index into the buttons.
    ASSERT_EQ(clear.buttons.size(), 2u);
    EXPECT_EQ(clear.buttons[0].title, "Clear Entries");
    EXPECT_EQ(clear.buttons[0].role, AlertButton::Role::destructive);
    EXPECT_FALSE(clear.buttons[0].isDefault) << "Return never clears";
    EXPECT_TRUE(recorder.effects.empty());
    clear.buttons[0].action();
    EXPECT_EQ(recorder.effects, std::vector<std::string>{"removeAllIdentities"});

    CloudAccount account{"webdav-1", "anna@dav.example", "webdav"};
    // signOutAlert() words its message from the pending account, so the request has to come first.
    // The account need not be in the store.
    model.requestSignOut(account);
    auto signOut = model.signOutAlert();
    EXPECT_EQ(signOut.message, Model::signOutMessage(account));
    EXPECT_EQ(signOut.buttons[0].title, "Disconnect");
    EXPECT_FALSE(signOut.buttons[0].isDefault);
    // Closing the alert counts as cancelling. Without this the request would stay pending after
    // the alert is gone.
    signOut.onClose();  // dismissed without a button
    EXPECT_FALSE(model.pendingCloudAccountSignOut());
}

}  // namespace
}  // namespace tessaly::ui
