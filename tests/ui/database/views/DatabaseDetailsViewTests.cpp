/*
 * Opens the details sheet for a listed database that has no session, and checks what its widgets
 * show and what an edit writes back to the list. A test first puts a reference into the store,
 * then builds and settles a list view model, and only then calls open(), which shows the sheet and
 * runs the pending work so that the widgets are filled. The queues, scheduler and workers come
 * from the shared list fixture.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include "Tessaly/ui/database/views/DatabaseDetailsView.hpp"
#include "support/QtTestSupport.hpp"
#include "support/TestPaths.hpp"
#include "ui/databaselist/DatabaseListTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

class DetailsViewTest : public testing::DatabaseListTest {
protected:
    void SetUp() override {
        DatabaseListTest::SetUp();
        // A static switch, so TearDown sets it back for whichever test runs next.
        DatabaseDetailsView::setShowsFilePanels(false);
    }
    void TearDown() override {
        DatabaseDetailsView::setShowsFilePanels(true);
        DatabaseListTest::TearDown();
    }
    // The sheet's edits go to the caller's list object, so a test declares the list before the
    // view and the view is destroyed first.
    std::unique_ptr<DatabaseDetailsView> open(const DatabaseReference& reference, DatabaseListViewModel& list) {
        DatabaseDetailsModel::Environment e;
        e.mainQueue = &mainQueue;
        e.scheduler = &scheduler;
        e.startFileRead = [](Task task) { task(); };
        // Pinned so that text formatted for a locale does not vary with the machine.
        e.locale = "en_US";
        DatabaseDetailsView::Hooks hooks;
        hooks.exportEnvironment.mainQueue = &mainQueue;
        hooks.exportEnvironment.scheduler = &scheduler;
        hooks.exportEnvironment.workers = &workers;
        // Inline, so no reading thread outlives the fixture's queue it posts to.
        hooks.exportEnvironment.startFileRead = [](Task task) { task(); };
        // The null session means there is no opened format to ask, so what the sheet says about
        // the format has to come from the file.
        auto view = std::make_unique<DatabaseDetailsView>(DatabaseDetailsModel::make(reference, nullptr, list, false, e),
                                                          hooks);
        view->show();
        // The model's queued work runs first and the Qt events after it, so the widgets are
        // updated from finished results.
        settle();
        drainEvents();
        return view;
    }
};

// The read-only box is ticked and locked because of the file's format: nothing in this test sets
// the flag on the reference.
TEST_F(DetailsViewTest, LegacyFileFromTheList) {
    fs::copy_file(fs::path(CALVENTO_FIXTURES_DIR) / "kdbx" / "CliPassword.kdbx", userFiles / "Mail.kdbx");
    const auto reference = DatabaseListStore::add(userFiles / "Mail.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    auto view = open(reference, list);
    auto* readOnly = view->findChild<QCheckBox*>("database-row.read-only-toggle");
    EXPECT_TRUE(readOnly->isChecked());
    EXPECT_FALSE(readOnly->isEnabled());
    EXPECT_EQ(view->findChild<QLabel*>("database-details.read-only-footer")->text().toStdString(),
              DatabaseDetailsModel::legacyFooter);
    EXPECT_EQ(view->findChild<QLabel*>("database-details.file-format")->text(), "KDBX 3.1");
    EXPECT_EQ(view->findChild<QLabel*>("database-details.encryption")->text(), "AES-256");
    EXPECT_TRUE(view->findChild<QLabel*>("database-details.backups-empty"));
    testing::screenshot(*view, "database-details-local");

    // The name field keeps its cursor while typing; Return writes the list.
    auto* nickname = view->findChild<QLineEdit*>("database-details.nickname-field");
    // Position 3 lies just behind the opening tag, so the x gives "<i>xMail</i> " and moves the
    // cursor to 4. Had a refresh set the field's text again, the cursor would have jumped to the
    // end. Return then stores the name without its trailing space, and the window title shows the
    // tags as plain characters.
    nickname->setFocus();
    QTest::keyClicks(nickname, "<i>Mail</i> ");
    nickname->setCursorPosition(3);
    QTest::keyClicks(nickname, "x");
    drainEvents();
    EXPECT_EQ(nickname->cursorPosition(), 4);
    QTest::keyClick(nickname, Qt::Key_Return);
    settle();
    drainEvents();
    EXPECT_EQ(list.reference(reference.id)->nickname, "<i>xMail</i>");
    EXPECT_EQ(view->windowTitle(), "<i>xMail</i>");

    // Close commits what is typed.
    nickname->setText("Post");
    // setText does not emit textEdited, so the signal is sent by hand to make this count as
    // typing. Return is not pressed, which leaves Close as the only thing that can have stored
    // "Post".
    emit nickname->textEdited("Post");
    QTest::mouseClick(view->findChild<QPushButton*>("database-details.close"), Qt::LeftButton);
    settle();
    EXPECT_EQ(list.reference(reference.id)->nickname, "Post");
}

TEST_F(DetailsViewTest, CloudDatabase) {
    auto reference = addFile("Team.kdbx");
    CloudSyncMetadata cloud;
    cloud.provider = "webdav";
    cloud.accountId = "acct";
    cloud.displayPath = "/Team/Team.kdbx";
    // Counted back from the fixture's clock instead of the system's, so the age of the last sync
    // does not depend on when the test runs.
    cloud.lastSyncedAt = clock.now().advanced(-3600);
    reference.source = DatabaseSource::cloudSource(cloud);
    // Has to reach the store before the list view model is built. Otherwise the sheet would get a
    // cloud reference while the list still held a local row.
    DatabaseListStore::update(reference);
    DatabaseListViewModel list(environment());
    settle();
    auto view = open(reference, list);
    auto* sync = view->findChild<QWidget*>("database-details.section.cloud");
    ASSERT_TRUE(sync) << "a cloud database with a row status shows Cloud Sync";
    EXPECT_TRUE(view->findChild<QLabel*>("database-details.backups-empty"));
    // Scrolled to the information sections for the picture.
    view->findChild<QScrollArea*>()->ensureWidgetVisible(sync);
    drainEvents();
    testing::screenshot(*view, "database-details-cloud");
}

TEST_F(DetailsViewTest, ExportFromTheSheet) {
    const auto reference = addFile("Home.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    auto view = open(reference, list);
    // The queues are not run after this click, so the export sheet has to come up from the click
    // and Qt's events alone, with the model still holding the request.
    QTest::mouseClick(view->findChild<QPushButton*>("database-details.export-copy"), Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(view->exportSheet());
    EXPECT_TRUE(view->model().exportRequest());
}

}  // namespace
}  // namespace tessaly
