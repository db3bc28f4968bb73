/*
 * Exercises the models behind the new-group sheet and the move picker, with no widgets involved.
 * Most tests build a model over the session that SetUp prepares, act on it, then compare the model
 * with the session's groups. A successful action changes the tree at once but leaves its save on
 * the harness's queues, so write counts and save errors are read after harness.runAll().
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/workspace/WorkspaceSheets.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;
using testing::sessionUuid;

class WorkspaceSheetsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    int writes = 0;
    bool saveFails = false;
    std::shared_ptr<DatabaseViewModel> session;

    void SetUp() override {
        auto operations = harness.operations();
        // The lambda captures the fixture and reads saveFails when it is called, so a test can
        // turn failure on after the session exists. It has to be set before operations is moved
        // into the session.
        operations.localSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
            ++writes;
            if (saveFails) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
            return SaveResult::saved(Bytes(64, 2));
        };
        session = DatabaseViewModel::make(testing::localReference(), harness.runtime(), std::move(operations));
        SessionHarness::installByHand(*session);
        session->setOpenTimeSHA512(Bytes(64, 1));
    }

    // Looks at direct children only and compares the exact spelling. The parent must exist,
    // because the result of group(parent) is dereferenced unchecked.
    std::optional<Uuid> groupNamed(const Uuid& parent, const std::string& name) {
        for (const auto& child : session->group(parent)->groups)
            if (child->name == name) return child->id;
        return std::nullopt;
    }
};

TEST_F(WorkspaceSheetsTest, CreateNeedsANameThatIsNotBlank) {
    NewGroupSheetModel sheet(session, std::nullopt);
    // U+2028 is the Unicode line separator, so blank covers more than ASCII spaces. Spaces around
    // real text do not block creation.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"   ", false}, {"\t\n \u2028", false}, {" Work ", true}, {"x", true},
    };
    for (const auto& [name, enabled] : cases) {
        sheet.setName(name);
        EXPECT_EQ(sheet.canCreate(), enabled) << '"' << name << '"';
    }
}

TEST_F(WorkspaceSheetsTest, TheParentIsTheSheetsElseTheSelectedGroupElseTheTopLevel) {
    struct Case {
        const char* name;
        std::optional<Uuid> sheetParent;
        std::function<void()> select;
        Uuid expected;
    };
    // Each select runs inside the loop, after both selections were cleared. In the last row the
    // sheet's own parent, 1, must win over the selected group, 2.
    const Case cases[] = {
        {"selected group", std::nullopt, [&] { session->setSelectedGroupID(sessionUuid(2)); }, sessionUuid(2)},
        {"tag selected", std::nullopt, [&] { session->setSelectedTag("work"); }, sessionUuid(1)},
        {"subgroup of another row", sessionUuid(1), [&] { session->setSelectedGroupID(sessionUuid(2)); },
         sessionUuid(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->setSelectedGroupID(std::nullopt);
        session->setSelectedTag(std::nullopt);
        c.select();
        NewGroupSheetModel sheet(session, c.sheetParent);
        EXPECT_EQ(sheet.parentGroupID(), c.expected);
        // The name "  In tag selected" must end up as "In tag selected".
        sheet.setName(std::string("  In ") + c.name);
        EXPECT_TRUE(sheet.create());
        EXPECT_TRUE(groupNamed(c.expected, std::string("In ") + c.name)) << "created trimmed under the parent";
        EXPECT_EQ(sheet.name(), "");
    }
    harness.runAll();
    // Three groups are created before the queues run once, so the number of writes is left open;
    // what counts is that nothing stays unsaved.
    EXPECT_GE(writes, 1);
    EXPECT_FALSE(session->draft() && session->draft()->hasUnsavedChanges());
}

TEST_F(WorkspaceSheetsTest, ARefusedNameStaysInTheSheetAndNothingIsSaved) {
    NewGroupSheetModel sheet(session, sessionUuid(1));
    sheet.setName("mail");  // Mail exists under the root
    EXPECT_FALSE(sheet.create());
    ASSERT_TRUE(sheet.errorMessage());
    EXPECT_EQ(sheet.errorAlertMessage(), *sheet.errorMessage());
    // The search is case-sensitive, so the message must quote "mail" as typed; "Mail" alone would
    // not match.
    EXPECT_NE(sheet.errorMessage()->find("mail"), std::string::npos) << *sheet.errorMessage();
    EXPECT_EQ(sheet.name(), "mail") << "the typed name stays for correcting";
    harness.runAll();
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(session->saveError()) << "the sheet reports it, not the window";

    sheet.dismissError();
    EXPECT_FALSE(sheet.errorMessage());
    // Without an error the alert text falls back to a general sentence instead of being empty.
    EXPECT_EQ(sheet.errorAlertMessage(), "Please try again.");
}

TEST_F(WorkspaceSheetsTest, ASaveThatFailsAfterCreatingReachesTheSession) {
    saveFails = true;
    NewGroupSheetModel sheet(session, sessionUuid(2));
    sheet.setName("Lists");
    // The result only says that the group was created. The write fails later, in runAll(), when
    // the sheet can no longer report it.
    EXPECT_TRUE(sheet.create());
    harness.runAll();
    EXPECT_EQ(writes, 1);
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::databaseLocationUnavailable);
    EXPECT_FALSE(sheet.errorMessage());
}

TEST_F(WorkspaceSheetsTest, NoGroupToCreateInKeepsTheSheetOpen) {
    // No tree is installed in this session, so there is neither a selected group nor a top level
    // to fall back on.
    auto locked = harness.make();
    NewGroupSheetModel sheet(locked, std::nullopt);
    sheet.setName("Anything");
    EXPECT_FALSE(sheet.parentGroupID());
    EXPECT_FALSE(sheet.create());
    EXPECT_FALSE(sheet.errorMessage());
}

TEST_F(WorkspaceSheetsTest, PickerRowsAreIndentedAndTheCurrentParentCannotBeChosen) {
    std::vector<Uuid> chosen;
    MovePickerModel picker({{sessionUuid(1), "Root", 0, false},
                            {sessionUuid(2), "Mail", 1, true},
                            {sessionUuid(4), "Deep", 3, false}},
                           [&](const Uuid& id) { chosen.push_back(id); });
    ASSERT_EQ(picker.rows().size(), 3u);
    // The indent is 20 for each level: depth 3 gives 60 and depth 0 gives 0.
    EXPECT_EQ(picker.rows()[2].indent, 60);
    EXPECT_EQ(picker.rows()[0].indent, 0);
    EXPECT_EQ(picker.rows()[1].identifier, "move-picker.group." + sessionUuid(2).string());
    EXPECT_FALSE(picker.rows()[1].isEnabled);
    EXPECT_TRUE(picker.rows()[1].isCurrentParent);

    // Refusing the current parent or an unknown id does not use up the single choice, since
    // choosing 4 still works afterwards.
    EXPECT_FALSE(picker.choose(sessionUuid(2)));
    EXPECT_FALSE(picker.choose(sessionUuid(77)));
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(picker.choose(sessionUuid(4)));
    EXPECT_FALSE(picker.choose(sessionUuid(1))) << "one choice per picker";
    EXPECT_EQ(chosen, std::vector<Uuid>{sessionUuid(4)});

    MovePickerModel empty({}, [&](const Uuid& id) { chosen.push_back(id); });
    EXPECT_TRUE(empty.rows().empty());
}

TEST_F(WorkspaceSheetsTest, APickerForAMoveOffersTheDestinationsAndPerformsIt) {
    auto picker = MovePickerModel::forMove(PendingMove::entry(sessionUuid(20)), session);
    std::vector<std::string> names;
    for (const auto& row : picker.rows()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Root", "Mail"}));
    EXPECT_TRUE(picker.rows()[1].isCurrentParent);
    EXPECT_TRUE(picker.choose(sessionUuid(1)));
    // The entry has already moved in the session here, before the save has run.
    EXPECT_EQ(session->parentGroupID(sessionUuid(20)), sessionUuid(1));
    harness.runAll();
    EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tessaly
