#include <gtest/gtest.h>

#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QTabWidget>
#include <QTest>

#include "Tessaly/app/views/MainWindow.hpp"
#include "Tessaly/app/views/RootView.hpp"
#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/ui/autotype/views/AutoTypeSettings.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListView.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"
#include "app/AppShellTestSupport.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::drainEvents;

const Uuid codeEntryID = *Uuid::parse("03030303-0303-0303-0303-030303030303");

class NoAutoTypePermission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return false; }
    bool requestAccess() override { return false; }
    void openSettings() override {}
};

// What a screen reader meets on its way through a window: each control it can act on has a
// name, a combo box has a label it is spoken with (on Linux its name is its value), and no
// Tab stop is blank.
class AccessibleAudit {
public:
    void walk(QWidget* window, const QString& screen) {
        visit(QAccessible::queryAccessibleInterface(window), screen);
    }
    const QStringList& problems() const { return problems_; }
    int visited() const { return visited_; }

private:
    static bool isActionable(QAccessible::Role role) {
        switch (role) {
            case QAccessible::PushButton:
            case QAccessible::CheckBox:
            case QAccessible::RadioButton:
            case QAccessible::ComboBox:
            case QAccessible::EditableText:
            case QAccessible::SpinBox:
            case QAccessible::Slider:
            case QAccessible::List:
            case QAccessible::ListItem:
            case QAccessible::Tree:
            case QAccessible::TreeItem:
            case QAccessible::Table:
            case QAccessible::PageTab:
            case QAccessible::PageTabList:
            case QAccessible::MenuItem:
            case QAccessible::ButtonMenu:
            case QAccessible::ButtonDropDown:
            case QAccessible::Link: return true;
            default: return false;
        }
    }

    void visit(QAccessibleInterface* node, const QString& path) {
        if (!node || node->state().invisible) return;
        ++visited_;
        QObject* object = node->object();
        const QString here =
            path + " > " + (object ? QString::fromLatin1(object->metaObject()->className()) + "#" + object->objectName()
                                   : QStringLiteral("item"));
        const QString name = node->text(QAccessible::Name).trimmed();
        const QAccessible::Role role = node->role();
        if (isActionable(role) && name.isEmpty()) problems_ << here + ": no name";
        if (role == QAccessible::ComboBox && node->relations(QAccessible::Label).isEmpty())
            problems_ << here + ": combo box without a label (spoken as \"" + name + "\")";
        // A widget with a focus proxy hands the focus on (a tab widget to its tab bar).
        auto* widget = qobject_cast<QWidget*>(object);
        const bool takesFocus = node->state().focusable && !(widget && widget->focusProxy());
        if (takesFocus && name.isEmpty() && !isActionable(role)) problems_ << here + ": blank Tab stop";
        for (int i = 0; i < node->childCount(); ++i) visit(node->child(i), here);
    }

    QStringList problems_;
    int visited_ = 0;
};

// The real window over an unlocked KDBX 4 file made by keepassxc-cli.
class KeyboardAndScreenReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(*h.root, *h.commands, h.scheduler, h.clock,
                                              BuildInfo{std::string("1.2.0"), std::string("abc")});
        window->addSettingsSection([](QWidget* parent) -> QWidget* {
            return new AutoTypeSettingsSection(std::make_shared<NoAutoTypePermission>(), {}, parent);
        });
        window->resize(1100, 700);
        window->show();
        h.root->resolveInitialRoute();
        reference = h.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        h.list->reload();
        drainEvents();
    }
    void TearDown() override {
        testing::closeWindows(window);
        Clipboard::reset();
    }

    WorkspaceView* openWorkspace() {
        h.root->setSession(h.unlocked(reference, "fixture"));
        drainEvents();
        auto* workspace = qobject_cast<WorkspaceView*>(window->rootView()->routedContent());
        if (!workspace) return nullptr;
        h.session().setSelectedGroupID(h.session().parentGroupID(codeEntryID));
        h.session().setSelectedEntryID(codeEntryID);
        drainEvents();
        return workspace;
    }

    ShellHarness h;
    std::unique_ptr<MainWindow> window;
    DatabaseReference reference;
};

TEST_F(KeyboardAndScreenReaderTest, EveryMainScreenNamesItsControlsAndLabelsItsPickers) {
    AccessibleAudit audit;
    audit.walk(window.get(), "database list");

    window->rootView()->databaseList()->screen().requestNewDatabase();
    drainEvents();
    QDialog* creation = testing::findTopLevel<QDialog>("database-create");
    ASSERT_TRUE(creation);
    creation->findChild<QCheckBox*>("database-create.advanced-disclosure")->setChecked(true);
    drainEvents();
    audit.walk(creation, "new database");
    creation->reject();
    drainEvents();

    h.root->selectDatabase(reference);
    drainEvents();
    ASSERT_TRUE(window->rootView()->routedContent()->findChild<QWidget*>("unlock"));
    audit.walk(window.get(), "unlock");

    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(workspace->detailView()->findChild<EntryDetailView*>());
    ASSERT_TRUE(workspace->findChild<QListView*>("entry-list")->model()->rowCount() > 0);
    audit.walk(window.get(), "workspace");

    workspace->model().openEntryEditor(codeEntryID);
    drainEvents();
    auto* editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor && editor->isVisible());
    ASSERT_TRUE(editor->findChild<QWidget*>("entry-edit.totp.digits-picker")->isVisible());
    audit.walk(editor, "entry editor");
    editor->reject();
    drainEvents();

    window->showSettings();
    drainEvents();
    SettingsWindow* settings = window->settingsWindow();
    ASSERT_TRUE(settings);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(settings)->role(), QAccessible::Window)
        << "a window of its own, not a filler";
    auto* tabs = settings->findChild<QTabWidget*>("settings.tabs");
    for (int tab = 0; tab < tabs->count(); ++tab) {
        tabs->setCurrentIndex(tab);
        drainEvents();
        audit.walk(settings, "settings, " + tabs->tabText(tab));
    }

    EXPECT_GT(audit.visited(), 300);
    EXPECT_TRUE(audit.problems().isEmpty()) << audit.problems().join("\n").toStdString();
}

// Where the focus is on the workspace's screen.
QString workspaceRegion(QWidget* focus) {
    const std::pair<const char*, const char*> regions[] = {
        {"workspace.search-field", "search"}, {"workspace.sidebar", "sidebar"}, {"entries-column", "entries"},
        {"workspace.detail", "detail"},       {"workspace.toolbar", "toolbar"},
    };
    for (QWidget* widget = focus; widget; widget = widget->parentWidget()) {
        for (auto [objectName, region] : regions) {
            if (widget->objectName() == objectName) return region;
        }
    }
    return focus ? "elsewhere: " + focus->objectName() : QStringLiteral("nowhere");
}

TEST_F(KeyboardAndScreenReaderTest, TabFollowsTheWorkspaceFromTheSearchToTheToolbar) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    window->activateWindow();
    workspace->searchField()->setFocus(Qt::OtherFocusReason);
    drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), workspace->searchField());

    // Each press of the real key, until it comes back to the search field.
    QStringList regions{"search"};
    QStringList stops;
    for (int press = 0; press < 200; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEvents();
        QWidget* focus = QApplication::focusWidget();
        if (focus == workspace->searchField()) break;
        stops << focus->objectName();
        if (regions.last() != workspaceRegion(focus)) regions << workspaceRegion(focus);
    }
    EXPECT_EQ(regions.join(", ").toStdString(), "search, sidebar, entries, detail, toolbar")
        << stops.join(", ").toStdString();
    ASSERT_TRUE(QApplication::focusWidget() == workspace->searchField()) << "round to the search field";
    const qsizetype edit = stops.indexOf("entry-detail.edit");
    ASSERT_GE(edit, 0);
    EXPECT_EQ(workspaceRegion(workspace->findChild<QWidget*>(stops[edit - 1])).toStdString(), "entries")
        << "the detail starts at its Edit button, above its fields";
    EXPECT_LT(stops.indexOf("lock.button"), stops.indexOf("settings.button")) << "the toolbar left to right";
    EXPECT_TRUE(stops.contains("entry.copy.password"));

    // Shift+Tab goes the same way back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), stops.last().toStdString());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), stops[stops.size() - 2].toStdString());
}

TEST_F(KeyboardAndScreenReaderTest, TheDatabaseListsToolbarIsReachedByTab) {
    auto* list = window->rootView()->databaseList()->findChild<QListView*>("database.list");
    ASSERT_TRUE(list);
    window->activateWindow();
    list->setFocus(Qt::OtherFocusReason);
    QStringList stops;
    for (int press = 0; press < 20; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() == list) break;
        stops << QApplication::focusWidget()->objectName();
    }
    EXPECT_TRUE(stops.contains("database.password-generator.button")) << stops.join(", ").toStdString();
    EXPECT_TRUE(stops.contains("database.settings.button")) << stops.join(", ").toStdString();
}

TEST_F(KeyboardAndScreenReaderTest, TheEditorOpensOnTheTitleAndTheDetailNamesEachCopy) {
    WorkspaceView* workspace = openWorkspace();
    ASSERT_TRUE(workspace);
    QStringList copyNames;
    for (auto* button : workspace->detailView()->findChildren<QAbstractButton*>()) {
        if (button->objectName().startsWith("entry.copy.")) copyNames << button->accessibleName();
    }
    copyNames.sort();
    EXPECT_EQ(copyNames.join(", ").toStdString(),
              "Copy Hidden, Copy One-Time Password, Copy Password, Copy Plain, Copy Username");

    workspace->model().openEntryEditor(codeEntryID);
    drainEvents();
    auto* editor = workspace->findChild<EntryEditSheet*>();
    ASSERT_TRUE(editor);
    editor->activateWindow();
    drainEvents();
    ASSERT_TRUE(editor->focusWidget());
    EXPECT_EQ(editor->focusWidget()->objectName().toStdString(), "entry-edit.title-field");
}

}  // namespace
}  // namespace tessaly
