// History, icon picker and merge models against a real session over a KeePassXC-made file.

#include <gtest/gtest.h>

#include <map>

#include "Tessaly/model/TOTPViewModel.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/ui/entryedit/EntryHistoryModel.hpp"
#include "Tessaly/ui/entryedit/EntryIconPickerModel.hpp"
#include "Tessaly/ui/entryedit/EntryMergeModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "ui/entryedit/EntryHistoryTestSupport.hpp"

namespace tessaly::ui {
namespace {

using testing::SessionHarness;

// Opens the fixture file through the harness, so that saving and reopening go through a real
// database. The reference is kept because a test that checks what was saved unlocks the same file
// a second time.
class EntrySheetsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    DatabaseReference reference;
    std::shared_ptr<DatabaseViewModel> session;
    // Counts calls instead of noting one, so a sheet that closes twice is caught.
    int dismissals = 0;

    void SetUp() override {
        reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        session = harness.unlocked(reference, "fixture");
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an
        // unlocked session.
        ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);
    }

    // Returns the first match in the index, so it suits titles that occur once. A missing title
    // throws, which ends the test with the title in the message.
    Uuid idOf(const std::string& title) {
        for (const auto& [id, entry] : session->entryIndex())
            if (entry->title == title) return id;
        throw std::runtime_error("no entry " + title);
    }

    // Finds the group among the destinations offered for new entries, so it has to be one that can
    // take them.
    Uuid codesGroup() {
        for (const auto& option : session->newEntryDestinations(std::nullopt))
            if (option.name == "Codes") return option.id;
        throw std::runtime_error("no Codes group");
    }

    // Saves through the session like a real draft. Each entry goes to the Codes group, which is
    // why the merge test can expect a single section.
    Uuid addEntry(const std::string& title, const std::string& username, const std::string& notes = "") {
        EntryDraftPayload payload;
        payload.title = title;
        payload.username = username;
        payload.notes = notes;
        auto id = session->saveEntryDraft(payload, codesGroup());
        EXPECT_TRUE(id.has_value());
        return *id;
    }

    // Works on a copy of the reference, which takes effect only when it is set back.
    void setReadOnly(bool readOnly) {
        auto ref = session->databaseReference();
        ref.isReadOnly = readOnly;
        session->setDatabaseReference(ref);
    }
};

TEST_F(EntrySheetsTest, HistoryShowsTheNewestVersionAndItsFields) {
    EntryHistoryModel history(session, idOf("With code"), [this] { ++dismissals; });
    auto rows = history.rows();
    ASSERT_EQ(rows.size(), 2u) << "the fixture's version and the one its attachment import left";
    EXPECT_EQ(rows[0].identifier, "entry-history.version.0");
    EXPECT_EQ(rows[1].identifier, "entry-history.version.1");
    EXPECT_EQ(history.selection(), rows[0].index) << "the newest is shown first";
    ASSERT_TRUE(rows[0].modified && rows[1].modified);
    // Equal times are allowed; only an older version above a newer one fails.
    EXPECT_GE(*rows[0].modified, *rows[1].modified);
    const auto old = std::ranges::find(rows, std::string("Old title"), &EntryHistoryModel::Row::title);
    ASSERT_NE(old, rows.end());
    // Selects by the row's own index, which need not be its position in the list.
    history.setSelection(old->index);
    auto sections = history.selectedFields();
    ASSERT_TRUE(sections.has_value());
    ASSERT_FALSE(sections->empty());
    EXPECT_EQ((*sections)[0].fields[0].label, "Title");
    EXPECT_EQ((*sections)[0].fields[0].value, "Old title");
    EXPECT_EQ((*sections)[0].fields[1].kind, EntryHistoryModel::Field::Kind::password);
    EXPECT_EQ(history.confirmationMessage(),
              "The entry's current contents are kept as a new history version, so you can undo this.");

    struct Case {
        const char* name;
        bool readOnly;
        bool legacy;
        std::optional<int> selection;
        bool restores;
    };
    // Restoring needs a writable database, a format newer than KDBX 3.1 and a selection that
    // exists. The history has two versions, so index 7 points at none.
    for (const auto& c : {Case{"writable", false, false, rows[0].index, true},
                          Case{"read-only", true, false, rows[0].index, false},
                          Case{"KDBX 3.1", false, true, rows[0].index, false},
                          Case{"nothing selected", false, false, std::nullopt, false},
                          Case{"a version that is gone", false, false, 7, false}}) {
        SCOPED_TRACE(c.name);
        setReadOnly(c.readOnly);
        session->setOpenedFormatVersion(c.legacy ? KDBXParser::FileVersion::kdbx3_1()
                                                 : KDBXParser::FileVersion::kdbx4(1));
        history.setSelection(c.selection);
        EXPECT_EQ(history.showsRestore(), c.restores);
    }
    // Relies on the last case above, which left the selection at 7.
    EXPECT_FALSE(history.selectedFields().has_value()) << "an unknown version shows the placeholder";

    // An entry saved once has no earlier version, so there is no row and nothing to select.
    EntryHistoryModel empty(session, addEntry("Fresh", ""), {});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.selection(), std::nullopt);
}

TEST_F(EntrySheetsTest, AVersionsSecretsAreItsOwnNotTheEntrysNorEmpty) {
    // Set before anything is computed: with 30-second steps, 59 s lies in step 1 (30 to 59 s), the
    // step of the expected code.
    harness.clock.setNow(Date::fromUnixSeconds(59));
    const auto id = testing::entryWithChangedSecrets(*session, codesGroup());
    EntryHistoryModel history(session, id, {});
    auto sections = history.selectedFields();
    ASSERT_TRUE(sections.has_value());
    // Keyed by label, so the checks don't depend on the order of sections. For a repeated label,
    // emplace keeps the first field.
    std::map<std::string, EntryHistoryModel::Field> fields;
    for (const auto& section : *sections)
        for (const auto& field : section.fields) fields.emplace(field.label, field);

    using Kind = EntryHistoryModel::Field::Kind;
    ASSERT_EQ(fields.count("Password"), 1u);
    const auto& password = fields.at("Password");
    EXPECT_EQ(password.kind, Kind::password);
    EXPECT_TRUE(password.value.empty()) << "the password stays sealed until a reveal or a copy";
    ASSERT_TRUE(password.version);
    // The reference looks for the title "Bank", which is the entry's own, so "old {REF:T@T:Bank}"
    // reads "old Bank". The entry's present password would give "new".
    EXPECT_EQ(session->resolvedPassword(*password.version), "old Bank") << "the version's, references resolved";

    ASSERT_EQ(fields.count("One-Time Password"), 1u);
    const auto& code = fields.at("One-Time Password");
    EXPECT_EQ(code.kind, Kind::oneTimeCode);
    ASSERT_TRUE(code.version && code.version->totpConfig);
    // Built from the version's sealed settings and the session key, so the code comes from the old
    // secret and not from the entry's present one.
    TOTPViewModel live(*code.version->totpConfig, *session->sessionKey(), harness.clock);
    EXPECT_EQ(live.code(), "287082") << "the old settings' code";
    // From 59 s to 89 s, which is step 2 (60 to 89 s), so the code has to change after the
    // refresh.
    harness.clock.advance(30);
    live.refresh();
    EXPECT_NE(live.code(), "287082") << "and it runs on";

    ASSERT_EQ(fields.count("PIN"), 1u);
    EXPECT_EQ(fields.at("PIN").kind, Kind::concealed);
    // "9999" here would mean that the value was taken from the entry as it is now.
    EXPECT_EQ(fields.at("PIN").value, "1234") << "a protected field opens to the version's value";
    EXPECT_EQ(fields.at("Branch").kind, Kind::plain);
    EXPECT_EQ(fields.at("Branch").value, "North");

    session->lock(true);
    harness.runAll();
    // The model was made while the session was open and outlives the lock, so it has to ask for
    // the session's state each time.
    EXPECT_FALSE(history.selectedFields().has_value()) << "nothing of a version shows while locked";
    // The field copied earlier still holds its version, yet the locked session gives back an empty
    // text.
    EXPECT_EQ(session->resolvedPassword(*password.version), "") << "nor opens";
}

TEST_F(EntrySheetsTest, RestoreClosesAndSaves) {
    const auto id = idOf("With code");
    EntryHistoryModel history(session, id, [this] { ++dismissals; });
    // The size is taken as a number now, because the restore changes the history it is compared
    // with.
    const auto before = session->entry(id)->history.size();
    for (const auto& row : history.rows())
        if (row.title == "Old title") history.setSelection(row.index);
    history.setConfirming(true);
    history.restore();
    // Checked before the harness runs its queued work: the sheet closes without waiting for that
    // work.
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(history.isConfirming());
    harness.runAll();
    EXPECT_EQ(session->saveError(), std::nullopt);
    EXPECT_FALSE(session->draft() && session->draft()->hasUnsavedChanges());
    // A second session reads the file again, so the checks below see what was saved and not what
    // the first session holds in memory.
    auto reopened = harness.unlocked(reference, "fixture");
    const KPEntry* restored = reopened->entry(id);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->title, "Old title");
    // The restored version is not taken out of the history, and the replaced contents are added:
    // two versions become three.
    EXPECT_EQ(restored->history.size(), before + 1) << "the replaced contents are kept";
}

TEST_F(EntrySheetsTest, RestoreOfAVersionThatIsGoneStays) {
    EntryHistoryModel history(session, idOf("With code"), [this] { ++dismissals; });
    // The history has two versions, so index 5 names none, as when a version disappears while the
    // sheet is open.
    history.setSelection(5);
    history.restore();
    EXPECT_EQ(dismissals, 0);
    // The failure is reported through the session's save error, and the sheet stays open.
    ASSERT_TRUE(session->saveError().has_value());
    EXPECT_STREQ(session->saveError()->what(), "That earlier version is no longer available.");
}

TEST_F(EntrySheetsTest, IconPickerSelectsAndDownloads) {
    // One list for both callbacks, so the order of selecting and dismissing can be checked too.
    std::vector<std::string> events;
    std::vector<std::function<void(std::exception_ptr)>> downloads;
    std::vector<CancellationToken> tokens;
    EntryIconPickerModel::Environment environment;
    environment.onSelect = [&](const EntryIconSelection& icon) {
        events.push_back("select " + EntryIconPickerModel::scrollID(icon));
    };
    environment.dismiss = [&] { events.emplace_back("dismiss"); };
    // Keeps the completion instead of calling it, so the test decides when and how a download
    // ends. The token is kept to see whether closing the sheet cancels it.
    environment.downloadFavicon = [&](CancellationToken token, std::function<void(std::exception_ptr)> done) {
        tokens.push_back(token);
        downloads.push_back(std::move(done));
    };
    auto picker = EntryIconPickerModel::make("", EntryIconSelection::standard(19), {}, true, environment);
    // The empty title given above falls back to this one.
    EXPECT_EQ(picker->title(), "Entry Icon");
    const auto& ids = EntryIconPickerModel::standardIconIDs();
    // The ids run from 0 to 68 inclusive, which makes 69.
    ASSERT_EQ(ids.size(), 69u);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 68);
    EXPECT_EQ(EntryIconPickerModel::identifier(picker->selection()), "entry-icon-picker.standard.19");

    picker->select(EntryIconSelection::standard(43));
    // The choice is reported before the sheet is dismissed.
    EXPECT_EQ(events, (std::vector<std::string>{"select standard.43", "dismiss"}));

    struct Case {
        const char* name;
        std::exception_ptr error;
        bool closeFirst;
        std::optional<std::string> message;
        bool dismisses;
    };
    // Only success closes the sheet, and only a real failure leaves a message. A cancelled
    // download ends silently, as does an error that arrives after the sheet has closed.
    const Case cases[] = {
        {"success", nullptr, false, std::nullopt, true},
        {"failure", std::make_exception_ptr(DatabaseViewModel::FaviconDownloadFailure(
                        DatabaseViewModel::FaviconDownloadFailureCode::noIconAvailable)),
         false, DatabaseViewModel::FaviconDownloadFailure(DatabaseViewModel::FaviconDownloadFailureCode::noIconAvailable)
                    .what(),
         false},
        {"cancelled", std::make_exception_ptr(URLError(URLErrorCode::cancelled)), false, std::nullopt, false},
        {"sheet closed first", std::make_exception_ptr(std::runtime_error("late")), true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same picker serves all cases, so the events and the message of the case before are
        // cleared first.
        events.clear();
        picker->dismissError();
        picker->download();
        EXPECT_TRUE(picker->isDownloading());
        EXPECT_FALSE(picker->isDownloadEnabled());
        if (c.closeFirst) {
            picker->disappeared();
            EXPECT_TRUE(tokens.back().isCancelled());
        }
        // In the last case this comes after disappeared(), so the late error must leave no
        // message.
        downloads.back()(c.error);
        EXPECT_FALSE(picker->isDownloading());
        EXPECT_EQ(picker->downloadErrorMessage(), c.message);
        EXPECT_EQ(events == std::vector<std::string>{"dismiss"}, c.dismisses);
    }

    // The entry detail's picker: no website address, nothing to download.
    auto forEntry = EntryIconPickerModel::forEntry(session, idOf("With code"), {});
    EXPECT_EQ(forEntry->title(), "With code");
    EXPECT_FALSE(forEntry->isDownloadEnabled());
}

TEST_F(EntrySheetsTest, MergeCandidatesAndSearch) {
    const auto source = idOf("With code");
    const auto dave = addEntry("Target", "Dave");
    const auto untitled = addEntry("", "");
    EntryMergeModel merge(session, source, [this] { ++dismissals; });
    // Flattens the sections in the order shown, so the comparisons also cover the order of the
    // candidates.
    auto ids = [&] {
        std::vector<Uuid> found;
        for (const auto& section : merge.sections())
            for (const auto& option : section.candidates) found.push_back(option->id);
        return found;
    };
    struct Case {
        const char* query;
        std::vector<Uuid> found;
    };
    // A query of blanks counts as empty, and case is ignored. "codes" is in neither entry's title
    // nor user name; it finds both through the name of their group. The source is in none of the
    // results.
    for (const auto& c : {Case{"", {dave, untitled}}, Case{" \n", {dave, untitled}}, Case{"DAVE", {dave}},
                          Case{"codes", {dave, untitled}}, Case{"zzz", {}}}) {
        SCOPED_TRACE(c.query);
        merge.setSearchText(c.query);
        EXPECT_EQ(ids(), c.found);
    }
    // The candidates are folded once; an entry added while the sheet is open is found too.
    const auto late = addEntry("Late Arrival", "");
    merge.setSearchText("arrival");
    EXPECT_EQ(ids(), std::vector<Uuid>{late});
    // Leaves the two first candidates, so that the positions used below hold.
    session->deleteEntry(late, false);
    merge.setSearchText("");
    auto sections = merge.sections();
    ASSERT_EQ(sections.size(), 1u) << "one group, one section";
    EXPECT_EQ(EntryMergeModel::candidateTitle(*sections[0].candidates[1]), "Untitled");
    EXPECT_EQ(EntryMergeModel::candidateIdentifier(*sections[0].candidates[0]), "entry-merge.target." + dave.string());
}

TEST_F(EntrySheetsTest, MergePreviewAndMerge) {
    // Has a user name and notes where the target has none, so these two are what the preview
    // lists.
    const auto source = addEntry("Source", "erin", "some notes");
    const auto target = addEntry("Target", "");
    std::optional<Uuid> merged;
    // The first callback closes the sheet, the second is told which entry took the contents.
    EntryMergeModel merge(session, source, [this] { ++dismissals; }, [&](const Uuid& id) { merged = id; });
    merge.choose(target);
    auto preview = merge.preview();
    ASSERT_TRUE(preview.succeeded) << preview.failure;
    EXPECT_EQ(preview.additions, (std::vector<std::string>{"Username", "Notes"}));
    EXPECT_EQ(merge.gainsHeader(), "Target Gains");
    EXPECT_EQ(merge.footerTexts().size(), 2u);
    EXPECT_EQ(merge.footerTexts()[1], "\u201cSource\u201d moves to the Recycle Bin.");
    EXPECT_TRUE(merge.canMerge());

    // A target that is gone blocks the preview.
    merge.choose(Uuid::random());
    EXPECT_FALSE(merge.preview().succeeded);
    EXPECT_FALSE(merge.preview().failure.empty());
    EXPECT_FALSE(merge.canMerge());
    merge.back();
    // Going back clears the choice, so the target has to be chosen again below.
    EXPECT_EQ(merge.targetID(), std::nullopt);

    // A read-only database refuses; nothing changes.
    merge.choose(target);
    // Set after the target was chosen, so the refusal has to come from the merge itself.
    setReadOnly(true);
    merge.merge();
    ASSERT_TRUE(merge.errorMessage().has_value());
    EXPECT_EQ(dismissals, 0);
    EXPECT_NE(session->entry(source), nullptr);
    merge.dismissError();

    setReadOnly(false);
    // The refused attempt kept the target, so the same merge goes through without choosing again.
    merge.merge();
    EXPECT_EQ(dismissals, 1);
    // The id reported is that of the entry that remains, not that of the source.
    EXPECT_EQ(merged, target);
    harness.runAll();
    EXPECT_EQ(session->saveError(), std::nullopt);
    EXPECT_EQ(session->entry(target)->username, "erin");
}

TEST(EntryMergeTexts, Additions) {
    using Addition = EntryMerger::Addition;
    using Kind = Addition::Kind;
    // Websites are given as a number, custom fields and tags by their names joined with commas,
    // and the other kinds as a fixed word.
    struct Case {
        Addition addition;
        const char* text;
    };
    for (const auto& c : {Case{Addition::urls(2), "Websites: 2"}, Case{Addition::customFields({"a", "b"}), "Fields: a, b"},
                          Case{Addition::tags({"x"}), "Tags: x"}, Case{Addition::of(Kind::username), "Username"},
                          Case{Addition::of(Kind::password), "Password"}, Case{Addition::of(Kind::notes), "Notes"},
                          Case{Addition::of(Kind::passkey), "Passkey"},
                          Case{Addition::of(Kind::verificationCode), "Verification code"}}) {
        EXPECT_EQ(EntryMergeModel::additionText(c.addition), c.text);
    }
}

}  // namespace
}  // namespace tessaly::ui
