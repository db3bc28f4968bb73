/*
 * Drives the AutoFill window as a user would, with clicks and keys, and checks what its callbacks
 * receive. Each test fills a sheet or opens a dialog, drains the event queue so that queued work
 * and deletions are done, then looks widgets up by object name. Those names are therefore a
 * contract between the window and these tests. Callbacks append to local vectors or counters,
 * which show both the order and the number of calls.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/ui/autofill/views/AutoFillWindow.hpp"
#include "support/QtTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

// Gives each entry a fresh random id, so two entries with equal text still differ by id.
KPEntry entry(std::string title, std::string username, std::string url) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    return e;
}

// A dialog that was answered can linger hidden among the top-level widgets, so only a visible one
// counts; null means that none is open.
QDialog* openDialog(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->objectName() == name && dialog->isVisible())
            return dialog;
    return nullptr;
}

// The shown widgets of that name, in list order (replaced rows wait hidden for deletion).
template <class Widget = QPushButton>
std::vector<Widget*> shown(QWidget& window, const char* name) {
    // isVisible() also needs the window itself to be on screen, so call show() before this or the
    // result is empty.
    std::vector<Widget*> out;
    for (auto* widget : window.findChildren<Widget*>(name))
        if (widget->isVisible()) out.push_back(widget);
    return out;
}

// The accessible name gives the row's title as plain text, so a test can compare it without
// knowing how the row is laid out.
QString titleOf(QPushButton* row) { return row->accessibleName(); }

// One window goes through the whole credential list: choosing an exact and a possible entry,
// adding a URL with confirmation, searching, and cancelling. The steps build on each other, since
// chosen keeps growing and is compared as a whole.
TEST(AutoFillWindow, TheCredentialListChoosesSearchesAndCancels) {
    AutoFillWindow window;
    window.setHost("login.example.com");
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Calvento \u2013 login.example.com"));
    EXPECT_EQ(window.size(), QSize(480, 560));

    std::vector<std::string> chosen;
    int cancels = 0;
    AutoFillSearchSheet sheet;
    // The title holds HTML tags on purpose: they must come out as typed and not as bold text.
    auto markup = std::make_shared<const KPEntry>(entry("<b>Bold</b> bank", "eve", "https://bank.example.com"));
    auto mail = entry("Mail", "bob", "https://login.example.com");
    mail.expires = true;
    // The sheet is shown with Date{0} as the current time, so -10 lies in the past and the entry
    // counts as expired whatever the real clock says.
    mail.expiryTime = Date{-10};
    sheet.entries = {std::make_shared<const KPEntry>(mail)};
    // Mail is in both lists and the markup entry is also the possible one, so the first view has
    // one exact and one possible row, while the full list has three.
    sheet.searchEntries = {sheet.entries[0], markup,
                           std::make_shared<const KPEntry>(entry("Shop", "", "https://shop.example.net"))};
    sheet.possibleEntries = {markup};
    sheet.onSelect = [&](const KPEntry& e) { chosen.push_back("select " + e.title); };
    sheet.onSelectPossible = [&](const KPEntry& e) { chosen.push_back("possible " + e.title); };
    sheet.onAddURLToPossible = [&](const KPEntry& e) { chosen.push_back("add " + e.title); };
    sheet.onCancel = [&] { ++cancels; };
    sheet.databaseSwitcher = CredentialProviderDatabaseSwitcherContext{};
    window.showSearchSheet(sheet, Date{0});
    window.show();
    drainEvents();
    screenshot(window, "autofill-credential-list");

    auto exact = shown(window, "autofill.entry.exact");
    auto possible = shown(window, "autofill.entry.possible.use");
    auto addURL = shown(window, "autofill.entry.possible.add-url");
    ASSERT_EQ(exact.size(), 1u);
    ASSERT_EQ(possible.size(), 1u);
    ASSERT_EQ(addURL.size(), 1u);
    EXPECT_EQ(titleOf(possible[0]), "<b>Bold</b> bank");
    // The expired entry carries its badge and stays selectable; the other has none.
    EXPECT_EQ(exact[0]->findChildren<QLabel*>("autofill.entry.expired").size(), 1);
    EXPECT_TRUE(possible[0]->findChildren<QLabel*>("autofill.entry.expired").isEmpty());
    EXPECT_EQ(shown(window, "autofill.show-all-entries").size(), 1u);

    // One click chooses, once.
    QTest::mouseClick(exact[0], Qt::LeftButton);
    // Clicks near the upper right corner rather than the centre, so the row has to react over its
    // width and not just on its text.
    QTest::mouseClick(possible[0], Qt::LeftButton, {}, QPoint(possible[0]->width() - 10, 10));
    EXPECT_EQ(chosen, (std::vector<std::string>{"select Mail", "possible <b>Bold</b> bank"}));

    // The row's "Add original URL to this entry" asks first; "Cancel" reports nothing.
    auto confirmAdding = [&](const char* answer) {
        // The same button is pressed for both answers, which relies on the question leaving the
        // rows in place.
        QTest::mouseClick(addURL[0], Qt::LeftButton);
        drainEvents();
        QMessageBox* confirm = nullptr;
        // A box from an earlier question may still be a child of the window, so the visible one is
        // picked.
        for (auto* box : window.findChildren<QMessageBox*>("autofill.add-url"))
            if (box->isVisible()) confirm = box;
        // A fatal assertion leaves just this lambda; the test body carries on with its own checks.
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->text(), "Add Original URL?");
        screenshot(window, "autofill-add-url");
        for (auto* button : confirm->buttons())
            if (button->text() == answer) QTest::mouseClick(button, Qt::LeftButton);
        drainEvents();
    };
    confirmAdding("Cancel");
    // Still the two earlier choices: cancelling added nothing.
    EXPECT_EQ(chosen.size(), 2u);
    confirmAdding("Add URL");
    EXPECT_EQ(chosen, (std::vector<std::string>{"select Mail", "possible <b>Bold</b> bank", "add <b>Bold</b> bank"}));

    auto* search = window.findChild<QLineEdit*>("autofill.search-field");
    ASSERT_TRUE(search);
    QTest::keyClicks(search, "shop");
    drainEvents();
    // Searching replaces the rows, so the earlier pointers must not be used again and the list is
    // fetched anew.
    exact = shown(window, "autofill.entry.exact");
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(titleOf(exact[0]), "Shop");
    EXPECT_TRUE(shown(window, "autofill.entry.possible.use").empty());  // the header stays over an empty section
    // Four presses, one for each letter of "shop", leave the field empty.
    for (int i = 0; i < 4; ++i) QTest::keyClick(search, Qt::Key_Backspace);
    drainEvents();
    EXPECT_EQ(shown(window, "autofill.entry.exact").size(), 3u);  // every search entry once the search was edited
    EXPECT_TRUE(shown(window, "autofill.show-all-entries").empty());

    // The key goes to the search field, which has the focus of a typing user, and must still reach
    // onCancel.
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

// Runs the same offer from both places it appears: below a list with one match, and on the page
// shown when nothing matched. Each pass has its own window, but chosen is shared, so two passes
// must leave exactly two choices.
TEST(AutoFillWindow, ShowAllCredentialsListsEverySearchEntry) {
    std::vector<std::string> chosen;
    auto a = std::make_shared<const KPEntry>(entry("Alpha", "a", "https://a.example"));
    auto b = std::make_shared<const KPEntry>(entry("", "", "https://b.example"));
    for (bool fromEmptyState : {false, true}) {
        AutoFillWindow window;
        AutoFillSearchSheet sheet;
        if (!fromEmptyState) sheet.entries = {a};
        sheet.searchEntries = {a, b};
        // The word recorded here differs from the "(untitled)" on the row, which proves that the
        // callback gets the entry with its empty title and not the placeholder.
        sheet.onSelect = [&](const KPEntry& e) { chosen.push_back(e.title.empty() ? "untitled" : e.title); };
        window.showSearchSheet(sheet, Date{0});
        window.show();
        drainEvents();
        const char* offer = fromEmptyState ? "autofill.show-all-entries.empty-state" : "autofill.show-all-entries";
        if (fromEmptyState) {
            EXPECT_EQ(shown<QLabel>(window, "autofill.no-credentials-found").size(), 1u);
            screenshot(window, "autofill-no-credentials");
        }
        auto buttons = shown(window, offer);
        ASSERT_EQ(buttons.size(), 1u) << offer;
        QTest::mouseClick(buttons[0], Qt::LeftButton);
        drainEvents();
        auto exact = shown(window, "autofill.entry.exact");
        ASSERT_EQ(exact.size(), 2u) << offer;
        // Rows follow the order of searchEntries, so index 1 is the entry without a title.
        EXPECT_EQ(titleOf(exact[1]), "(untitled)");
        EXPECT_TRUE(shown(window, offer).empty());
        EXPECT_TRUE(shown<QLabel>(window, "autofill.no-credentials-found").empty());
        QTest::mouseClick(exact[1], Qt::LeftButton);
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"untitled", "untitled"}));
}

// Opens the dialog twice on one window, first answering with Return and then cancelling with
// Escape. Both ways must call back once, with the field already emptied and the dialog deleted
// afterwards.
TEST(AutoFillWindow, TheUnlockDialogHandsOverThePasswordAndClearsTheField) {
    AutoFillWindow window;
    window.show();
    std::vector<std::optional<std::string>> answers;
    // The dialog goes once it has answered: the field is read while the answer arrives.
    QPointer<QLineEdit> field;
    std::vector<QString> fieldAtAnswer;
    auto record = [&](std::optional<SecureString> typed) {
        answers.push_back(typed ? std::optional<std::string>(std::string(typed->view())) : std::nullopt);
        // Runs inside the callback. A field destroyed too early gives "(no field)" and not an
        // empty text, so the two cases cannot be confused.
        fieldAtAnswer.push_back(field ? field->text() : QStringLiteral("(no field)"));
    };
    window.openMasterPasswordDialog(record);
    drainEvents();
    QDialog* dialog = openDialog("autofill.unlock");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isModal() || dialog->windowModality() == Qt::WindowModal);
    // Must be set before the key press below, because record reads this pointer when the answer
    // arrives.
    field = dialog->findChild<QLineEdit*>("autofill.unlock.password");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), "Master Password");
    auto* prompt = dialog->findChild<QLabel*>("autofill.unlock.prompt");
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->text(), "Enter your master password.") << "Linux has no biometric unlock";
    // The euro sign takes three bytes in UTF-8, so a conversion through a narrower encoding would
    // change the password.
    field->setText(QString::fromUtf8("h\u20ACllo pw"));
    screenshot(*dialog, "autofill-unlock");
    QTest::keyClick(field, Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "h\u20ACllo pw");
    EXPECT_EQ(fieldAtAnswer[0], QString()) << "the typed password stays in the field";
    // QPointer turns null when its object is destroyed, so this checks deletion and not mere
    // hiding.
    EXPECT_FALSE(field) << "the dialog stays after it answered";
    EXPECT_FALSE(openDialog("autofill.unlock"));

    window.openMasterPasswordDialog(record);
    drainEvents();
    dialog = openDialog("autofill.unlock");
    ASSERT_TRUE(dialog);
    field = dialog->findChild<QLineEdit*>("autofill.unlock.password");
    ASSERT_TRUE(field);
    field->setText(QStringLiteral("typed, then cancelled"));
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    ASSERT_EQ(answers.size(), 2u);
    // A cancel is an absent value, which keeps it apart from an empty password.
    EXPECT_EQ(answers[1], std::nullopt);
    EXPECT_EQ(fieldAtAnswer[1], QString()) << "a cancel leaves the text in the field";
    EXPECT_FALSE(field);
}

// Shows two pages in turn on one window: the notice that no database is enabled, then the passkey
// creator with a save that fails.
TEST(AutoFillWindow, NoDatabasesAndThePasskeyCreator) {
    AutoFillWindow window;
    window.show();
    int dismissed = 0;
    window.showNoEnabledDatabases([&] { ++dismissed; });
    drainEvents();
    auto* title = window.findChild<QLabel*>("autofill.no-enabled-databases");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "No Databases for AutoFill");
    screenshot(window, "autofill-no-databases");
    window.findChild<QPushButton*>("autofill.no-enabled-databases.cancel")->click();
    EXPECT_EQ(dismissed, 1);

    CredentialProviderPasskeyCreatorSheet sheet;
    auto& context = sheet.context;
    context.relyingPartyIdentifier = "webauthn.io";
    context.userName = "alice";
    context.databaseName = "Vault";
    context.initialTitle = "webauthn.io";
    context.groups = {{Uuid::random(), "Work"}, {Uuid::random(), "Work \u203A Mail"}};
    context.defaultGroupID = context.groups[0].id;
    // Differs from the request in letter case and in the title, yet the save below is expected to
    // target it without any selection by the test.
    context.existingEntries = {{Uuid::random(), "WebAuthn", "Alice"}};
    std::vector<CredentialProviderPasskeyDestination> saves;
    std::function<void(CredentialProviderEntrySaveOutcome)> finish;
    sheet.onSave = [&](const CredentialProviderPasskeyDestination& d, std::function<void(CredentialProviderEntrySaveOutcome)> done) {
        saves.push_back(d);
        // Keeping the callback instead of calling it leaves the save pending, which is what the
        // second click below needs.
        finish = std::move(done);
    };
    window.showPasskeyCreator(sheet);
    drainEvents();
    screenshot(window, "autofill-passkey-creator");
    auto* save = window.findChild<QPushButton*>("autofill-passkey-creator.save");
    ASSERT_TRUE(save);
    save->click();
    save->click();  // one save at a time
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (CredentialProviderPasskeyDestination{
                            CredentialProviderPasskeyDestination::ExistingEntry{context.existingEntries[0].id}}));
    // Ends the pending save with a failure: the message appears and the button can be pressed
    // again.
    finish({CredentialProviderEntrySaveOutcome::Kind::showError, "disk full"});
    drainEvents();
    auto* error = window.findChild<QMessageBox*>("autofill-passkey-creator.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Couldn't Save");
    EXPECT_TRUE(save->isEnabled());
}

}  // namespace
}  // namespace tessaly
