/*
 * Shows the unlock and opening widgets and checks them through their child object names, while the
 * session behind the unlock view runs on queues and a scheduler turned by hand. The fixture builds
 * environment, model and view in that order; a test then types or clicks, calls settle() to let
 * queued work and Qt events through, and looks the widgets up again where a change of state may
 * have replaced them. Since file panels are switched off, their outcome is handed in through
 * finishFilePicker(). The opening view needs no session, just a clock and a scheduler of its own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "Tessaly/ui/unlock/views/UnlockView.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::SessionHarness;
using Kind = DatabaseViewModel::State::Kind;

class UnlockViewTest : public ::testing::Test {
protected:
    // Views are locals of the test body, so they are destroyed before this harness, on whose
    // queues and scheduler their models were built.
    SessionHarness harness;
    int backs = 0;

    // A static switch, so it must be set before a click on a select or relink button would bring
    // up a real panel and stall the test.
    void SetUp() override { UnlockView::setShowsFilePanels(false); }

    std::unique_ptr<UnlockView> view(std::shared_ptr<DatabaseViewModel> session) {
        auto environment =
            UnlockScreenModel::Environment::standard(harness.mainQueue, harness.workers, harness.scheduler);
        // Copying becomes a no-op, so a click on the copy button shows just the view's reaction to
        // it.
        environment.copy = [](std::string_view) {};
        auto model = UnlockScreenModel::make(std::move(session), true, [this] { ++backs; }, environment);
        auto v = std::make_unique<UnlockView>(model);
        v->resize(560, 640);
        v->show();
        // Qt gives the keyboard focus to a widget of the active window, so the focus check depends
        // on this call.
        QApplication::setActiveWindow(v.get());
        settle();
        return v;
    }
    void settle() {
        // A finished job may post Qt events and an event may queue another job, so one round could
        // leave follow-up work behind. A chain longer than three rounds needs another settle().
        for (int i = 0; i < 3; ++i) {
            harness.runAll();
            drainEvents();
        }
    }
    template <class T = QWidget>
    static T* find(UnlockView& v, const char* name) {
        // The search is recursive and yields null if either the name or the type fails to match.
        // It finds hidden widgets too, so a null means that no such widget exists.
        return v.findChild<T*>(name);
    }
};

TEST_F(UnlockViewTest, TheLockedFormBindsItsModel) {
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    // The markup in the nickname shows whether the label would interpret it. The change is stored
    // first because the session is made from the reloaded list.
    reference.nickname = "Family <b>Vault</b>";
    DatabaseListStore::update(reference);
    auto session = harness.make(DatabaseListStore::load().front());
    auto v = view(session);
    auto* button = find<QPushButton>(*v, "unlock.button");
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->isEnabled());
    auto* field = v->passwordField();
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->hasFocus()) << "the field takes the focus as it appears";
    EXPECT_EQ(find<QLabel>(*v, "unlock.database-name")->text(), "Family <b>Vault</b>");
    EXPECT_EQ(find<QLabel>(*v, "unlock.database-name")->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>(*v, "unlock.file-name")->text(), "KeepassxcImported.kdbx");
    EXPECT_EQ(find<QLabel>(*v, "unlock.keyfile.name")->text(), "None selected");
    EXPECT_FALSE(find(*v, "unlock.keyfile.clear"));
    QTest::keyClicks(field, "fix");
    settle();
    EXPECT_TRUE(button->isEnabled());
    // Comparing pointers proves it is the same widget; a rebuilt field would lose cursor and focus
    // in mid-word.
    EXPECT_EQ(field, v->passwordField()) << "typing does not rebuild the field";
    testing::screenshot(*v, "unlock-locked");

    // The eye makes a new, plain field with the same text.
    find<QToolButton>(*v, "unlock.password-visibility-button")->click();
    settle();
    // From here on the field is fetched anew, since the pointer taken before the click may dangle.
    ASSERT_TRUE(v->passwordField());
    EXPECT_EQ(v->passwordField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(v->passwordField()->text(), "fix");

    QTest::keyClick(v->passwordField(), Qt::Key_Escape);
    EXPECT_EQ(backs, 1);
    // A key file picked through the panel shows its name with the clear button.
    auto keyFile = harness.root / "user" / "a-rather-long-key-file-name-that-needs-truncation-in-the-middle.key";
    storage::writeFileAtomically(keyFile, toBytes("key"));
    find<QPushButton>(*v, "unlock.keyfile.select")->click();
    // Stands in for the panel's answer. The same call also serves relinking in a later test, so
    // the button clicked before it is what tells the two apart.
    v->finishFilePicker({keyFile, std::nullopt});
    settle();
    ASSERT_TRUE(find(*v, "unlock.keyfile.clear"));
    // U+2026 is the ellipsis: the label's text itself is shortened, not just clipped when painted.
    EXPECT_TRUE(find<QLabel>(*v, "unlock.keyfile.name")->text().contains(QChar(0x2026)));
    testing::screenshot(*v, "unlock-key-file");
    find<QToolButton>(*v, "unlock.keyfile.clear")->click();
    settle();
    EXPECT_EQ(find<QLabel>(*v, "unlock.keyfile.name")->text(), "None selected");
}

TEST_F(UnlockViewTest, AWrongPasswordShowsTheCardAboveTheForm) {
    auto session = harness.make(harness.addFixture("keepassxc-made/KeepassxcImported.kdbx"));
    auto v = view(session);
    QTest::keyClicks(v->passwordField(), "wrong");
    QTest::keyClick(v->passwordField(), Qt::Key_Return);
    settle();
    ASSERT_EQ(session->state().kind, Kind::error);
    auto* card = find(*v, "unlock.error.card");
    ASSERT_TRUE(card);
    EXPECT_EQ(find<QLabel>(*v, "unlock.error.title")->text(), "Couldn't Unlock Database");
    EXPECT_EQ(find<QLabel>(*v, "unlock.error.code")->text(), "auth.invalid_credentials");
    EXPECT_TRUE(find(*v, "unlock.retry.button"));
    // The search starts at the card, because the form has a button of the same name that a search
    // of the whole view would find.
    EXPECT_FALSE(card->findChild<QWidget*>("unlock.choose-different")) << "the card offers no way back";
    EXPECT_EQ(v->findChildren<QPushButton*>("unlock.choose-different").size(), 1) << "the form's own";
    ASSERT_TRUE(v->passwordField()) << "the form stays under an authentication failure";
    EXPECT_TRUE(v->passwordField()->text().isEmpty());
    find<QPushButton>(*v, "unlock.copy-error")->click();
    settle();
    EXPECT_TRUE(find(*v, "unlock.copy-error.done"));
    testing::screenshot(*v, "unlock-failure-card");
}

TEST_F(UnlockViewTest, AMovedFileOffersRelinkAndAMissingOneTheUnavailableMessage) {
    auto reference = harness.addFixture("kdbx/CliPassword.kdbx");
    auto session = harness.make(reference);
    // Renaming after the session was made leaves its reference pointing at a path that no longer
    // exists.
    std::filesystem::rename(harness.root / "user" / "CliPassword.kdbx", harness.root / "user" / "Moved.kdbx");
    // The unlock is started before there is a view; settle() inside view() then runs what is still
    // queued, so the view is checked in the error state.
    session->unlock(SecureString("correct horse"), std::nullopt);
    auto v = view(session);
    ASSERT_EQ(session->state().kind, Kind::error);
    ASSERT_TRUE(find(*v, "unlock.relink"));
    EXPECT_FALSE(v->passwordField()) << "a file failure shows the card alone";
    EXPECT_TRUE(find(*v, "unlock.choose-different"));
    testing::screenshot(*v, "unlock-relink");

    find<QPushButton>(*v, "unlock.relink")->click();
    v->finishFilePicker({harness.root / "user" / "Moved.kdbx", std::nullopt});
    settle();
    // Relinking leads back to the locked state, not to a new attempt with the earlier password.
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_TRUE(v->passwordField()) << "relinked: the form again";

    auto lost = harness.make();  // listed nowhere: no file to find
    auto unavailable = view(lost);
    EXPECT_TRUE(find(*unavailable, "unlock.unavailable"));
    EXPECT_FALSE(unavailable->passwordField());
    testing::screenshot(*unavailable, "unlock-unavailable");
}

TEST(DatabaseOpeningViewTest, SpinnerOrProgress) {
    ManualClock clock;
    ManualScheduler scheduler{clock};
    DatabaseOpeningView busy("Family Vault with a rather long name that has to wrap onto a second line",
                             "Decrypting your database securely...", std::nullopt, scheduler);
    busy.resize(560, 400);
    busy.show();
    drainEvents();
    EXPECT_FALSE(busy.findChild<QProgressBar*>("database.opening.progress"));
    auto* spinner = busy.findChild<BusyIndicator*>("database.opening.busy");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(busy.findChild<QLabel*>("database.opening.title")->text().startsWith("Opening Family Vault"));
    testing::screenshot(busy, "opening-busy");
    // Three steps and a millisecond over, so that rounding cannot leave the last step just short.
    // Moving the clock runs nothing by itself; runDue() does.
    clock.advance(BusyIndicator::stepSeconds * 3 + 0.001);
    scheduler.runDue();
    EXPECT_GT(spinner->step(), 0) << "the scheduler turns it";

    DatabaseOpeningView download("Cloud Vault", "Downloading...", 0.4, scheduler);
    download.resize(560, 400);
    download.show();
    drainEvents();
    auto* bar = download.findChild<QProgressBar*>("database.opening.progress");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->maximum(), 1000);
    // The bar counts in thousandths: 0.4 of 1000 is 400.
    EXPECT_EQ(bar->value(), 400);
    EXPECT_FALSE(download.findChild<BusyIndicator*>());
    testing::screenshot(download, "opening-progress");
}

}  // namespace
}  // namespace tessaly
