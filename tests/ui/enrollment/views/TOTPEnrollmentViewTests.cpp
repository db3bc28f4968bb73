/*
 * Drives the TOTP enrollment view through its list, search, group picker and editor sheet, over a
 * small group tree held in memory. The fixture's editor factory records what the view asks for and
 * keeps the completion callback, so a test plays the editor by calling that callback itself. User
 * actions are simulated on the real widgets, and the event queue is drained before most checks
 * because the view may update later than the click. The fixture's finish counter tells whether the
 * flow ended.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "support/QtTestSupport.hpp"
#include "Tessaly/ui/enrollment/views/TOTPEnrollmentView.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::greyWithPointerAt;
using testing::screenshot;

struct EnrollmentViewTest : ::testing::Test {
    // The view model gets root as a raw pointer, so the fixture has to outlive the view. It does,
    // because each test holds its views in locals that die first.
    KPGroupPtr root, mail, servers;
    Uuid bankID = Uuid::random();
    int finished = 0;
    std::vector<ui::EnrollmentEditorRequest> requests;
    // Holds the latest completion only; opening another editor replaces it.
    std::function<void(ui::EntryEditCompletion)> lastCompletion;

    EnrollmentViewTest() {
        root = std::make_shared<KPGroup>(Uuid::random(), "Personal");
        mail = std::make_shared<KPGroup>(Uuid::random(), "Mail");
        servers = std::make_shared<KPGroup>(Uuid::random(), "Servers and a rather long group name that must elide");
        KPEntry a;
        a.id = Uuid::random();
        a.title = "Fastmail";
        a.username = "anna@example.com";
        mail->entries.push_back(a);
        KPEntry b;
        b.id = bankID;
        b.title = "<b>Bank</b>";
        // Even a default config makes this entry count as having a code, and the replace question
        // in the last test depends on that.
        b.totpConfig = TOTPConfig{};
        root->entries.push_back(b);
        KPEntry c;
        c.id = Uuid::random();
        c.username = "root";
        servers->entries.push_back(c);
        // Nesting Servers in Mail and Mail in Personal gives the picker three rows from three
        // levels, with Mail at row 1.
        mail->groups.push_back(servers);
        root->groups.push_back(mail);
    }

    // The caller owns the returned view. Its callbacks capture the fixture. Without an editor the
    // factory stays an empty function, and the view then shows a placeholder sheet instead.
    TOTPEnrollmentView* make(bool readOnly = false, bool withEditor = true) {
        OTPAuthURI uri;
        uri.issuer = "GitHub";
        uri.accountName = "anna";
        ui::TOTPEnrollmentDestination::Environment environment;
        environment.entryExists = [](const Uuid&) { return true; };
        environment.hasSessionKey = [] { return true; };
        environment.isReadOnly = readOnly;
        environment.onFinished = [this] { ++finished; };
        TOTPEnrollmentView::EditorFactory factory;
        if (withEditor) {
            factory = [this](const ui::EnrollmentEditorRequest& request, const OTPAuthURI&,
                             std::function<void(ui::EntryEditCompletion)> completion, QWidget* parent) -> QDialog* {
                requests.push_back(request);
                lastCompletion = completion;
                return new QDialog(parent);
            };
        }
        return new TOTPEnrollmentView(std::make_unique<ui::TOTPEnrollmentViewModel>(uri, root.get(), std::nullopt),
                                      environment, factory);
    }
};

TEST_F(EnrollmentViewTest, ListSearchAndRowsWithTheirIdentifiers) {
    std::unique_ptr<TOTPEnrollmentView> view(make());
    view->show();
    drainEvents();
    auto* list = view->entryList();
    ASSERT_EQ(list->model()->rowCount(), 3);
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "<b>Bank</b>") << "a title is shown as text";
    EXPECT_EQ(list->model()->index(2, 0).data().toString(), "(untitled)");
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::UserRole).toString(),
              QString::fromStdString("totp-enroll.entry." + bankID.string()));
    // The prefix has 18 characters and a hyphenated UUID 36, so the identifier is 54 long.
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::UserRole).toString().size(), 18 + 36);
    screenshot(*view, "totp-enroll-entries");

    QTest::keyClicks(view->searchField(), "ANNA");
    drainEvents();
    EXPECT_EQ(list->model()->rowCount(), 1);
    // The keys are added to what is already typed, so the search text is now ANNAzzz.
    QTest::keyClicks(view->searchField(), "zzz");
    drainEvents();
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(view->findChild<QLabel*>("totp-enroll.empty")->text(), "No Results");
}

// The new-entry row, the entry rows and the group rows take the faint layer while the
// pointer rests on them, and lose it when it moves on.
TEST_F(EnrollmentViewTest, DestinationRowsHighlightUnderThePointer) {
    std::unique_ptr<TOTPEnrollmentView> view(make());
    view->show();
    drainEvents();
    // Samples 8 pixels from the right edge, beyond a short title, so that the row's background is
    // compared and not its text.
    auto spotIn = [](QListView* list, int row) {
        return QPoint(list->viewport()->width() - 8, list->visualRect(list->model()->index(row, 0)).center().y());
    };
    // Parks the pointer in the bottom left corner first, so that the grey read here belongs to a
    // row without hover.
    auto restingAt = [&](QWidget& widget, QPoint spot) {
        QTest::mouseMove(view.get(), QPoint(2, view->height() - 2));
        drainEvents();
        return qGray(widget.grab().toImage().pixel(spot));
    };
    auto* newEntry = view->findChild<QPushButton*>("totp-enroll.new-entry");
    const QPoint buttonSpot(newEntry->width() - 8, newEntry->height() / 2);
    const int buttonResting = restingAt(*newEntry, buttonSpot);
    // qGray runs from 0 for black to 255 for white, so a smaller value means the hover layer
    // darkened the row.
    EXPECT_LT(greyWithPointerAt(*newEntry, buttonSpot, buttonSpot), buttonResting) << "the new-entry row";

    QWidget& entries = *view->entryList()->viewport();
    const QPoint second = spotIn(view->entryList(), 1), third = spotIn(view->entryList(), 2);
    const int entryResting = restingAt(entries, second);
    EXPECT_LT(greyWithPointerAt(entries, second, second), entryResting) << "an entry row";
    screenshot(*view, "totp-enroll-hover");
    // The pointer now rests on the third row while the second is sampled, which must be back at
    // exactly its resting grey.
    EXPECT_EQ(greyWithPointerAt(entries, third, second), entryResting) << "the row the pointer left";

    newEntry->click();
    drainEvents();
    QWidget& groups = *view->groupList()->viewport();
    const QPoint group = spotIn(view->groupList(), 1);
    const int groupResting = restingAt(groups, group);
    EXPECT_LT(greyWithPointerAt(groups, group, group), groupResting) << "a group row";
}

TEST_F(EnrollmentViewTest, NewEntryThroughTheGroupPickerOpensThePrefilledEditor) {
    std::unique_ptr<TOTPEnrollmentView> view(make());
    view->show();
    drainEvents();
    view->findChild<QPushButton*>("totp-enroll.new-entry")->click();
    drainEvents();
    ASSERT_TRUE(view->groupList()->isVisible());
    EXPECT_EQ(view->groupList()->model()->rowCount(), 3);
    screenshot(*view, "totp-enroll-groups");
    // Emitting the signal avoids depending on whether the platform activates rows by single or
    // double click.
    emit view->groupList()->activated(view->groupList()->model()->index(1, 0));
    drainEvents();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].groupID, mail->id);
    EXPECT_EQ(requests[0].title, "GitHub");
    EXPECT_EQ(requests[0].username, "anna");
    ASSERT_TRUE(view->editorSheet());
    lastCompletion(ui::EntryEditCompletion::cancelled());
    drainEvents();
    EXPECT_FALSE(view->editorSheet());
    EXPECT_TRUE(view->groupList()->isVisible()) << "back on the picker";
    // A cancelled editor must not end the flow; only the created completion further down raises
    // the count to 1.
    EXPECT_EQ(finished, 0);
    emit view->groupList()->activated(view->groupList()->model()->index(0, 0));
    drainEvents();
    lastCompletion(ui::EntryEditCompletion::created(Uuid::random()));
    drainEvents();
    EXPECT_EQ(finished, 1);
}

TEST_F(EnrollmentViewTest, AnEntryWithACodeAsksBeforeTheEditorAndReadOnlyOffersNothing) {
    std::unique_ptr<TOTPEnrollmentView> view(make(false, false));
    view->show();
    drainEvents();
    emit view->entryList()->activated(view->entryList()->model()->index(0, 0));
    drainEvents();
    // Row 0 is the entry that already has a code, so this question has to be confirmed before an
    // editor sheet appears.
    auto* box = view->findChild<QMessageBox*>("totp-enroll.replace");
    ASSERT_TRUE(box);
    box->findChild<QPushButton*>("totp-enroll.replace-confirm")->click();
    drainEvents();
    ASSERT_TRUE(view->editorSheet());
    EXPECT_TRUE(view->editorSheet()->findChild<QLabel*>("totp-enroll.editor-placeholder")) << "no editor yet";
    view->editorSheet()->findChild<QPushButton*>("totp-enroll.editor-cancel")->click();
    drainEvents();
    EXPECT_FALSE(view->editorSheet());
    EXPECT_EQ(finished, 0);

    // Both views report to the same counter, which is still 0 here, so the 1 at the end comes from
    // this view's Cancel.
    std::unique_ptr<TOTPEnrollmentView> readOnly(make(true));
    readOnly->show();
    drainEvents();
    EXPECT_TRUE(readOnly->findChild<QLabel*>("totp-enroll.read-only"));
    EXPECT_FALSE(readOnly->findChild<QPushButton*>("totp-enroll.new-entry"));
    EXPECT_FALSE(readOnly->entryList());
    screenshot(*readOnly, "totp-enroll-read-only");
    // No events are drained after this click: the view must report the finish from within the
    // click itself.
    readOnly->findChild<QPushButton*>("totp-enroll.cancel")->click();
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace tessaly
