/*
 * Checks what the user is shown about unsaved edits, a running save, a failed save and a cloud
 * warning. The plain rules are tested through static functions; the session tests put a banner
 * column, and in one case an overlay host, over a session from a real file and look at them after
 * each change of its state. Session work and widget updates advance separately: h.runAll() lets a
 * started save finish, drainEvents() lets the widgets catch up.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "Tessaly/app/shell/SavingChrome.hpp"
#include "Tessaly/app/views/SavingChrome.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;
using testing::SessionHarness;

// Starts from the local test reference and replaces only its source. The provider is a free string
// rather than a CloudProviderKind, so a case can pass one that matches no kind.
DatabaseReference cloudReference(std::string provider) {
    CloudSyncMetadata metadata;
    metadata.provider = std::move(provider);
    auto reference = testing::localReference();
    reference.source = DatabaseSource::cloudSource(metadata);
    return reference;
}

// Two different roads lead to the fallback "cloud": a provider string that matches no kind, such
// as "gopher", and a reference to a local database.
TEST(SavingChromeRules, TheProviderIsNamedByItsKindElseCloud) {
    struct Case {
        DatabaseReference reference;
        const char* name;
    };
    for (const auto& c : std::vector<Case>{{cloudReference(std::string(rawValue(CloudProviderKind::dropbox))), "Dropbox"},
                                           {cloudReference(std::string(rawValue(CloudProviderKind::oneDrive))), "OneDrive"},
                                           {cloudReference(std::string(rawValue(CloudProviderKind::webDAV))), "WebDAV"},
                                           {cloudReference(std::string(rawValue(CloudProviderKind::ftp))), "FTP"},
                                           {cloudReference("gopher"), "cloud"},
                                           {testing::localReference(), "cloud"}}) {
        EXPECT_EQ(SavingChrome::providerName(c.reference), c.name);
    }
    EXPECT_EQ(SavingChrome::reauthMessage("WebDAV"), "Reconnect WebDAV to save changes.");
    EXPECT_EQ(SavingChrome::reconnectTitle("cloud"), "Reconnect cloud");
    EXPECT_EQ(SavingChrome::warningAlertMessage(""),
              "\n\nCalvento opened the cached copy for now. Cloud sync needs attention before this database can be "
              "refreshed from its provider.")
        << "an empty message still begins with the two line breaks";
}

// A real database file, unlocked, with one edit; saves run when the test drains the workers.
class SavingChromeTest : public ::testing::Test {
protected:
    // The order matters: topLevelGroupID() is dereferenced, so the unlock is asserted first. The
    // created group is the edit that makes the unsaved banner due in the tests; a failed assertion
    // here keeps the test body from running.
    void SetUp() override {
        reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        session = h.unlocked(reference, "fixture");
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
        session->createGroup("New", *session->topLevelGroupID());
        ASSERT_TRUE(session->draft() && session->draft()->hasUnsavedChanges());
    }

    SessionHarness h;
    DatabaseReference reference;
    std::shared_ptr<DatabaseViewModel> session;
};

// Follows one session through three states: edited, saving, saved. The banner belongs to the
// first, the overlay to the second, and in the third both are gone.
TEST_F(SavingChromeTest, OverlayAndBannerNeverShowTogether) {
    ASSERT_TRUE(SavingChrome::showsUnsavedBanner(*session));
    EXPECT_FALSE(SavingChrome::showsSavingOverlay(*session));

    auto* content = new QLabel(QStringLiteral("Workspace content"));
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* banners = new DatabaseBannerColumn(session, {}, &window);
    column->addWidget(banners);
    auto* host = new SavingOverlayHost(session, content, &window);
    column->addWidget(host, 1);
    window.resize(640, 420);
    // Qt reports a child as visible only while its window is shown, so the isVisible() checks need
    // this first.
    window.show();
    drainEvents();
    EXPECT_TRUE(banners->unsavedBanner()->isVisible());
    EXPECT_FALSE(host->overlay()->isVisible());
    screenshot(window, "unsaved-banner");

    // Retry Save starts a save: the banner goes, the overlay covers the disabled content.
    QTest::mouseClick(banners->unsavedBanner()->retryButton(), Qt::LeftButton);
    // Only events run here, not the harness's workers. The save therefore stays unfinished, and
    // the state in between can be checked.
    drainEvents();
    ASSERT_TRUE(session->isSaving()) << (session->saveError() ? session->saveError()->what() : "no error");
    EXPECT_FALSE(banners->unsavedBanner()->retryButton()->isEnabled());
    EXPECT_FALSE(banners->unsavedBanner()->isVisible());
    EXPECT_TRUE(host->overlay()->isVisible());
    EXPECT_FALSE(content->isEnabled());
    EXPECT_EQ(host->overlay()->geometry(), host->rect());
    EXPECT_EQ(host->overlay()->accessibleName(), "Saving changes");
    screenshot(window, "saving-overlay");

    h.runAll();
    drainEvents();
    EXPECT_FALSE(session->isSaving());
    EXPECT_FALSE(host->overlay()->isVisible());
    EXPECT_TRUE(content->isEnabled());
    EXPECT_FALSE(banners->isVisible()) << "saved: nothing left to show";
    EXPECT_FALSE(session->saveError());
}

// retrySave() starts the work, and the outcome is read from the session once the workers have run.
// The unsaved edit outlives the failure, so the banner still offers a retry.
TEST_F(SavingChromeTest, AFailedRetryBecomesSaveErrorAndTheBannerStays) {
    // The file's folder gone: the write fails.
    std::filesystem::remove_all(h.root / "user");
    // A directory now takes the database file's name, so a save that only recreated the missing
    // folder would still find no place to write the file.
    std::filesystem::create_directories(h.root / "user" / "KeepassxcImported.kdbx");
    SavingChrome::retrySave(*session);
    h.runAll();
    ASSERT_TRUE(session->saveError()) << "the thrown error lands in saveError";
    EXPECT_NE(session->saveError()->code(), DatabaseSaveErrorCode::databaseIsReadOnly) << "the write itself failed";
    EXPECT_TRUE(SavingChrome::showsUnsavedBanner(*session));
    EXPECT_FALSE(SavingChrome::showsReauthBanner(*session));
}

// Sets the error directly on the session, so no save has to fail first. Two codes are tried in
// turn: notAuthenticated leaves the banner hidden, writeScopeRequired shows it.
TEST_F(SavingChromeTest, OnlyAWriteScopeErrorShowsTheReconnectBanner) {
    int reconnects = 0;
    bool inFlight = false;
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* banners = new DatabaseBannerColumn(session, {[&] {
                                                           ++reconnects;
                                                           inFlight = true;
                                                       },
                                                       [&] { return inFlight; }},
                                             &window);
    column->addWidget(banners);
    column->addStretch(1);
    window.resize(640, 260);
    window.show();
    session->setSaveError(DatabaseSaveError(DatabaseSaveErrorCode::notAuthenticated));
    drainEvents();
    EXPECT_FALSE(banners->reauthBanner()->isVisible());

    session->setSaveError(DatabaseSaveError(DatabaseSaveErrorCode::writeScopeRequired));
    drainEvents();
    ASSERT_TRUE(banners->reauthBanner()->isVisible());
    EXPECT_EQ(banners->reauthBanner()->messageLabel()->text(), "Reconnect cloud to save changes.");
    // QLabel's default format guesses, and would render a text that looks like HTML as markup.
    EXPECT_EQ(banners->reauthBanner()->messageLabel()->textFormat(), Qt::PlainText);
    auto* button = banners->reauthBanner()->reconnectButton();
    EXPECT_EQ(button->text(), "Reconnect cloud");
    screenshot(window, "reauth-banner");
    QTest::mouseClick(button, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(reconnects, 1);
    EXPECT_FALSE(button->isEnabled()) << "no second reconnect while one runs";
    // Qt gives a disabled button no click, so the counter stays at 1.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(reconnects, 1);
}

// The message passed in holds markup, which must come through unchanged in the accessible
// description and in the alert.
TEST(CloudSyncWarningButton, ExplainsTheWarningInAnAlert) {
    QWidget window;
    auto* button = new CloudSyncWarningButton("<b>Sign in</b> again", &window);
    window.resize(200, 80);
    window.show();
    EXPECT_EQ(button->accessibleName(), "Cloud sync warning");
    EXPECT_EQ(button->accessibleDescription(), "<b>Sign in</b> again");
    EXPECT_EQ(button->toolTip(), "Shows why this database needs attention");
    // The click has to return while the alert is still open, or the search below would never run;
    // a blocking exec() would hang the test here.
    QTest::mouseClick(button, Qt::LeftButton);
    drainEvents();
    QMessageBox* alert = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "cloud-sync-warning-alert" && widget->isVisible()) alert = qobject_cast<QMessageBox*>(widget);
    }
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Cloud Sync Needs Attention");
    EXPECT_EQ(alert->textFormat(), Qt::PlainText) << "markup from a server stays text";
    EXPECT_TRUE(alert->informativeText().startsWith("<b>Sign in</b> again\n\nCalvento opened the cached copy"));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), "OK");
    alert->buttons().front()->click();
    drainEvents();
}

}  // namespace
}  // namespace tessaly
