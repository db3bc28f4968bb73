/*
 * Runs the export sheet from showing it to its end, once with a file that can be copied and once
 * with one that has gone. The model reads the source inline and does its other work on manual
 * workers and a manual main queue, which run() empties. With file panels off, the sheet stops
 * where a destination is needed, and the test supplies the path itself.
 */
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/ui/database/views/DatabaseExportSheet.hpp"
#include "support/QtTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;

class ExportSheetTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Static, and therefore restored in TearDown.
        DatabaseExportSheet::setShowsFilePanels(false);
    }
    void TearDown() override {
        DatabaseExportSheet::setShowsFilePanels(true);
        StorageTest::TearDown();
    }
    std::shared_ptr<DatabaseExportModel> makeModel() {
        DatabaseExportModel::Environment e;
        e.mainQueue = &mainQueue;
        e.scheduler = &scheduler;
        e.workers = &workers;
        e.startFileRead = [](Task task) { task(); };
        return DatabaseExportModel::make(e);
    }
    void run() {
        // Goes round until both queues are idle in the same pass, because work on one can put new
        // work on the other.
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
        drainEvents();
    }
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    ManualScheduler scheduler{clock};
};

TEST_F(ExportSheetTest, WritesTheCopyAndCloses) {
    writeFile(userFiles / "Home.kdbx", kdbxLike("stored bytes"));
    const auto reference = DatabaseListStore::add(userFiles / "Home.kdbx");
    DatabaseExportSheet sheet(makeModel(), DatabaseExportRequest::currentCopy(reference));
    sheet.show();
    run();
    ASSERT_TRUE(sheet.model().isExporterPresented());
    // Takes the place of the save panel's answer. It is valid only once the exporter is presented,
    // hence the assertion before it.
    sheet.destinationChosen(userFiles / "copy.kdbx");
    run();
    EXPECT_EQ(storage::readWholeFile(userFiles / "copy.kdbx"), storage::readWholeFile(userFiles / "Home.kdbx"));
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(ExportSheetTest, FailureShowsTheAlert) {
    writeFile(userFiles / "Gone.kdbx", kdbxLike());
    const auto reference = DatabaseListStore::add(userFiles / "Gone.kdbx");
    // Removed only after it was listed, so the reference is a real one and the failure comes from
    // the export.
    fs::remove(userFiles / "Gone.kdbx");
    QWidget window;
    window.resize(600, 400);
    window.show();
    auto* sheet = new DatabaseExportSheet(makeModel(), DatabaseExportRequest::currentCopy(reference), &window);
    sheet->open();
    run();
    auto* alert = sheet->errorAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QString::fromUtf8("Couldn\u2019t Export Database"));
    EXPECT_EQ(alert->informativeText(),
              "The database file could not be found. Make sure it is still available in your file manager.");
    testing::screenshot(*alert, "database-export-alert");
    auto* ok = alert->findChild<QPushButton*>("database-export.error.ok");
    ASSERT_TRUE(ok);
    // Acknowledging the alert clears the model's error and closes the sheet as well.
    QTest::mouseClick(ok, Qt::LeftButton);
    run();
    EXPECT_FALSE(sheet->model().errorMessage());
    EXPECT_FALSE(sheet->isVisible());
    // Deleting the sheet by hand also takes it out of the window's children, so the window's
    // destructor does not delete it a second time.
    delete sheet;
}

}  // namespace
}  // namespace tessaly
