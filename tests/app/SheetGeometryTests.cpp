/*
 * Opens the program's sheets one after another over the main window on a laptop-sized screen and
 * checks that each lies wholly on it with its buttons in sight. The fixture assembles window,
 * commands and Auto-Type on a shell harness; the test then walks a table of sheets, opening,
 * measuring and picturing each. The rows depend on each other: one unlocks the database for those
 * after it, and the last uses the sheet that the row before left open. Sheets reachable by two
 * roads are compared at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include "Tessaly/app/autotype/AutoTypeIntegration.hpp"
#include "Tessaly/app/views/AreaJoins.hpp"
#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/enrollment/views/TOTPEnrollmentView.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"
#include "app/AppShellTestSupport.hpp"
#include "autotype/AutoTypeTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::findTopLevel;
using testing::ShellHarness;

// The entry that unlock() selects and the entry sheets are opened for. The parsed value is
// dereferenced while the program starts, so the text must be a valid UUID.
const Uuid sheetsEntryID = *Uuid::parse("03030303-0303-0303-0303-030303030303");

// The part of a widget its ancestors up to the window leave in sight, in the window's
// coordinates.
QRect shownPart(const QWidget& widget) {
    const QWidget* window = widget.window();
    QRect shown(widget.mapTo(window, QPoint(0, 0)), widget.size());
    // Each ancestor can cut a part away. A button 30 high at y 390 inside an ancestor that ends at
    // 400 keeps 10 rows, so the result no longer equals the button's own rectangle. The window is
    // left out of the loop and applied in the return.
    for (const QWidget* above = widget.parentWidget(); above && above != window; above = above->parentWidget())
        shown &= QRect(above->mapTo(window, QPoint(0, 0)), above->size());
    return shown & window->rect();
}

// The screen as a user sees it: the window, and over it the sheet with the sheets it was
// opened from.
void saveScreen(QWidget& sheet, const std::string& name) {
    QPixmap picture(QGuiApplication::primaryScreen()->size());
    picture.fill(Qt::black);
    std::vector<QWidget*> windows;
    // A sheet's parent widget may lie deep inside its opener, hence the step to window().
    // Inserting at the front puts the outermost window first, so it is painted first and the sheet
    // last, on top.
    for (QWidget* window = &sheet; window; window = window->parentWidget() ? window->parentWidget()->window() : nullptr)
        windows.insert(windows.begin(), window);
    QPainter painter(&picture);
    for (QWidget* window : windows) painter.drawPixmap(window->geometry().topLeft(), window->grab());
    painter.end();
    std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
    picture.save(QString::fromUtf8(CALVENTO_SCREENSHOTS_DIR) + "/" + QString::fromStdString(name) + ".png");
}

// What two sheets must share to count as the same. The limits are compared along with the size, so
// sheets of equal size that could be resized differently still differ.
struct SheetFrame {
    QSize size, minimum;
    int maximumHeight = 0;
    bool operator==(const SheetFrame&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SheetFrame's namespace;
// without it a failed comparison would print raw bytes.
void PrintTo(const SheetFrame& frame, std::ostream* out) {
    *out << frame.size.width() << "x" << frame.size.height() << " (at least " << frame.minimum.width() << "x"
         << frame.minimum.height() << ", at most " << frame.maximumHeight << " high)";
}

// The text must match exactly, and hidden buttons are passed over; null when none is left.
QPushButton* shownButton(QWidget& sheet, const QString& text) {
    for (auto* button : sheet.findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == text) return button;
    return nullptr;
}

// The program's window, assembled as the program assembles it, on the screen the CTest
// entry gives the offscreen platform: a laptop's 1366×768 or 1280×800.
class SheetsOnALaptopScreen : public ::testing::Test {
protected:
    // The harness's commands are built on its root, so they go before the root is replaced and are
    // made anew on the new one. The database is added before the list reloads and the first route
    // is chosen. What's New is open by the end, which is why its row in the test only looks it up.
    void SetUp() override {
        // A first start after an update shows What's New.
        h.commands.reset();
        h.root = h.makeRoot([](AppRootModel::Environment& environment) {
            environment.whatsNewRelease = [] { return std::optional<std::string>("1.16.0"); };
        });
        h.commands = std::make_unique<ShellCommands>(*h.root, ShellCommands::Environment{});
        joinEntryDetailSheets({});
        window = std::make_unique<MainWindow>(*h.root, *h.commands, h.scheduler, h.clock,
                                              BuildInfo{std::string("1.16.0"), std::string("abc")});
        window->show();
        // Auto-Type as the program joins it; without X11 it asks for permission in a sheet.
        autoType = std::make_unique<AutoTypeIntegration>(window.get(), *h.root, testing::unowned<MainQueue>(h.mainQueue),
                                                         testing::unowned<WorkerPool>(h.workers),
                                                         testing::unowned<Scheduler>(h.scheduler));
        autoType->start();
        reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        h.list->reload();
        h.root->resolveInitialRoute();
        drainEvents();
    }
    // Auto-Type was given a plain pointer to the window and so goes first. The clipboard and the
    // entry detail hooks are static, outlive the fixture and are reset for the next test.
    void TearDown() override {
        autoType.reset();
        testing::closeWindows(window);
        Clipboard::reset();
        EntryDetailView::hooks() = {};
    }

    QRect screen() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
    // Null while the root view shows something other than a workspace. detail() dereferences it,
    // so that one is for use after unlock().
    WorkspaceView* workspace() const { return qobject_cast<WorkspaceView*>(window->rootView()->routedContent()); }
    EntryDetailView* detail() const { return workspace()->detailView()->findChild<EntryDetailView*>(); }
    // A failed ASSERT returns from this helper alone; the test notices it through
    // HasFatalFailure().
    void click(QAbstractButton* button) {
        ASSERT_TRUE(button);
        button->click();
        drainEvents();
    }
    // Events run twice: first to put the workspace on show for the new session, then to let the
    // detail view follow the selection.
    void unlock() {
        h.root->setSession(h.unlocked(reference, "fixture"));
        drainEvents();
        ASSERT_TRUE(workspace());
        h.session().setSelectedGroupID(h.session().parentGroupID(sheetsEntryID));
        h.session().setSelectedEntryID(sheetsEntryID);
        drainEvents();
        ASSERT_TRUE(detail());
    }
    TOTPEnrollmentView* enrollment() const {
        for (QWidget* widget : QApplication::allWidgets())
            if (widget->objectName() == "totp-enrollment" && widget->isVisible())
                return qobject_cast<TOTPEnrollmentView*>(widget);
        return nullptr;
    }

    ShellHarness h;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<AutoTypeIntegration> autoType;
    DatabaseReference reference;
};

TEST_F(SheetsOnALaptopScreen, EverySheetLiesOnTheScreenWithItsBottomButtonsInSight) {
    const QSize size = QGuiApplication::primaryScreen()->size();
    ASSERT_TRUE(size == QSize(1366, 768) || size == QSize(1280, 800))
        << "started by its CTest entries, on a laptop's screen; this one is " << size.width() << "x" << size.height();
    const std::string screenName = std::to_string(size.width()) + "x" + std::to_string(size.height());
    EXPECT_TRUE(screen().contains(window->frameGeometry())) << "the window itself";

    // Each sheet as a user opens it, and the button of its bottom row.
    struct Sheet {
        const char* name;
        std::function<QDialog*()> open;
        QString bottomButton;
    };
    // What each sheet measured, for the sheets that two roads open.
    std::map<std::string, SheetFrame> frames;
    // The order of the rows counts. The entry-editor row unlocks the database, and the rows after
    // it use the open session; totp-enrollment must come right before totp-enrollment-editor.
    const Sheet sheets[] = {
        {"whats-new", [] { return findTopLevel<QDialog>("whats-new"); }, "Done"},
        {"list-password-generator",
         [&] {
             click(window->rootView()->databaseList()->findChild<QToolButton*>("database.password-generator.button"));
             return findTopLevel<QDialog>("password-generator");
         },
         "Close"},
        {"cloud-browser",
         [&] {
             // Takes the second source by position, so a change in the order of addSources()
             // changes what opens here.
             window->rootView()->databaseList()->screen().chooseAddSource(DatabaseListScreenModel::addSources().at(1));
             drainEvents();
             return findTopLevel<QDialog>("cloud.browser");
         },
         "Cancel"},
        {"entry-editor",
         [&] {
             unlock();
             workspace()->model().openEntryEditor(sheetsEntryID);
             drainEvents();
             return findTopLevel<QDialog>("entry-edit.sheet");
         },
         "Save"},
        {"entry-history",
         [&] {
             click(detail()->findChild<QAbstractButton*>("entry-detail.history"));
             return findTopLevel<QDialog>("entry-history");
         },
         "Done"},
        {"entry-icon-picker",
         [&] {
             click(detail()->findChild<QAbstractButton*>("entry-detail.icon-button"));
             return findTopLevel<QDialog>("entry-icon-picker");
         },
         "Cancel"},
        {"entry-merge",
         [&] {
             workspace()->model().requestMerge(PendingMerge{sheetsEntryID});
             drainEvents();
             return findTopLevel<QDialog>("entry-merge");
         },
         "Cancel"},
        {"database-details",
         [&] {
             workspace()->model().setShowingDatabaseDetails(true);
             drainEvents();
             return findTopLevel<QDialog>("database-details");
         },
         "Close"},
        {"workspace-password-generator",
         [&] {
             workspace()->model().setShowingPasswordGenerator(true);
             drainEvents();
             return findTopLevel<QDialog>("password-generator");
         },
         "Close"},
        {"auto-type-permission",
         [&] {
             AutoTypeEntryAction::perform(sheetsEntryID, h.root->session(), *autoType->coordinator());
             h.runAll();
             drainEvents();
             return findTopLevel<QDialog>("auto-type-permission");
         },
         "Close"},
        {"totp-enrollment",
         [&] {
             h.root->handleOpenURL("otpauth://totp/Example:dora?secret=JBFHX9CSUMMI2IFV&issuer=Example");
             drainEvents();
             drainEvents();
             return enrollment();
         },
         "Cancel"},
        {"totp-enrollment-editor",
         [&]() -> QDialog* {
             // Works on the enrollment sheet that the row before left open. Emitting activated()
             // with the first row takes the place of a user choosing the first group, and the
             // editor is then read from the sheet.
             auto* sheet = enrollment();
             if (!sheet) return nullptr;
             click(sheet->findChild<QPushButton*>("totp-enroll.new-entry"));
             emit sheet->groupList()->activated(sheet->groupList()->model()->index(0, 0));
             drainEvents();
             return sheet->editorSheet();
         },
         "Create"},
    };
    for (const auto& sheet : sheets) {
        SCOPED_TRACE(sheet.name);
        // Becomes null if a sheet is deleted on closing, which the last check in the loop relies
        // on.
        QPointer<QDialog> dialog = sheet.open();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(dialog && dialog->isVisible());
        drainEvents();
        saveScreen(*dialog, "sheet-" + std::string(sheet.name) + "-" + screenName);
        frames[sheet.name] = {dialog->size(), dialog->minimumSize(), dialog->maximumHeight()};
        // frameGeometry() counts the title bar and borders too, so they must fit on the screen as
        // well.
        EXPECT_TRUE(screen().contains(dialog->frameGeometry()))
            << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height() << " at "
            << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y();
        QPushButton* bottom = shownButton(*dialog, sheet.bottomButton);
        ASSERT_TRUE(bottom) << sheet.bottomButton.toStdString();
        // The bottom row and every other button outside a scrolling page: whole, in sight.
        for (auto* button : dialog->findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) continue;
            bool scrolls = false;
            // Qt gives the viewport of a scroll area this object name, so meeting it on the way up
            // to the dialog means the button sits on a scrolling page.
            for (QWidget* above = button->parentWidget(); above != dialog.data(); above = above->parentWidget())
                scrolls = scrolls || above->objectName() == "qt_scrollarea_viewport";
            // A button on a scrolling page may be out of sight, since the user can scroll to it.
            // The bottom button gets no such leave.
            if (scrolls && button != bottom) continue;
            EXPECT_EQ(shownPart(*button), QRect(button->mapTo(dialog, QPoint(0, 0)), button->size()))
                << button->objectName().toStdString() << " \"" << button->text().toStdString() << "\"";
        }
        // Closed before the next; the enrollment stays for the editor it opens.
        if (std::string(sheet.name) != "totp-enrollment" && std::string(sheet.name) != "totp-enrollment-editor") {
            if (auto* editor = dynamic_cast<EntryEditSheet*>(dialog.data())) editor->editor()->model().cancel();
            else dialog->reject();
            drainEvents();
            // Both password generators carry the same object name, so one left open here could be
            // found again by the later row.
            EXPECT_FALSE(dialog && dialog->isVisible());
        }
    }
    // From every road the same sheet: the editor from a one-time-code link is the workspace's,
    // the generator from the list the workspace's.
    EXPECT_EQ(frames["totp-enrollment-editor"], frames["entry-editor"]);
    EXPECT_EQ(frames["list-password-generator"], frames["workspace-password-generator"]);
}

}  // namespace
}  // namespace tessaly
