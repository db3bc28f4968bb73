/*
 * Drives the AutoFill window as a user would, through its real widgets, and checks what it reports
 * back. Each test fills a sheet or passes a callback, opens the matching view, lets pending events
 * run, then finds the controls by object name and clicks or types. The callbacks write into local
 * variables, and those are what the assertions compare. Object names, button texts and row
 * positions are therefore part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tessaly/autofill/views/AutoFillWindow.hpp"
#include "app/QtTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

KPEntry entry(std::string title, std::string username, std::string url) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    return e;
}

// Searches the visible top-level widgets, so a dialog that was closed but still exists counts as
// absent. Returns null when none is open under that name.
QDialog* openDialog(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->objectName() == name && dialog->isVisible())
            return dialog;
    return nullptr;
}

TEST(AutoFillWindow, TheCredentialListChoosesSearchesAndCancels) {
    AutoFillWindow window;
    window.setHost("login.example.com");
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Calvento \u2013 login.example.com"));
    EXPECT_EQ(window.size(), QSize(480, 560));

    // Each callback adds its own prefix, so the record shows which handler ran as well as for
    // which entry.
    std::vector<std::string> chosen;
    int cancels = 0;
    AutoFillSearchSheet sheet;
    // The tags in the title must reach the list as literal text. The same object serves as a
    // search entry and as a possible match.
    auto markup = std::make_shared<const KPEntry>(entry("<b>Bold</b> bank", "eve", "https://bank.example.com"));
    sheet.entries = {std::make_shared<const KPEntry>(entry("Mail", "bob", "https://login.example.com"))};
    // "Shop" is in neither of the other two lists, so it stays out of the first view and shows up
    // once a search is made.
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

    auto* list = window.findChild<QListWidget*>("autofill.list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 5);  // header, Mail, header, possible, show all
    EXPECT_TRUE(list->item(3)->text().startsWith("<b>Bold</b> bank"));
    // Emitting the signal stands in for a double click or Enter. Rows 0 and 2 are headers, so 1
    // and 3 are the entries, and each must reach its own handler.
    emit list->itemActivated(list->item(1));
    emit list->itemActivated(list->item(3));
    EXPECT_EQ(chosen, (std::vector<std::string>{"select Mail", "possible <b>Bold</b> bank"}));

    // "Add original URL to this entry" asks first.
    list->setCurrentRow(3);
    auto* add = window.findChild<QPushButton*>("autofill.entry.possible.add-url");
    ASSERT_TRUE(add && add->isEnabled());
    add->click();
    drainEvents();
    auto* confirm = window.findChild<QMessageBox*>("autofill.add-url");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), "Add Original URL?");
    screenshot(window, "autofill-add-url");
    // The button is found by its caption, so renaming it would leave the question unanswered and
    // the check below would fail.
    for (auto* button : confirm->buttons())
        if (button->text() == "Add URL") button->click();
    drainEvents();
    EXPECT_EQ(chosen.back(), "add <b>Bold</b> bank");

    auto* search = window.findChild<QLineEdit*>("autofill.search-field");
    ASSERT_TRUE(search);
    QTest::keyClicks(search, "shop");
    EXPECT_EQ(list->count(), 3);  // Matches, Shop, Possible matches
    // Clearing the field doesn't bring back the first view of 5 rows: "Shop" is now listed too,
    // beside Mail and the bank.
    search->clear();
    EXPECT_EQ(list->count(), 6);  // every search entry once the search was edited

    // Escape pressed inside the search field still has to reach the sheet's cancel handler, and
    // exactly once.
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

TEST(AutoFillWindow, TheUnlockDialogHandsOverThePasswordAndClearsTheField) {
    AutoFillWindow window;
    window.show();
    // One element per callback call: the size shows how often the dialog answered, and nullopt
    // marks a cancelled one.
    std::vector<std::optional<std::string>> answers;
    auto record = [&](std::optional<SecureString> typed) {
        // Copies the characters out, because the typed value is a parameter and is gone once the
        // lambda returns.
        answers.push_back(typed ? std::optional<std::string>(std::string(typed->view())) : std::nullopt);
    };
    window.openMasterPasswordDialog(record);
    drainEvents();
    QDialog* dialog = openDialog("autofill.unlock");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isModal() || dialog->windowModality() == Qt::WindowModal);
    auto* field = dialog->findChild<QLineEdit*>("autofill.unlock.password");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), "Master Password");
    // The euro sign takes three bytes in UTF-8, so a conversion through a narrower encoding would
    // change the password; the space must survive as well.
    field->setText(QString::fromUtf8("h\u20ACllo pw"));
    screenshot(*dialog, "autofill-unlock");
    QTest::keyClick(field, Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "h\u20ACllo pw");
    EXPECT_TRUE(field->text().isEmpty() || !openDialog("autofill.unlock"));

    window.openMasterPasswordDialog(record);
    drainEvents();
    // Looked up afresh after the second opening, so the pointer from the first round isn't relied
    // on.
    dialog = openDialog("autofill.unlock");
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    ASSERT_EQ(answers.size(), 2u);
    // Cancelling reports no value, which a caller can tell apart from an empty password.
    EXPECT_EQ(answers[1], std::nullopt);
}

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
    // A reference into the sheet, so the lines below fill the very object that is later shown.
    auto& context = sheet.context;
    context.relyingPartyIdentifier = "webauthn.io";
    context.userName = "alice";
    context.databaseName = "Vault";
    context.initialTitle = "webauthn.io";
    context.groups = {{Uuid::random(), "Work"}, {Uuid::random(), "Work \u203A Mail"}};
    context.defaultGroupID = context.groups[0].id;
    // Title and user name differ in case from the request. The save below goes to this entry
    // without any control being touched, so it is the preselected destination.
    context.existingEntries = {{Uuid::random(), "WebAuthn", "Alice"}};
    std::vector<CredentialProviderPasskeyDestination> saves;
    // Keeps the completion callback, which leaves the save pending until the test decides how it
    // ends.
    std::function<void(CredentialProviderEntrySaveOutcome)> finish;
    sheet.onSave = [&](const CredentialProviderPasskeyDestination& d, std::function<void(CredentialProviderEntrySaveOutcome)> done) {
        saves.push_back(d);
        finish = std::move(done);
    };
    window.showPasskeyCreator(sheet);
    drainEvents();
    screenshot(window, "autofill-passkey-creator");
    auto* save = window.findChild<QPushButton*>("autofill-passkey-creator.save");
    ASSERT_TRUE(save);
    save->click();
    // The first save hasn't been finished yet, so this click must not reach onSave a second time.
    save->click();  // one save at a time
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0], (CredentialProviderPasskeyDestination{
                            CredentialProviderPasskeyDestination::ExistingEntry{context.existingEntries[0].id}}));
    // Reports a failed save. The window must show the error and enable the button again, so the
    // user can retry without reopening the creator.
    finish({CredentialProviderEntrySaveOutcome::Kind::showError, "disk full"});
    drainEvents();
    auto* error = window.findChild<QMessageBox*>("autofill-passkey-creator.error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Couldn't Save");
    EXPECT_TRUE(save->isEnabled());
}

}  // namespace
}  // namespace tessaly
