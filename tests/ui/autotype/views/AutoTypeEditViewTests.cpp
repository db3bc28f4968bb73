/*
 * Checks the auto-type editors for entries and groups against the form objects behind them. The
 * tests type, click and send drag events to the widgets, then read the form, or change the form
 * and read the widgets. Rows are named by their position but tied to an association by its id, and
 * much of the code tests that the two do not get mixed up when rows are deleted or moved. Events
 * are drained between steps because the views update through the event queue.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QLabel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QDrag>
#include <QTest>
#include <QWindow>

#include "Tessaly/ui/autotype/views/AutoTypeEditViews.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::screenshot;

// A missing widget is recorded as a failure with its name, and null is returned; the failure does
// not end the test by itself.
template <typename T = QWidget>
T* child(QWidget& root, const QString& name) {
    auto* found = root.findChild<T*>(name);
    if (!found) ADD_FAILURE() << "no " << name.toStdString();
    return found;
}

// Asks whether the widget would be visible if root were, so root's own state does not matter. A
// widget that does not exist counts as not shown, so a false result covers both hidden and absent.
bool shown(QWidget& root, const QString& name) {
    auto* found = root.findChild<QWidget*>(name);
    return found && found->isVisibleTo(&root);
}

// The add button is looked up once and clicked repeatedly, so it has to outlive the rows it adds.
// The queue is drained after the last click.
void addRows(EntryAutoTypeSection& section, int count) {
    auto* add = child<QPushButton>(section, "entry-edit.auto-type.association-add");
    for (int i = 0; i < count; ++i) add->click();
    drainEvents();
}

// Follows one section from the inherited sequence to a custom one, through an error and back, then
// opens a second section whose form differs in its last argument, the one that brings up the
// preserved note.
TEST(EntryAutoTypeSectionView, ModesInheritedSequenceAndErrors) {
    auto form = std::make_shared<EntryAutoTypeForm>(std::nullopt, std::nullopt, false);
    EntryAutoTypeSection section(form, "{USERNAME}{ENTER}");
    section.show();
    drainEvents();
    EXPECT_EQ(form->inheritedSequence(), "{USERNAME}{ENTER}") << "written into the form when first shown";
    EXPECT_FALSE(shown(section, "entry-edit.auto-type.preserved-note"));
    EXPECT_EQ(child<QLabel>(section, "entry-edit.auto-type.inherited-sequence")->text(), "{USERNAME}{ENTER}");

    // The editor passes a new inherited sequence: the text follows at once.
    section.setInheritedSequence("{USERNAME}{TAB}{PASSWORD}{ENTER}");
    drainEvents();
    EXPECT_EQ(child<QLabel>(section, "entry-edit.auto-type.inherited-sequence")->text(),
              "{USERNAME}{TAB}{PASSWORD}{ENTER}");

    // Custom: the field starts with what was shown.
    auto* mode = child<QComboBox>(section, "entry-edit.auto-type.mode");
    mode->setCurrentIndex(1);
    // QComboBox emits activated only for a user's choice and not for setCurrentIndex, so the test
    // emits it itself.
    emit mode->activated(1);
    drainEvents();
    auto* field = child<QLineEdit>(section, "entry-edit.auto-type.sequence");
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text(), "{USERNAME}{TAB}{PASSWORD}{ENTER}");
    EXPECT_FALSE(shown(section, "entry-edit.auto-type.sequence-error"));

    // An invalid sequence shows the parser's message; correcting it, or emptying the field, removes it.
    field->clear();
    // The closing brace is left out to make the sequence invalid; typing it further down completes
    // "{USERNAME}" and clears the error.
    QTest::keyClicks(field, "{USERNAME");
    drainEvents();
    EXPECT_TRUE(shown(section, "entry-edit.auto-type.sequence-error"));
    // The label is compared with the form's own message, so the wording can change without
    // touching this test.
    EXPECT_EQ(child<QLabel>(section, "entry-edit.auto-type.sequence-error")->text().toStdString(),
              *form->customSequenceError());
    section.resize(520, section.sizeHint().height());
    drainEvents();
    screenshot(section, "auto-type-entry-section");
    QTest::keyClick(field, Qt::Key_BraceRight);
    drainEvents();
    EXPECT_EQ(form->customSequence(), "{USERNAME}");
    EXPECT_FALSE(shown(section, "entry-edit.auto-type.sequence-error"));
    // Emptying the field is its own case: an empty custom sequence is no error.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    drainEvents();
    EXPECT_FALSE(shown(section, "entry-edit.auto-type.sequence-error"));

    child<QCheckBox>(section, "entry-edit.auto-type.enabled")->click();
    EXPECT_FALSE(form->isEnabled());

    auto preserved = std::make_shared<EntryAutoTypeForm>(std::nullopt, std::nullopt, true);
    EntryAutoTypeSection other(preserved, "{PASSWORD}");
    other.show();
    drainEvents();
    EXPECT_TRUE(shown(other, "entry-edit.auto-type.preserved-note"));
}

// Numbers three rows App 0 to App 2, deletes the first, then drops one below the other. After each
// step the object names must match the new positions and the text must stay with its association.
TEST(EntryAutoTypeSectionView, RowsFollowTheirAssociationByID) {
    auto form = std::make_shared<EntryAutoTypeForm>(std::nullopt, std::nullopt, false);
    EntryAutoTypeSection section(form, "{PASSWORD}");
    section.show();
    addRows(section, 3);
    ASSERT_EQ(form->associations().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        QTest::keyClicks(child<QLineEdit>(section, QString("entry-edit.auto-type.association.%1.pattern").arg(i)),
                         QString("App %1").arg(i));
    }
    QTest::keyClicks(child<QLineEdit>(section, "entry-edit.auto-type.association.2.sequence"), "{BAD");
    drainEvents();
    EXPECT_TRUE(shown(section, "entry-edit.auto-type.association.2.sequence-error"));
    // The error belongs to row 2 alone; its neighbour has an empty sequence and shows none.
    EXPECT_FALSE(shown(section, "entry-edit.auto-type.association.1.sequence-error"));
    section.resize(520, section.sizeHint().height());
    drainEvents();
    screenshot(section, "auto-type-associations");

    // Deleting the first row renumbers the others from 0.
    child<QToolButton>(section, "entry-edit.auto-type.association.0.delete")->click();
    drainEvents();
    ASSERT_EQ(form->associations().size(), 2u);
    EXPECT_EQ(child<QLineEdit>(section, "entry-edit.auto-type.association.0.pattern")->text(), "App 1");
    EXPECT_EQ(child<QLineEdit>(section, "entry-edit.auto-type.association.1.pattern")->text(), "App 2");
    EXPECT_FALSE(section.findChild<QWidget*>("entry-edit.auto-type.association.2"));

    // A row dropped below the other: text typed afterwards reaches the association that moved.
    auto* area = child(section, "entry-edit.auto-type.associations");
    auto* moving = child(section, "entry-edit.auto-type.association.0");
    // The last pixel line of the area lies below the middle of the last row, so a drop there means
    // the end of the list.
    QPoint below(10, area->height() - 1);
    // A row deleted while dragged, or a drag from elsewhere, leaves the order alone.
    for (const QByteArray& stale : {QByteArray::fromStdString(Uuid::random().string()), QByteArray("0")}) {
        QMimeData data;
        data.setData(AutoTypeAssociationRow::dragFormat, stale);
        QDropEvent drop(below, Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(area, &drop);
        drainEvents();
        EXPECT_EQ(form->associations()[0].pattern, "App 1");
    }
    QMimeData data;
    data.setData(AutoTypeAssociationRow::dragFormat, QByteArray::fromStdString(form->associations()[0].id.string()));
    // A drop normally follows an enter event, in which the target accepts the data, so both are
    // sent in that order.
    QDragEnterEvent enter(below, Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(area, &enter);
    QDropEvent drop(below, Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(area, &drop);
    drainEvents();
    ASSERT_EQ(form->associations().size(), 2u);
    EXPECT_EQ(form->associations()[0].pattern, "App 2");
    EXPECT_EQ(form->associations()[1].pattern, "App 1");
    // The widget fetched before the drop now bears the new index, so it was moved and renamed
    // rather than built again.
    EXPECT_EQ(moving->objectName(), "entry-edit.auto-type.association.1");
    // The field is searched inside the moved row by its new name; typing there must change "App 1"
    // to "App 1!" and leave the other association alone.
    QTest::keyClicks(moving->findChild<QLineEdit*>("entry-edit.auto-type.association.1.pattern"), "!");
    EXPECT_EQ(form->associations()[1].pattern, "App 1!");
    EXPECT_EQ(form->associations()[0].pattern, "App 2");
}

// The drag starts from a queued call, after the press and move that asked for it. What happens
// to the rows in between, or while the drag runs, must move only the dragged association.
TEST(EntryAutoTypeSectionView, QueuedDragStartFollowsTheAssociationByID) {
    struct Case {
        const char* name;
        bool deleteBeforeStart;  // the dragged association deleted before the queued call runs
        int deleteDuringDrag;    // index deleted while the drag runs, or -1
        std::vector<std::string> after;
    };
    // The drop always aims at the bottom. In the third case index 1 is App 1, so App 0 and App 2
    // remain and moving App 0 last gives App 2, App 0. In the fourth the dropped id no longer
    // exists, so the rest keeps its order.
    const Case cases[] = {
        {"nothing changes: dropped last", false, -1, {"App 1", "App 2", "App 0"}},
        {"deleted before the start: no drag", true, -1, {"App 1", "App 2"}},
        {"another row deleted during the drag", false, 1, {"App 2", "App 0"}},
        {"the dragged row deleted during the drag", false, 0, {"App 1", "App 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = std::make_shared<EntryAutoTypeForm>(std::nullopt, std::nullopt, false);
        EntryAutoTypeSection section(form, "{PASSWORD}");
        section.show();
        addRows(section, 3);
        // Works on a copy and writes it back; the ids stay the same because only the patterns are
        // changed.
        auto associations = form->associations();
        for (int i = 0; i < 3; ++i) associations[i].pattern = "App " + std::to_string(i);
        form->setAssociations(associations);
        section.resize(520, section.sizeHint().height());
        // The press below is sent through the native window, which has to be exposed first.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
        drainEvents();

        auto* area = child(section, "entry-edit.auto-type.associations");
        auto* row = child<AutoTypeAssociationRow>(section, "entry-edit.auto-type.association.0");
        // Copied now, because the row may be deleted before the id is needed.
        const Uuid dragged = row->associationID();
        int drags = 0;
        // Replaces the shared runner so that no real drag loop starts, which would block the test.
        // It captures locals of this pass by reference, so it has to be put back before the pass
        // ends.
        AutoTypeAssociationRow::dragRunner() = [&](QDrag& drag) {
            ++drags;
            // The drag belongs to its row, which may go below.
            QMimeData carried;
            carried.setData(AutoTypeAssociationRow::dragFormat, drag.mimeData()->data(AutoTypeAssociationRow::dragFormat));
            if (c.deleteDuringDrag >= 0) {
                form->removeAssociation(form->associations()[static_cast<std::size_t>(c.deleteDuringDrag)].id);
                drainEvents();  // the rows are made again; the dragging one goes
            }
            // Measured after the possible deletion, since the area may have changed its height.
            QPoint bottom(10, area->height() - 1);
            QDragEnterEvent enter(bottom, Qt::MoveAction, &carried, Qt::LeftButton, {});
            QApplication::sendEvent(area, &enter);
            QDropEvent drop(bottom, Qt::MoveAction, &carried, Qt::LeftButton, {});
            QApplication::sendEvent(area, &drop);
        };
        // The press through the window, so that the application knows the button is down; the
        // move straight to the row, so that nothing queued runs before the test looks.
        QWindow* window = section.windowHandle();
        // The row's own top margin, where no field or button lies.
        const QPoint inRow(row->width() / 2, 0);
        // Worked out while the row surely exists; the release further down uses it when the row
        // may be gone.
        const QPoint at = row->mapTo(&section, inRow);
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        // Six pixels more than the distance at which Qt regards a press and move as a drag.
        const QPoint moved = inRow + QPoint(0, QApplication::startDragDistance() + 6);
        // A move event names no button of its own; the held left button goes in the set of pressed
        // buttons.
        QMouseEvent move(QEvent::MouseMove, moved, row->mapToGlobal(moved), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(row, &move);
        EXPECT_EQ(drags, 0) << "the drag waits for the queued call";
        // Falls between the request for the drag and the queued call, which then finds its
        // association gone.
        if (c.deleteBeforeStart) form->removeAssociation(dragged);
        drainEvents();
        // Releases the button so that the next pass does not begin with it still held down.
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        drainEvents();
        // Puts back a runner that performs a real drag, since the setting is shared beyond this
        // test.
        AutoTypeAssociationRow::dragRunner() = [](QDrag& drag) { drag.exec(Qt::MoveAction); };

        EXPECT_EQ(drags, c.deleteBeforeStart ? 0 : 1);
        std::vector<std::string> patterns;
        for (const auto& association : form->associations()) patterns.push_back(association.pattern);
        EXPECT_EQ(patterns, c.after);
    }
}

// The result is an insertion position from 0 to the number of rows. The values fit a border at
// each row's middle: 5 is in the upper half of the first row and gives 0, 25 is in its lower half
// and gives 1, and 110 is past the middle of the last row and gives 3. Without rows the answer is
// 0.
TEST(EntryAutoTypeSectionView, DropDestinations) {
    const std::vector<std::pair<int, int>> spans{{0, 39}, {40, 79}, {80, 119}};
    EXPECT_EQ(EntryAutoTypeSection::dropDestination(spans, 5), 0u);
    EXPECT_EQ(EntryAutoTypeSection::dropDestination(spans, 25), 1u);
    EXPECT_EQ(EntryAutoTypeSection::dropDestination(spans, 90), 2u);
    EXPECT_EQ(EntryAutoTypeSection::dropDestination(spans, 110), 3u);
    EXPECT_EQ(EntryAutoTypeSection::dropDestination({}, 3), 0u);
}

// Covers opening and closing by the button, closing behind the button's back, and the contents of
// the reference.
TEST(AutoTypeSequenceHelp, ButtonTogglesThePopupBelowIt) {
    QWidget window;
    auto* button = new AutoTypeSequenceHelpButton("entry-edit.auto-type.help", &window);
    window.show();
    drainEvents();
    EXPECT_EQ(button->toolTip(), "Sequence Reference");
    button->click();
    ASSERT_TRUE(button->isShowingHelp());
    // The popup is a window of its own with a geometry in screen coordinates, so the button's
    // lower edge is mapped to the screen before comparing.
    EXPECT_GE(button->popup()->geometry().top(), button->mapToGlobal(QPoint(0, button->height())).y());
    auto* view = button->popup()->findChild<QWidget*>("auto-type.sequence-reference");
    ASSERT_TRUE(view);
    drainEvents();
    // Every meaning is shown whole: as tall as its wrapped lines, as wide as its column.
    for (auto* label : view->findChildren<QLabel*>()) {
        // Labels that do not wrap have no height that depends on their width, so they are skipped.
        if (!label->wordWrap()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        EXPECT_GE(label->width(), 200) << label->text().toStdString();
    }
    screenshot(*button->popup(), "auto-type-sequence-reference");
    button->click();
    drainEvents();
    EXPECT_FALSE(button->isShowingHelp());

    // Closed another way: the next press opens it again.
    button->click();
    // Closes the popup without going through the button. If the button kept its old state, the
    // next click would close instead of open.
    button->popup()->close();
    drainEvents();
    EXPECT_FALSE(button->isShowingHelp());
    button->click();
    EXPECT_TRUE(button->isShowingHelp());
    button->setShowingHelp(false);
    drainEvents();

    ASSERT_EQ(autoTypeSequenceHelpItems().size(), 19u);
    EXPECT_EQ(autoTypeSequenceHelpItems().front().code, "{USERNAME}");
    EXPECT_EQ(autoTypeSequenceHelpItems().back().code, "{+} {^} {%} {~} {#} {{} {}}");
}

// Starts from a group stored as off with its own sequence, changes both fields and returns them to
// the stored values, which must leave the form unmodified.
TEST(GroupAutoTypeSectionView, ModeAndDefaultSequence) {
    auto group = KPGroup::make(Uuid::random(), "Mail");
    group->autoTypeEnabled = KPInheritableBool::disabled;
    group->defaultAutoTypeSequence = "{PASSWORD}";
    auto form = std::make_shared<GroupAutoTypeForm>(*group);
    GroupAutoTypeSection section(form);
    section.show();
    drainEvents();
    auto* mode = child<QComboBox>(section, "group-edit.auto-type.mode");
    EXPECT_EQ(mode->currentText(), "Off");
    auto* field = child<QLineEdit>(section, "group-edit.auto-type.sequence");
    EXPECT_EQ(field->text(), "{PASSWORD}");
    EXPECT_EQ(field->placeholderText(), "Inherited from the parent group");
    EXPECT_TRUE(section.findChild<AutoTypeSequenceHelpButton*>("group-edit.auto-type.help"));

    mode->setCurrentIndex(0);
    emit mode->activated(0);
    EXPECT_EQ(form->mode(), GroupAutoTypeForm::Mode::inherit);
    // The text becomes "{PASSWORD}{", whose last brace is never closed, hence the error; Backspace
    // restores the stored sequence.
    QTest::keyClicks(field, "{");
    drainEvents();
    EXPECT_TRUE(shown(section, "group-edit.auto-type.sequence-error"));
    screenshot(section, "auto-type-group-section");
    QTest::keyClick(field, Qt::Key_Backspace);
    drainEvents();
    EXPECT_FALSE(shown(section, "group-edit.auto-type.sequence-error"));
    // The sequence is back to its stored value here, so the changed mode alone makes the form
    // modified.
    EXPECT_TRUE(form->isModified());
    mode->setCurrentIndex(2);
    emit mode->activated(2);
    EXPECT_FALSE(form->isModified()) << "back to what was stored";
}

}  // namespace
}  // namespace tessaly
