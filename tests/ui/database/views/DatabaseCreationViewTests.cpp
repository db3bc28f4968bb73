/*
 * Drives the creation sheet the way a user does, with clicks and keystrokes on widgets looked up
 * by object name, then checks the labels, the model and the files on disk. The fixture hands the
 * view model queues, workers and a clock that move only when a test runs them, so the state
 * between a click and its outcome can be inspected. A click starts the build, run() carries it
 * through workers and main queue, and a finished database arrives in a vector through the view's
 * callback. File panels are normally off and paths go straight to the view; the last test turns
 * them on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/settings/FileDialogFolders.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/ui/database/views/DatabaseCreationView.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "support/QtTestSupport.hpp"
#include "support/StartedFromCheckout.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;

class CreationViewTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // The switch is static and outlives this fixture, so TearDown has to turn it back on for
        // the tests that follow.
        DatabaseCreationView::setShowsFilePanels(false);
        DatabaseCreationViewModel::Environment e;
        e.service.processorCount = [] { return 2u; };
        e.mainQueue = &mainQueue;
        e.workers = &workers;
        e.scheduler = &scheduler;
        // Runs the read on the calling thread, so a picked key file needs no real reading thread
        // to wait for.
        e.startFileRead = [](Task task) { task(); };
        model = DatabaseCreationViewModel::make(e);
        view = std::make_unique<DatabaseCreationView>(model, [this](const CreatedDatabase& c) { created.push_back(c); });
        fitSheet(*view);  // as openSheet sizes it
        view->show();
        drainEvents();
    }
    void TearDown() override {
        // Destroyed here because the fixture's members would otherwise live on until after
        // StorageTest::TearDown has run.
        view.reset();
        DatabaseCreationView::setShowsFilePanels(true);
        StorageTest::TearDown();
    }
    // Repeats until a pass in which neither queue had work, since a worker's result can post to
    // the main queue and a main-queue task can submit more work. Adding the two counts makes both
    // run on each pass. Qt events are drained last, so the widgets catch up with the settled
    // model.
    void run() {
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
        drainEvents();
    }
    template <class T>
    T* find(const char* name) {
        return view->findChild<T*>(name);
    }
    // Sends real key events, so the field reports edits as it does for a user, and clears first so
    // the text replaces what was there. The assertion leaves only this helper: a test goes on
    // after a missing field.
    void type(const char* name, const QString& text) {
        auto* field = find<QLineEdit>(name);
        ASSERT_TRUE(field) << name;
        field->clear();
        QTest::keyClicks(field, text);
    }

    // The queues, workers and scheduler are passed to the model as raw pointers. Declared before
    // the model and the view, they are destroyed after them.
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    // Takes clock in its initializer, so it must stay declared below it.
    ManualScheduler scheduler{clock};
    std::shared_ptr<DatabaseCreationViewModel> model;
    std::unique_ptr<DatabaseCreationView> view;
    std::vector<CreatedDatabase> created;
};

// Submits twice and is refused twice: first without a name, then with a name but with passwords
// that differ in their last letter. The second refusal must leave the typed name and the chosen
// cipher in the model.
TEST_F(CreationViewTest, NewSheetAndBanner) {
    EXPECT_EQ(find<QComboBox>("database-create.destination-picker")->currentText(), "Local Files");
    EXPECT_EQ(find<QLabel>("database-create.keyfile.selected")->text(), "None");
    EXPECT_FALSE(find<QPushButton>("database-create.keyfile.clear")->isVisible());
    EXPECT_FALSE(find<QComboBox>("database-create.cipher-picker")->isVisible());
    EXPECT_FALSE(find<QLabel>("database-create.error")->isVisible());
    EXPECT_EQ(view->height(), 560) << "its own height: the form scrolls inside";
    auto* create = find<QPushButton>("database-create.create-button");
    // The button's rectangle, moved into the sheet's coordinates, must lie wholly inside the
    // sheet's fixed height.
    EXPECT_TRUE(view->rect().contains(QRect(create->mapTo(view.get(), QPoint()), create->size())));
    screenshot(*view, "database-create-new");

    QTest::mouseClick(find<QPushButton>("database-create.create-button"), Qt::LeftButton);
    run();
    EXPECT_EQ(find<QLabel>("database-create.error")->text(), "Enter a valid database name.");
    EXPECT_TRUE(find<QLabel>("database-create.error")->isVisible());

    // The markup in the name must reach the model character for character, as checked at the end.
    type("database-create.name-field", "Family <b>Vault</b>");
    type("database-create.password-field", "abc");
    type("database-create.confirm-password-field", "abd");
    find<QCheckBox>("database-create.advanced-disclosure")->setChecked(true);
    auto* cipher = find<QComboBox>("database-create.cipher-picker");
    cipher->setCurrentIndex(1);
    // Qt sends activated only when a user picks an entry, not for setCurrentIndex, so the test
    // sends it by hand. Index 1 must arrive in the model as chacha20.
    emit cipher->activated(1);
    QTest::mouseClick(find<QPushButton>("database-create.create-button"), Qt::LeftButton);
    run();
    EXPECT_EQ(find<QLabel>("database-create.error")->text(), "Password confirmation does not match.");
    EXPECT_EQ(model->cipher(), DatabaseCreationCipher::chacha20);
    EXPECT_EQ(model->databaseName(), "Family <b>Vault</b>");
    screenshot(*view, "database-create-banner");
}

// The local road end to end: build, the chosen path, the listed database, the sheet closes.
TEST_F(CreationViewTest, LocalRoadAndKeyFiles) {
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // hang the test.
    const auto fifo = userFiles / "pipe.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO never blocks the window: the pick answers at once with an alert.
    view->keyFilePicked(fifo);
    run();
    auto* alert = view->findChild<QMessageBox*>("database-create.selection-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QString::fromUtf8("Couldn\u2019t Open File"));
    alert->close();
    drainEvents();

    writeFile(userFiles / "home.key", "0123456789abcdef0123456789abcdef");
    view->keyFilePicked(userFiles / "home.key");
    run();
    EXPECT_EQ(find<QLabel>("database-create.keyfile.selected")->text(), "home.key");
    EXPECT_TRUE(find<QPushButton>("database-create.keyfile.clear")->isVisible());

    // No password is typed: the key file picked above is the only credential.
    type("database-create.name-field", "Home");
    QTest::mouseClick(find<QPushButton>("database-create.create-button"), Qt::LeftButton);
    EXPECT_TRUE(model->isCreating());
    // Only Qt events are drained here. Calling run() would let the workers finish the build, and
    // the disabled button and the overlay could no longer be seen.
    drainEvents();
    EXPECT_FALSE(find<QPushButton>("database-create.create-button")->isEnabled());
    EXPECT_TRUE(find<QWidget>("database-create.overlay")->isVisible());
    screenshot(*view, "database-create-creating");
    run();
    ASSERT_TRUE(model->preparedDatabase());
    EXPECT_EQ(model->suggestedFilename(), "Home.kdbx");
    // The build ends with a prepared database that still needs a place. With the panels off, this
    // call stands for the user's answer in the save panel.
    view->destinationChosen(userFiles / "Home.kdbx");
    run();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].reference.filename, "Home.kdbx");
    EXPECT_TRUE(fs::exists(userFiles / "Home.kdbx"));
    EXPECT_FALSE(view->isVisible());
}

// Started from a source checkout, the save panel opens in the user's documents folder, and
// Return writes the new database there, never into the working folder, where a clean of
// the checkout would delete it.
TEST_F(CreationViewTest, ReturnInTheSavePanelWritesIntoTheDocumentsFolder) {
    testing::StartedFromCheckout program(root);
    // Undoes what SetUp chose, before the click that leads to the panel.
    DatabaseCreationView::setShowsFilePanels(true);

    type("database-create.name-field", "Family");
    type("database-create.password-field", "correct horse battery");
    type("database-create.confirm-password-field", "correct horse battery");
    QTest::mouseClick(find<QPushButton>("database-create.create-button"), Qt::LeftButton);
    run();
    QFileDialog* panel = view->savePanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(fs::path(panel->directory().absolutePath().toStdString()), program.home / "Documents");
    // Return accepts the panel as it stands, so both the folder and the name Family.kdbx come from
    // what the sheet proposed.
    QTest::keyClick(panel, Qt::Key_Return);
    run();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(fs::exists(program.home / "Documents" / "Family.kdbx"));
    EXPECT_TRUE(fs::is_empty(program.checkout)) << "nothing lands in the working folder";
    // The next new database is offered the same folder.
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::newDatabase), program.home / "Documents");
}

}  // namespace
}  // namespace tessaly
