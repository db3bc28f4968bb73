/*
 * Exercises the sheets opened from an entry (its history, the icon picker, the merge) and the
 * entry row's menu against an unlocked fixture database. A typical test opens a sheet over the
 * fixture's window, drains the event queue so that queued refreshes land, acts by mouse, key or
 * model call, and then reads back the widgets or the session. The harness supplies the clock and
 * scheduler, so time moves only when a test moves it, and its queued work runs on request. Widgets
 * are mostly found by object name, which makes those names part of what the tests hold fixed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/entryedit/views/EntryRowMenu.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/entry/views/EntryCopyConfirmation.hpp"
#include "Tessaly/ui/entry/views/EntryNotesText.hpp"
#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include <QMenu>
#include "support/QtTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "ui/entryedit/EntryHistoryTestSupport.hpp"

namespace tessaly {
namespace {

using testing::drainEvents;
using testing::greyWithPointerAt;
using testing::screenshot;

// Members are destroyed in reverse order: the window goes first and takes the sheets parented to
// it along, while the session and the harness they work with are still there. Keep the window
// declared last.
class EntrySheetsViewTest : public ::testing::Test {
protected:
    tessaly::testing::SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    QWidget window;

    // A failed ASSERT in here keeps the test body from running, so the tests use the session
    // without checking it again.
    void SetUp() override {
        session = harness.unlocked(harness.addFixture("keepassxc-made/KeepassxcImported.kdbx"), "fixture");
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
        window.resize(900, 700);
        window.show();
    }

    // A new entry "Target" (user "dave") beside `source`, and the merge sheet of `source`
    // searching for it.
    std::pair<EntryMergeSheet*, std::optional<Uuid>> openMergeSearchingTarget(const Uuid& source) {
        EntryDraftPayload payload;
        payload.title = "Target";
        payload.username = "dave";
        // The parent group's id is dereferenced unchecked: `source` must be an entry that lies in
        // a group of this session. The new entry's id is optional, and callers assert it before
        // use.
        auto target = session->saveEntryDraft(payload, *session->parentGroupID(source));
        auto* sheet = new EntryMergeSheet(session, source, &window);
        openSheet(sheet);
        drainEvents();
        // Typed in capitals although the user name is "dave", and the title "Target" does not
        // contain it: a hit shows that the search reads the user name and ignores case.
        QTest::keyClicks(sheet->searchField(), "DAVE");
        drainEvents();
        return {sheet, target};
    }

    // A linear search by exact title. With two entries of one title, the first in the index's own
    // order would win, so tests should ask for titles that are unique.
    Uuid idOf(const std::string& title) {
        for (const auto& [id, entry] : session->entryIndex())
            if (entry->title == title) return id;
        // An exception fails the test at once with the missing title in the message, where an
        // empty id would fail later and less clearly.
        throw std::runtime_error("no entry " + title);
    }
};

TEST_F(EntrySheetsViewTest, HistoryListsTheVersionsAndRestores) {
    const auto id = idOf("With code");
    auto* history = new EntryHistoryView(session, id, &window);
    openSheet(history);
    drainEvents();
    ASSERT_EQ(history->versions()->count(), 2);
    EXPECT_EQ(history->versions()->currentRow(), 0) << "the newest version is shown";
    EXPECT_TRUE(history->restoreButton()->isVisible());
    // Row 1 is the older of the two versions; choosing it fills the detail that the next checks
    // read and that Restore then applies to.
    history->versions()->setCurrentRow(1);
    drainEvents();
    auto* modified = history->findChild<QLabel*>("entry-history.version-detail");
    ASSERT_NE(modified, nullptr);
    EXPECT_FALSE(modified->text().isEmpty());
    // The version's fields are the entry detail's rows, named under "entry-history".
    EXPECT_FALSE(history->findChildren<CopyCountingRow*>().isEmpty());
    QStringList values;
    // The labels are matched by the start and end of their object names, so the check does not
    // depend on which fields this version happens to have.
    for (auto* label : history->findChildren<QLabel*>()) {
        if (label->objectName().startsWith("entry-history.") && label->objectName().endsWith(".value"))
            values << label->text();
    }
    EXPECT_FALSE(values.isEmpty());
    screenshot(*history, "entry-history");

    // The button does not restore by itself: it opens a message box parented to the sheet, which
    // is why the box is searched for among the sheet's children.
    QTest::mouseClick(history->restoreButton(), Qt::LeftButton);
    drainEvents();
    auto* confirm = history->findChild<QMessageBox*>("entry-history.restore-confirmation");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Restore this version?");
    // The confirming button is taken by its position, first in the box. The secrets test below
    // finds it by object name instead.
    confirm->buttons().front()->click();
    drainEvents();
    // Saving goes through work queued on the harness. Events are drained before and after it, so
    // the draft is judged once both queues have settled.
    harness.runAll();
    drainEvents();
    // No draft at all passes, and so does a draft without unsaved changes: either way nothing is
    // left to save.
    EXPECT_FALSE(session->draft() && session->draft()->hasUnsavedChanges()) << "restored and saved";
}

// A version's password, protected field and one-time code are its own: revealed and copied
// after the owner's check, the code live on the session's clock.
TEST_F(EntrySheetsViewTest, AVersionsSecretsRevealCopyAndRunLive) {
    std::vector<std::string> copied;
    // Each question's callback is kept unanswered, so the test can look at the sheet between the
    // question and the answer. prompts[0] is the first question, and so on.
    std::vector<std::function<void(bool)>> prompts;
    // This environment is shared by the whole process, and the closures set below capture this
    // test's local vectors by reference.
    auto& access = SecretAccess::environment();
    access.copyToClipboard = [&](std::string_view text) { copied.emplace_back(text); };
    access.requireAuthenticationToCopy = [] { return true; };
    access.confirmOwner = [&](SecretAccess::Use, std::function<void(bool)> done) { prompts.push_back(std::move(done)); };
    // Puts the default environment back even when an ASSERT returns early; later tests would
    // otherwise call closures whose vectors are gone. It is declared after the vectors, so it runs
    // before they are destroyed.
    struct Reset {
        ~Reset() { SecretAccess::environment() = {}; }
    } reset;

    // Set before the sheet opens, so that the first code shown belongs to second 59 and can be
    // compared with a constant.
    harness.clock.setNow(Date::fromUnixSeconds(59));
    const auto id = testing::entryWithChangedSecrets(*session, *session->topLevelGroupID());
    auto* history = new EntryHistoryView(session, id, &window);
    openSheet(history);
    drainEvents();

    auto* reveal = history->findChild<QToolButton*>("entry-history.password.reveal");
    ASSERT_NE(reveal, nullptr);
    QTest::mouseClick(reveal, Qt::LeftButton);
    ASSERT_EQ(prompts.size(), 1u) << "the owner is asked first";
    PasswordDisplayText* shown = nullptr;  // no meta-object of its own: found by its type
    // The loop runs on to the end and keeps the last match, so it counts on the sheet holding a
    // single widget of this type.
    for (auto* child : history->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PasswordDisplayText*>(child)) shown = found;
    ASSERT_NE(shown, nullptr);
    // The widget exists before the owner has answered but stays hidden; the answer shows it.
    EXPECT_FALSE(shown->isVisible());
    prompts[0](true);
    drainEvents();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->accessibleName(), "old Bank");

    // Having revealed the password does not cover copying it: the copy asks the owner again, as
    // the second prompt.
    QTest::mouseClick(history->findChild<QToolButton*>("entry-history.copy.password"), Qt::LeftButton);
    ASSERT_EQ(prompts.size(), 2u);
    prompts[1](true);
    // The whole list is compared, so a second copy or another text beside the password would fail
    // too.
    EXPECT_EQ(copied, std::vector<std::string>{"old Bank"});

    auto* pin = history->findChild<QToolButton*>("entry-history.protected-field.pin.reveal");
    ASSERT_NE(pin, nullptr);
    QTest::mouseClick(pin, Qt::LeftButton);
    ASSERT_EQ(prompts.size(), 3u);
    prompts[2](true);
    drainEvents();
    // Only visible labels beside the reveal button count, so a hidden label that already holds the
    // value cannot satisfy the check.
    QStringList pinTexts;
    for (auto* label : pin->parentWidget()->findChildren<QLabel*>())
        if (label->isVisible()) pinTexts << label->text();
    EXPECT_TRUE(pinTexts.contains("1234")) << pinTexts.join(", ").toStdString();

    auto* code = history->findChild<QLabel*>("entry-history.totp.code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->text(), "287082") << "the old settings' code";
    screenshot(*history, "entry-history-secrets");
    // Moves time from second 59 to 89. With steps of thirty seconds that is from the step 30 to 59
    // into the step 60 to 89, so the code must change.
    harness.scheduler.advance(30);
    drainEvents();
    EXPECT_NE(code->text(), "287082") << "the code runs on";
    // An empty label would also differ from the old code; the length rules that out, and it
    // requires leading zeros to be kept.
    EXPECT_EQ(code->text().size(), 6);

    // The confirmation's Restore, found by its identifier, brings the old password back.
    QTest::mouseClick(history->restoreButton(), Qt::LeftButton);
    drainEvents();
    auto* confirm = history->findChild<QMessageBox*>("entry-history.restore-confirmation");
    ASSERT_NE(confirm, nullptr);
    auto* restore = confirm->findChild<QPushButton*>("entry-history.restore.confirm");
    ASSERT_NE(restore, nullptr);
    EXPECT_EQ(restore->text(), "Restore");
    QTest::mouseClick(restore, Qt::LeftButton);
    drainEvents();
    // Checked before the harness runs its queued work: the old password must be in the session as
    // soon as the click has been handled.
    EXPECT_EQ(session->resolvedPassword(*session->entry(id)), "old Bank");
    harness.runAll();
    drainEvents();
}

// The browser reads the session each time: an edit while it is open adds its version, and
// the shown index shows whatever version stands there now. Tags are capsules in one flow,
// notes selectable text whose links open; neither is a row with a copy button.
TEST_F(EntrySheetsViewTest, HistoryFollowsTheSessionAndShowsTagsAndNotesAsTheDetailDoes) {
    EntryDraftPayload payload;
    payload.title = "Mail";
    payload.notes = "Help at https://mail.example.org/help";
    payload.tags = {"work", "mail"};
    const auto id = session->saveEntryDraft(payload, *session->topLevelGroupID());
    ASSERT_TRUE(id.has_value());
    // Starts from the entry as it stands, so only the notes differ, and applies the edit directly
    // to the session without an open draft. Each call leaves the previous state behind as one more
    // version.
    auto change = [&](const std::string& notes) {
        auto changed = EntryDraftPayload::fromEntry(*session->entry(*id), *session->sessionKey());
        changed.notes = notes;
        session->applyEdit({EntryEdit::updateEntry(*id, changed)});
    };
    change("Help elsewhere");
    auto* history = new EntryHistoryView(session, *id, &window);
    openSheet(history);
    drainEvents();
    // A newly saved entry has no versions; the one edit above made the first, which holds the
    // original notes and tags.
    ASSERT_EQ(history->versions()->count(), 1);
    // Neither class has a meta-object of its own: found by their types.
    auto notesText = [&]() -> SelectableNotesText* {
        for (auto* child : history->findChildren<QWidget*>())
            if (auto* found = dynamic_cast<SelectableNotesText*>(child)) return found;
        return nullptr;
    };
    QStringList tags;
    for (auto* child : history->findChildren<QWidget*>())
        if (auto* capsule = dynamic_cast<TagCapsule*>(child)) tags << capsule->tag();
    EXPECT_EQ(tags, (QStringList{"work", "mail"}));
    // Its own height with its buttons in sight.
    EXPECT_GE(history->height(), 520);
    EXPECT_LE(history->height(), 560);
    auto* done = history->findChild<QPushButton*>("entry-history.done");
    ASSERT_NE(done, nullptr);
    // The button's rectangle is mapped into the sheet's coordinates and must lie inside it
    // entirely; a button cut off at the edge fails.
    EXPECT_TRUE(history->rect().contains(QRect(done->mapTo(history, QPoint()), done->size())));
    auto* notes = notesText();
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->toPlainText(), "Help at https://mail.example.org/help");
    EXPECT_TRUE(notes->toHtml().contains("href=\"https://mail.example.org/help\"")) << "the link opens";
    // A name that is "Copy" once trimmed does not say what is copied and fails; "Copy Password"
    // passes.
    for (auto* button : history->findChildren<QToolButton*>())
        EXPECT_FALSE(button->accessibleName().trimmed().endsWith("Copy")) << "a copy button without a name";
    screenshot(*history, "entry-history-tags-notes");

    change("Help nowhere");
    drainEvents();
    EXPECT_EQ(history->versions()->count(), 2) << "the new version is listed while the browser is open";
    // The item's user data is the version's index, which is compared here in place of the row,
    // since a newly listed version can shift the rows.
    EXPECT_EQ(history->versions()->currentItem()->data(Qt::UserRole).toInt(), 0) << "the same index stays shown";
    // Index 0 now names whatever version stands there: its notes show, read again.
    const auto versions = session->historyVersions(*id);
    // Searched by the version's own index field; its position in the returned list is not relied
    // on.
    const auto atZero = std::ranges::find(versions, 0, &DatabaseViewModel::EntryHistoryVersion::index);
    ASSERT_NE(atZero, versions.end());
    // Looked up again, since the refresh may have replaced the widget and left the earlier pointer
    // dangling.
    notes = notesText();
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->toPlainText().toStdString(), atZero->entry.notes);
    history->close();
    drainEvents();
}

TEST_F(EntrySheetsViewTest, IconPickerOffersEveryStandardIcon) {
    const auto id = idOf("With code");
    // One readable custom icon and one that is not an image: it gets no cell.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Encoded in memory to real PNG bytes, so the first custom icon can be decoded while the three
    // letters of the second cannot.
    image.save(&buffer, "PNG");
    std::vector<DatabaseViewModel::CustomIcon> icons{
        {Uuid::random(), Bytes(png.begin(), png.end())},
        {Uuid::random(), Bytes{'n', 'o', 't'}},
    };
    std::optional<EntryIconSelection> chosen;
    ui::EntryIconPickerModel::Environment environment;
    environment.onSelect = [&](const EntryIconSelection& icon) { chosen = icon; };
    auto* view = new EntryIconPickerView(
        ui::EntryIconPickerModel::make("With code", EntryIconSelection::standard(19), icons, false, environment),
        &window);
    environment.dismiss = [view] { view->accept(); };
    openSheet(view);
    drainEvents();
    EXPECT_EQ(view->windowTitle(), "With code");
    // The 69 cells are the ids 0 to 68, and a cell's row is its icon's id: standard(19) is
    // preselected at row 19, and a click on row 43 must report standard(43).
    EXPECT_EQ(view->standardIcons()->count(), 69);
    ASSERT_NE(view->customIcons(), nullptr);
    EXPECT_EQ(view->customIcons()->count(), 1);
    EXPECT_EQ(view->standardIcons()->currentRow(), 19);
    EXPECT_FALSE(view->downloadButton()->isEnabled());
    screenshot(*view, "entry-icon-picker");

    auto* item = view->standardIcons()->item(43);
    // The click goes to the viewport: that is where an item view takes its mouse events, and
    // visualItemRect() is given in its coordinates.
    QTest::mouseClick(view->standardIcons()->viewport(), Qt::LeftButton, {},
                      view->standardIcons()->visualItemRect(item).center());
    drainEvents();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, EntryIconSelection::standard(43));
    (void)id;
}

TEST_F(EntrySheetsViewTest, MergePreviewBlocked) {
    const auto source = idOf("With code");
    // A target that shares the passkey problem is hard to make from the fixture; a target
    // that vanished blocks the preview the same way.
    auto [sheet, target] = openMergeSearchingTarget(source);
    ASSERT_TRUE(target.has_value());
    auto* list = sheet->findChild<QListView*>("entry-merge.candidates");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->model()->rowCount(), 2) << "the group header and the target";
    EXPECT_EQ(list->model()->index(1, 0).data().toString(), "Target\ndave");
    screenshot(*sheet, "entry-merge-search");
    // Chosen through the sheet's model, so this test does not depend on where the row is drawn.
    sheet->model().choose(*target);
    drainEvents();
    // Shows that the merge was possible at first, so the disabled button further down is owed to
    // the deletion.
    EXPECT_TRUE(sheet->mergeButton()->isEnabled());
    session->deleteEntry(*target, false);
    // The preview in sight was made while the target still existed. Going back and choosing again
    // has it made anew against the session as it is now.
    sheet->model().back();
    sheet->model().choose(*target);
    drainEvents();
    auto* blocked = sheet->findChild<QLabel*>("entry-merge.preview.blocked");
    ASSERT_NE(blocked, nullptr);
    EXPECT_FALSE(blocked->text().isEmpty());
    EXPECT_FALSE(sheet->mergeButton()->isEnabled());
    screenshot(*sheet, "entry-merge-blocked");
}

// A target row takes the faint layer under the pointer; the group header above it does not.
TEST_F(EntrySheetsViewTest, MergeTargetRowsHighlightUnderThePointer) {
    const auto source = idOf("With code");
    auto [sheet, target] = openMergeSearchingTarget(source);
    ASSERT_TRUE(target.has_value());
    auto* list = sheet->findChild<QListView*>("entry-merge.candidates");
    ASSERT_EQ(list->model()->rowCount(), 2);
    QWidget& rows = *list->viewport();
    // A point near the row's right edge, clear of its short text, so that the pixel read there is
    // background.
    auto spotOf = [&](int row) {
        return QPoint(rows.width() - 8, list->visualRect(list->model()->index(row, 0)).center().y());
    };
    // The offscreen pointer enters the first window that holds it: the sheet stands clear of
    // the window it belongs to.
    sheet->move(window.geometry().right() + 40, window.y());
    // Parks the pointer in the sheet's corner, so the resting picture is taken with no row
    // highlighted.
    QTest::mouseMove(sheet, QPoint(2, 2));
    drainEvents();
    const QImage resting = rows.grab().toImage();
    // The helper takes the widget, the point to move the pointer to and the point to read. A
    // smaller grey is darker, so the highlight must lower it.
    EXPECT_LT(greyWithPointerAt(rows, spotOf(1), spotOf(1)), qGray(resting.pixel(spotOf(1)))) << "the target row";
    screenshot(*sheet, "entry-merge-hover");
    EXPECT_EQ(greyWithPointerAt(rows, spotOf(0), spotOf(0)), qGray(resting.pixel(spotOf(0)))) << "the header";
    // The pointer now stands on the header from the check before, so the target row must have its
    // resting colour back.
    EXPECT_EQ(qGray(rows.grab().toImage().pixel(spotOf(1))), qGray(resting.pixel(spotOf(1)))) << "left, it rests";
}

TEST_F(EntrySheetsViewTest, RowMenuHoldsWhatApplies) {
    // A copy of the entry, independent of the session's own, since the menu is built from it twice
    // and the session changes in between.
    const KPEntry entry = *session->entry(idOf("With code"));
    std::vector<std::string> copied;
    std::shared_ptr<ui::EntryEditViewModel> duplicate;
    EntryRowMenuHandlers handlers;
    handlers.copy.copy = [&](std::string_view text) { copied.emplace_back(text); };
    handlers.onDuplicate = [&](std::shared_ptr<ui::EntryEditViewModel> model) { duplicate = std::move(model); };
    QMenu menu;
    addEntryRowActions(&menu, entry, session, handlers);
    QStringList names;
    for (auto* action : menu.actions()) names << action->objectName();
    // The order matters as well as the names: positions 1 and 2, triggered below, are copying the
    // password and duplicating.
    EXPECT_EQ(names, (QStringList{"entry-row.copy-username-context", "entry-row.copy-password-context",
                                  "entry-row.duplicate-context", "entry-row.merge-context", "entry-row.move-context"}));
    menu.actions()[1]->trigger();
    EXPECT_EQ(copied, std::vector<std::string>{"p<>ss"});
    menu.actions()[2]->trigger();
    // Duplicating hands the caller an edit model with the new title; opening it is left to the
    // handler.
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(duplicate->title(), "With code copy");

    // The reference is changed as a copy and then set back on the session; the second menu is
    // built afterwards and so sees it read-only.
    auto reference = session->databaseReference();
    reference.isReadOnly = true;
    session->setDatabaseReference(reference);
    QMenu readOnly;
    addEntryRowActions(&readOnly, entry, session, handlers);
    // Of the five actions above, duplicate, merge and move fall away.
    EXPECT_EQ(readOnly.actions().size(), 2) << "only the copies";
}

}  // namespace
}  // namespace tessaly
