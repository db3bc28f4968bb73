/*
 * Drives the real database list window with clicks, keys and menus, and checks what it shows and
 * what reaches the view model and the store. The fixture owns a view model and, once makeView is
 * called, a window holding the view; its scheduler and queues are stepped by hand. After an action
 * a test calls update(), which runs queued model work and then Qt events, before looking at
 * widgets or dialogs. Data written straight to the store appears after list->reload() followed by
 * update(). Dialogs are found by object name, so those names are part of what the tests fix.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "support/QtTestSupport.hpp"
#include "support/StartedFromCheckout.hpp"
#include "ui/databaselist/DatabaseListTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"
#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseRowDelegate.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"

namespace tessaly::testing {
namespace {

// Adds the view model and the window to the base fixture. Tests that need a special environment
// replace list before calling makeView, because the view is bound to the model it is given there.
class ListViewTest : public DatabaseListTest {
protected:
    void SetUp() override {
        // The base set-up comes first because environment() is built from what the base fixture
        // provides.
        DatabaseListTest::SetUp();
        list = std::make_unique<DatabaseListViewModel>(environment());
        settle();
    }
    void TearDown() override {
        // The order matters: the window owns the view, which refers to the model, and the model
        // relies on the base fixture. Each goes before what it depends on. Deleting a null window
        // is harmless when a test never called makeView.
        delete window;
        list.reset();
        DatabaseListTest::TearDown();
    }

    // Call this once per test and after list is final: it stores the new window in the member that
    // TearDown deletes. The optional id is the database to show as selected.
    DatabaseListView& makeView(std::optional<Uuid> selected = std::nullopt) {
        window = new QWidget;
        window->resize(400, 640);
        DatabaseListScreenModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.mainQueue = &mainQueue;
        environment.showDatabaseUsageStats = [] { return true; };
        // Imports run inline, so the import is over when this callback returns and no thread has
        // to be waited for.
        environment.startImport = [](Task task) { task(); };
        view = new DatabaseListView(*list, environment, selected, window);
        view->resize(400, 640);
        // Records the ids in the order they were opened, so tests can check both that a row opened
        // and that nothing else did.
        view->setOnSelectDatabase([this](const DatabaseReference& r) { opened.push_back(r.id); });
        window->show();
        update();
        return *view;
    }

    // The models' queued work, then the widgets' refresh.
    void update() {
        // Two rounds are needed because handling events can queue new model work, and the result
        // of that work again reaches the widgets through events.
        settle();
        drainEvents();
        settle();
        drainEvents();
    }

    // Only visible windows count, so a dialog that was closed but not yet destroyed is not found.
    // The result is also null when the name matches but the type does not.
    template <class T>
    T* topLevel(const char* name) {
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == name && widget->isVisible()) return qobject_cast<T*>(widget);
        return nullptr;
    }

    // Matches the exact caption and returns the first hit, or null when there is none. Several
    // callers use the result without a check, so a changed caption ends the test there.
    QAbstractButton* button(QWidget* box, const QString& text) {
        for (auto* b : box->findChildren<QAbstractButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }

    std::unique_ptr<DatabaseListViewModel> list;
    // Owned by the fixture and deleted in TearDown.
    QWidget* window = nullptr;
    // Not owned here: the view is a child of window and is destroyed with it.
    DatabaseListView* view = nullptr;
    std::vector<Uuid> opened;
};

TEST_F(ListViewTest, EmptyStateThenRowsWithTheirBadgesAndStatusLines) {
    auto& view = makeView();
    auto* stack = view.findChild<QStackedWidget*>();
    ASSERT_TRUE(stack);
    // With no databases the stack shows the empty page; the same stack must switch to the list
    // view once rows arrive.
    EXPECT_EQ(stack->currentWidget()->objectName(), "database.empty");
    ASSERT_TRUE(view.findChild<QPushButton*>("database.empty.create"));
    auto* import = view.findChild<QPushButton*>("database.empty.add");
    ASSERT_TRUE(import && import->menu());
    QStringList sources;
    for (auto* action : import->menu()->actions()) sources << action->text();
    EXPECT_EQ(sources, (QStringList{"Files", "Nextcloud", "WebDAV", "FTP"}));
    screenshot(*window, "databaselist-empty");

    auto home = addFile("Home.kdbx");
    home.isReadOnly = true;
    home.isQuickLaunch = true;
    home.keyFileFilename = "home.key";
    // Measured from the fixture's clock, so "3 hours ago" does not depend on when the test runs.
    home.lastOpenedAt = clock.now().advanced(-3 * 3600);
    DatabaseListStore::update(home);
    auto family = addFile("Family Passwords 2024.kdbx");
    family.nickname = "Family";
    DatabaseListStore::update(family);
    // One plain and one conflicting marker, shown together as "Pending 2".
    enqueueMarker(family.id, false);
    enqueueMarker(family.id, true);
    // A filename full of tags. The display text must come back character for character, minus the
    // extension, and not be read as markup.
    auto hostile = addFile("<img src=x><b>Team<i>.kdbx");
    auto lost = addFile("Lost.kdbx");
    // Without a bookmark and without the managed copy there is nothing to open, so this row has to
    // end in "File unavailable".
    lost.bookmarkData.reset();
    DatabaseListStore::update(lost);
    fs::remove(DatabaseListStore::managedCopyURL(lost.id));
    // The references went straight into the store, so the model has to read them again before the
    // view can show them.
    list->reload();
    update();
    EXPECT_EQ(stack->currentWidget(), view.listView());
    auto& rows = view.rows();
    ASSERT_EQ(rows.rowCount(), 4);
    EXPECT_EQ(rows.data(rows.index(0), Qt::AccessibleTextRole).toString(),
              "Home, READ ONLY, QUICK LAUNCH, Last opened 3 hours ago, Key file home.key");
    EXPECT_EQ(rows.data(rows.index(0), DatabaseListItemModel::PartIdentifiersRole).toStringList(),
              (QStringList{"database-row.read-only-badge", "database-row.quick-launch-badge", "database-row.last-opened"}));
    EXPECT_EQ(rows.data(rows.index(1), DatabaseListItemModel::BadgesRole).toStringList(), QStringList{"Pending 2"});
    EXPECT_EQ(rows.data(rows.index(2), Qt::DisplayRole).toString(), "<img src=x><b>Team<i>");
    EXPECT_TRUE(rows.data(rows.index(3), Qt::AccessibleTextRole).toString().endsWith("File unavailable"));
    screenshot(*window, "databaselist-rows");

    // The style sizes a menu by its items: the section title must still show whole.
    auto* menu = window->findChild<QMenu*>("database.add.menu");
    ASSERT_NE(menu, nullptr);
    // popup returns at once, unlike exec, so the test can go on to measure the menu while it is
    // showing.
    menu->popup(window->mapToGlobal(QPoint(20, 20)));
    drainEvents();
    const int hMargin = menu->style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, menu) +
                        menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu);
    // The least width allowed is the title's text plus the margin on both sides plus 16. With a
    // title of 200 pixels and a margin of 5, for example, that is 200 + 10 + 16 = 226.
    EXPECT_GE(menu->width(), menu->fontMetrics().horizontalAdvance("Import Existing Database") + 2 * hMargin + 16);
    screenshot(*menu, "databaselist-add-menu");
    menu->hide();
}

TEST_F(ListViewTest, TheAutoFillTipTurnsOnAndGoesForGood) {
    // The callbacks below capture these locals by reference, so assigning to one changes what the
    // model is told the next time it asks.
    std::optional<bool> provider = false;
    bool browserAccepts = false;
    int requests = 0;
    auto environment = this->environment();
    environment.autoFillProviderEnabled = [&] { return provider; };
    std::optional<std::string> refusal;
    // Covers three outcomes: it throws when refusal is set, returns false when the browser
    // declines, and otherwise switches the provider on and returns true.
    environment.requestAutoFillProviderOn = [&] {
        ++requests;
        if (refusal) throw Error(*refusal);
        if (browserAccepts) provider = true;
        return browserAccepts;
    };
    // Replaces the model from SetUp before the view exists, so the view is bound to the one with
    // these callbacks.
    list = std::make_unique<DatabaseListViewModel>(environment);
    auto& view = makeView();
    // A hidden card counts as no tip, so the checks hold whether the view hides the card or
    // removes it.
    auto tip = [&] {
        auto* card = view.findChild<QFrame*>("autofill-tip");
        return card && card->isVisible() ? card : nullptr;
    };
    EXPECT_FALSE(tip()) << "empty list";

    addFile("Home.kdbx");
    list->reload();
    update();
    ASSERT_TRUE(tip());
    EXPECT_EQ(view.rows().data(view.rows().index(0), DatabaseListItemModel::IdentifierRole).toString(), "database.row");
    // Both pointers are kept and used again after the tip has gone and come back, so the test
    // relies on the card being hidden and not rebuilt.
    auto* enable = tip()->findChild<QPushButton*>("autofill-tip.enable");
    auto* dismiss = tip()->findChild<QToolButton*>("autofill-tip.dismiss");
    ASSERT_TRUE(enable && dismiss);
    EXPECT_EQ(enable->text(), QString::fromUtf8("Open AutoFill Settings\u2026"));
    EXPECT_EQ(dismiss->toolTip(), "Dismiss");
    screenshot(*window, "databaselist-autofill-tip");

    // A refused request leaves the tip; an accepted one hides it.
    QTest::mouseClick(enable, Qt::LeftButton);
    update();
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(tip());
    // A failure says what to do, over the list's window; Return closes it.
    refusal = "No Chromium-family browser is set up for this user.";
    // Key events need an active window and a focused button; Space then presses it, which covers
    // the keyboard path beside the mouse clicks.
    window->activateWindow();
    enable->setFocus(Qt::TabFocusReason);
    QTest::keyClick(enable, Qt::Key_Space);
    update();
    auto* failure = window->findChild<QMessageBox*>("autofill.turn-on-failed");
    ASSERT_TRUE(failure) << "the failure is told";
    EXPECT_EQ(failure->text(), "Couldn't Turn On AutoFill");
    EXPECT_EQ(failure->informativeText().toStdString(), *refusal);
    screenshot(*failure, "databaselist-autofill-turn-on-failed");
    // Return is sent to whatever holds the focus, so this also checks that the message box took it
    // from the button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    update();
    // Closing the message must remove the box from the window but leave the tip, since AutoFill is
    // still off.
    EXPECT_FALSE(window->findChild<QMessageBox*>("autofill.turn-on-failed"));
    EXPECT_TRUE(tip());
    refusal.reset();
    browserAccepts = true;
    QTest::mouseClick(enable, Qt::LeftButton);
    update();
    EXPECT_FALSE(tip());

    // Coming back to the window asks again: the browser's setup was removed meanwhile.
    provider = false;
    // A second window takes the activation away, so that returning to the first is a real change
    // and triggers the new query.
    QWidget elsewhere;
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    update();
    QApplication::setActiveWindow(window);
    update();
    EXPECT_TRUE(tip());

    QTest::mouseClick(dismiss, Qt::LeftButton);
    update();
    EXPECT_FALSE(tip());
    // A fresh model on the same environment already knows of the dismissal, so it was stored and
    // not just remembered by the first model.
    EXPECT_TRUE(DatabaseListViewModel(environment).isAutoFillTipDismissed());
}

// A cloud row is drawn with its provider's picture, not one picture for every kind.
TEST(DatabaseRowIcon, CloudRowsShowTheirProvidersPicture) {
    // Icons cannot be compared directly, so they are rendered at one common size and compared as
    // images.
    auto picture = [](const QIcon& icon) { return icon.pixmap(28, 28).toImage(); };
    // The row is filled in by hand, without Row::make, so that just the delegate's choice of
    // picture is tested.
    auto cloudRow = [](std::optional<CloudProviderKind> provider) {
        DatabaseRowPresentation row;
        row.icon = DatabaseRowPresentation::Icon::cloud;
        row.provider = provider;
        return row;
    };
    auto webDAV = picture(DatabaseRowDelegate::rowIcon(cloudRow(CloudProviderKind::webDAV)));
    auto ftp = picture(DatabaseRowDelegate::rowIcon(cloudRow(CloudProviderKind::ftp)));
    auto unknown = picture(DatabaseRowDelegate::rowIcon(cloudRow(std::nullopt)));
    EXPECT_EQ(webDAV, picture(symbolIcon("server.rack")));
    EXPECT_EQ(ftp, picture(symbolIcon("externaldrive.connected.to.line.below")));
    EXPECT_NE(webDAV, ftp);
    // A null image would also differ from the other two and pass the checks below, so it has to be
    // ruled out first.
    EXPECT_FALSE(unknown.isNull());
    EXPECT_NE(unknown, webDAV);
    EXPECT_NE(unknown, ftp) << "a provider this build does not know is no FTP server";
    EXPECT_EQ(unknown, picture(symbolIcon("icloud")));
    // Providers drawn by their own logo, which this build does not carry, show the cloud too.
    EXPECT_EQ(picture(DatabaseRowDelegate::rowIcon(cloudRow(CloudProviderKind::dropbox))), unknown);
}

TEST_F(ListViewTest, TheAddMenuOffersNewAndTheImportSourcesAndFilesOpensQtsDialog) {
    // A named local, so that it lasts until the end of the test. Its home is where the expected
    // Documents folder lies.
    StartedFromCheckout program(root);
    auto& view = makeView();
    auto* add = view.findChild<QToolButton*>("database.add.button");
    ASSERT_TRUE(add && add->menu());
    EXPECT_EQ(add->popupMode(), QToolButton::InstantPopup);
    QStringList names;
    // The separator is listed by its title and the actions by object name, so one list fixes both
    // the order and the place of the section heading.
    for (auto* action : add->menu()->actions()) names << (action->isSeparator() ? action->text() : action->objectName());
    EXPECT_EQ(names.join("|").toStdString(), (QStringList{"database.add.new", "Import Existing Database", "database.add.files",
                                  "database.add.nextcloud", "database.add.webdav", "database.add.ftp"}.join("|").toStdString()));
    chooseInButtonMenu(add, add->menu()->findChild<QAction*>("database.add.files"));
    update();
    auto* dialog = view.fileDialog();
    ASSERT_TRUE(dialog);
    // The service supplies these filters; here they must have reached the dialog itself.
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"KeePass databases (*.kdbx)", "All files (*)"}));
    // Qt's own dialog is required, since the name field used further down is a widget inside it.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), program.home / "Documents")
        << "never the working folder";
    dialog->reject();
    update();
    // Cancelling must also reset the picker state, or the screen would still believe that a dialog
    // is open.
    EXPECT_FALSE(view.screen().pickerState().isPresented);
    EXPECT_FALSE(topLevel<QMessageBox>("database.selection-alert")) << "a cancelled pick shows nothing";

    // A picked database is added and opened.
    writeFile(userFiles / "Picked.kdbx", kdbxBytes());
    chooseInButtonMenu(add, add->menu()->findChild<QAction*>("database.add.files"));
    update();
    ASSERT_TRUE(view.fileDialog());
    // Typed into the dialog's name field, as a user does.
    auto* name = view.fileDialog()->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    name->setText(QString::fromStdString((userFiles / "Picked.kdbx").string()));
    QTest::keyClick(name, Qt::Key_Return);
    update();
    // If the import failed, the alert's message is printed, which tells why no row was added.
    ASSERT_EQ(list->databases().size(), 1u) << (view.screen().selectionAlert() ? view.screen().selectionAlert()->message : "");
    EXPECT_EQ(opened, std::vector<Uuid>{list->databases().front().id});

    // The next pick starts where this one was made.
    chooseInButtonMenu(add, add->menu()->findChild<QAction*>("database.add.files"));
    update();
    ASSERT_TRUE(view.fileDialog());
    // The folder is remembered from the successful pick, and no longer the Documents folder of the
    // first dialog.
    EXPECT_EQ(fs::path(view.fileDialog()->directory().absolutePath().toStdString()), userFiles);
    view.fileDialog()->reject();
    update();
}

TEST_F(ListViewTest, RowMenuRenameAndRemoveWithTheirPrompts) {
    auto home = addFile("Home.kdbx");
    // This queued change is what the removal prompt must mention near the end of the test.
    enqueueMarker(home.id, false);
    list->reload();
    auto& view = makeView();
    // The menu is opened through the view and not by a right click, so the position given does not
    // affect which row it serves.
    view.openRowMenu(view.rows().index(0), QPoint(10, 10));
    update();
    auto* menu = view.rowMenu();
    ASSERT_TRUE(menu);
    QStringList titles;
    for (auto* action : menu->actions()) titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Rename", "Set Key File", "Quick Launch", "Push pending changes", "Read-only",
                                   "Export Copy\u2026", "Database Details", "Remove"}));
    EXPECT_TRUE(menu->findChild<QAction*>("database-row.read-only-toggle")->isCheckable());
    // Rename is the first entry, as the list of titles above has just confirmed.
    chooseInOpenMenu(menu->actions().front());
    update();
    auto* prompt = topLevel<QDialog>("database.rename");
    ASSERT_TRUE(prompt);
    auto* field = prompt->findChild<QLineEdit*>("database.rename.nickname");
    // The blanks around the name are dropped on saving, so the stored nickname is "Family".
    field->setText("  Family  ");
    screenshot(*prompt, "databaselist-rename");
    prompt->findChild<QPushButton*>("database.rename.save")->click();
    update();
    EXPECT_EQ(list->databases().front().nickname, "Family");

    // Another program keeps the list: the alert says so, then the prompt returns as typed.
    {
        // With no waiting time the save gives up on the lock at once, so the test does not sit
        // through the usual wait.
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        // Holds the list's lock while the save is tried. Both guards end with this block, the lock
        // first, so later saves can go through again.
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        view.openRowMenu(view.rows().index(0), QPoint(10, 10));
        update();
        chooseInOpenMenu(view.rowMenu()->actions().front());
        update();
        // The earlier prompt has closed, so the pointer must be looked up anew before it is used.
        prompt = topLevel<QDialog>("database.rename");
        ASSERT_TRUE(prompt);
        prompt->findChild<QLineEdit*>("database.rename.nickname")->setText("Work ");
        prompt->findChild<QPushButton*>("database.rename.save")->click();
        update();
        auto* busy = topLevel<QMessageBox>("database.selection-alert");
        ASSERT_TRUE(busy);
        EXPECT_TRUE(busy->informativeText().startsWith("The database list is busy")) << busy->informativeText().toStdString();
        EXPECT_FALSE(topLevel<QDialog>("database.rename")) << "one window at a time";
        // Accepting the alert is what lets the rename prompt come back, which is checked right
        // after the block.
        busy->accept();
        update();
    }
    prompt = topLevel<QDialog>("database.rename");
    ASSERT_TRUE(prompt);
    // The trailing blank is still there: trimming belongs to saving, and the failed save must hand
    // back exactly what was typed.
    EXPECT_EQ(prompt->findChild<QLineEdit*>("database.rename.nickname")->text(), "Work ");
    prompt->findChild<QPushButton*>("database.rename.cancel")->click();
    update();
    // Neither the failed save nor the cancelled prompt may have touched the stored nickname.
    EXPECT_EQ(list->databases().front().nickname, "Family");

    // The Delete key asks first, and names the queued change that goes with the database.
    view.listView()->setCurrentIndex(view.rows().index(0));
    view.listView()->setFocus();
    QTest::keyClick(view.listView(), Qt::Key_Delete);
    update();
    auto* confirmation = topLevel<QMessageBox>("database.remove-confirmation");
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->textFormat(), Qt::PlainText);
    EXPECT_TRUE(confirmation->informativeText().contains("Its 1 pending AutoFill change has not been saved"))
        << confirmation->informativeText().toStdString();
    screenshot(*confirmation, "databaselist-remove-confirmation");
    button(confirmation, "Cancel")->click();
    update();
    // Cancel leaves the database in place, and the row stays current, so the next Delete needs no
    // new selection.
    EXPECT_EQ(list->databases().size(), 1u);
    QTest::keyClick(view.listView(), Qt::Key_Delete);
    update();
    button(topLevel<QMessageBox>("database.remove-confirmation"), "Remove")->click();
    update();
    EXPECT_TRUE(list->databases().empty());
    // Removing the last database must bring back the empty page, not leave an empty list.
    EXPECT_EQ(view.findChild<QStackedWidget*>()->currentWidget()->objectName(), "database.empty");
}

TEST_F(ListViewTest, ClicksOpenRowsAndDropsReorderByIdentity) {
    auto a = addFile("A.kdbx");
    auto b = addFile("B.kdbx");
    auto c = addFile("C.kdbx");
    list->reload();
    // Starts with B selected, so the second row must report the selected role and the first must
    // not.
    auto& view = makeView(b.id);
    EXPECT_TRUE(view.rows().data(view.rows().index(1), DatabaseListItemModel::SelectedRole).toBool());
    EXPECT_FALSE(view.rows().data(view.rows().index(0), DatabaseListItemModel::SelectedRole).toBool());
    // The click goes to the viewport because visualRect gives its coordinates; the centre of row 2
    // is C.
    QTest::mouseClick(view.listView()->viewport(), Qt::LeftButton, {},
                      view.listView()->visualRect(view.rows().index(2)).center());
    EXPECT_EQ(opened, std::vector<Uuid>{c.id});

    auto& rows = view.rows();
    // The caller owns the data that mimeData returns, hence the unique_ptr.
    std::unique_ptr<QMimeData> dragged(rows.mimeData({rows.index(0)}));
    // A dropped after C: to the end.
    rows.dropMimeData(dragged.get(), Qt::MoveAction, 3, 0, {});
    update();
    // Read from the store and not from the model, so the new order B, C, A is known to have been
    // saved.
    auto order = DatabaseListStore::load();
    EXPECT_EQ((std::vector<Uuid>{order[0].id, order[1].id, order[2].id}), (std::vector<Uuid>{b.id, c.id, a.id}));
    EXPECT_EQ(rows.data(rows.index(2), Qt::DisplayRole).toString(), "A");
    // The list view's internal move arrives as moveRows: A back to the front.
    EXPECT_FALSE(rows.moveRows({}, 2, 1, {}, 0)) << "the rows follow the registry, not the call";
    update();
    EXPECT_EQ(DatabaseListStore::load().front().id, a.id);
    EXPECT_EQ(rows.data(rows.index(0), Qt::DisplayRole).toString(), "A");
}

TEST_F(ListViewTest, AlertsShowNamesAsPlainTextWithTheirButtons) {
    auto hostile = addFile("<b>Team<i>.kdbx");
    list->reload();
    auto& view = makeView();
    // Importing it again: the duplicate alert names it, as text.
    view.screen().chooseAddSource(DatabaseListScreenModel::addSources().front());
    update();
    // Closing the dialog counts as a cancel, after which the source can be chosen again.
    view.fileDialog()->close();
    update();
    view.screen().chooseAddSource(DatabaseListScreenModel::addSources().front());
    // Hands the path to the screen model directly, without typing it into the dialog; the file is
    // already in the list, so a duplicate alert follows.
    view.screen().finishPick(userFiles / "<b>Team<i>.kdbx");
    update();
    auto* alert = topLevel<QMessageBox>("database.selection-alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    // The informative text sits in a label of its own inside the box, so the text format of the
    // box checked above says nothing about it. Qt gives the label this object name.
    auto* informative = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText) << "the name must not render as markup";
    EXPECT_EQ(alert->informativeText().toStdString(), "\u201C<b>Team<i>\u201D is already in your database list.");
    screenshot(*alert, "databaselist-duplicate-alert");
    button(alert, "OK")->click();
    update();
    // Pressing OK must clear the alert in the screen model as well, or it could be shown again.
    EXPECT_FALSE(view.screen().selectionAlert());

    // The alert is set on the model by hand, so no real upload conflict has to be produced.
    list->setPendingUploadAlert(PendingUploadAlert::conflict(hostile.id, false));
    update();
    auto* conflict = topLevel<QMessageBox>("database.pending-upload-alert");
    ASSERT_TRUE(conflict);
    QStringList identifiers;
    for (auto* b : conflict->buttons()) identifiers << b->objectName();
    // Sorted because the order of buttons in a message box depends on the platform's layout.
    identifiers.sort();
    EXPECT_EQ(identifiers, (QStringList{"pending-upload-conflict.cancel", "pending-upload-conflict.discard",
                                        "pending-upload-conflict.export", "pending-upload-conflict.merge"}));
    screenshot(*conflict, "databaselist-conflict-alert");
    conflict->findChild<QAbstractButton*>("pending-upload-conflict.discard")->click();
    update();
    // Discard does not act at once: the conflict alert is cleared first, and the confirmation
    // follows after a delay.
    EXPECT_FALSE(list->pendingUploadAlert());
    // Moves the fixture's scheduler forward by the delay, so the confirmation is due without any
    // real waiting.
    scheduler.advance(0.5);
    update();
    auto* discard = topLevel<QMessageBox>("database.discard-confirmation");
    ASSERT_TRUE(discard);
    screenshot(*discard, "databaselist-discard-confirmation");
}

}  // namespace
}  // namespace tessaly::testing
