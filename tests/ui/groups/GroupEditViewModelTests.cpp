/*
 * Checks the group form both built directly and made from a session. One table builds a form per
 * row, applies an edit and compares the tags, the modified and save states, the suggestions and
 * the payload the form would hand over. The other tests follow the change notices, including those
 * caused by the Auto-Type form held inside, and the values make() takes from a session's tree: the
 * hidden state, whether it is inherited, and the known tags.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/groups/GroupEditViewModel.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Strings = std::vector<std::string>;
using Flag = std::optional<InheritableBoolPayload>;

// The stored tags hold a duplicate and one string with a comma in it. The form reads them as
// existing, a, b, which is the starting point of the table's rows.
KPGroup docsGroup(std::optional<KPInheritableBool> searching = std::nullopt) {
    KPGroup group(sessionUuid(2), "Docs");
    group.tags = {"existing", "a, b", "existing"};
    group.notes = "n";
    group.iconID = 48;
    group.searchingEnabled = searching;
    return group;
}

// One table over the form's edge cases: each row builds a form, edits it, and states what the
// sheet then reads.
TEST(GroupEditViewModel, EdgeCases) {
    struct Case {
        const char* name;
        std::optional<KPInheritableBool> searching;
        // Whether the group is hidden in effect, given apart from its own flag in searching: a
        // group with no flag can still be hidden by its parent.
        bool hidden;
        Strings known;
        std::function<void(GroupEditViewModel&)> edit;
        // The committed tags followed by those in the uncommitted field text, without duplicates:
        // " Work ; home,Work" after existing, a, b adds Work and home once each.
        Strings effectiveTags;
        bool modified;
        // False for an unmodified form, and also for a modified one whose name is blank or whose
        // default sequence is broken.
        bool canSave;
        // Known tags that are neither committed nor typed, in the order given: from z, home, a, c,
        // with a stored and home in the field, z and c remain.
        Strings suggestions;
        std::string savedName;
        // The group's own flag is kept when the hidden switch ends where it began, be it absent or
        // inherit. Otherwise shown gives enabled and hidden gives disabled; inherit would leave a
        // group hidden by its parent still hidden.
        Flag savedSearching;
        Strings committedTags;
        std::string pendingAfter;
    };
    const auto none = [](GroupEditViewModel&) {};
    const std::vector<Case> cases = {
        {"stored tags are split and de-duplicated, not modified", std::nullopt, false, {}, none,
         {"existing", "a", "b"}, false, false, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
        {"uncommitted tag text is saved after the tags", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.setPendingTagText(" Work ; home,Work"); },
         {"existing", "a", "b", "Work", "home"}, true, true, {}, "Docs", std::nullopt, {"existing", "a", "b"},
         " Work ; home,Work"},
        {"letter case makes two tags", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.addTags({"work", "Work", "work"}); },
         {"existing", "a", "b", "work", "Work"}, true, true, {}, "Docs", std::nullopt,
         {"existing", "a", "b", "work", "Work"}, ""},
        {"committing only separators adds nothing and empties the field", std::nullopt, false, {},
         [](GroupEditViewModel& f) {
             f.setPendingTagText(" ;, \n ");
             f.commitPendingTag();
         },
         {"existing", "a", "b"}, false, false, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
        {"a known tag typed but not committed is not suggested", std::nullopt, false, {"z", "home", "a", "c"},
         [](GroupEditViewModel& f) { f.setPendingTagText("home"); },
         {"existing", "a", "b", "home"}, true, true, {"z", "c"}, "Docs", std::nullopt, {"existing", "a", "b"},
         "home"},
        {"a suggestion commits the field first", std::nullopt, false, {"s"},
         [](GroupEditViewModel& f) {
             // The field text goes in before the suggestion, so the order is x, y, s.
             f.setPendingTagText("x;y");
             f.addSuggestedTag("s");
         },
         {"existing", "a", "b", "x", "y", "s"}, true, true, {}, "Docs", std::nullopt,
         {"existing", "a", "b", "x", "y", "s"}, ""},
        {"removing a tag", std::nullopt, false, {"a"}, [](GroupEditViewModel& f) { f.removeTag("a"); },
         {"existing", "b"}, true, true, {"a"}, "Docs", std::nullopt, {"existing", "b"}, ""},
        {"a name of spaces blocks Save", std::nullopt, false, {},
         [](GroupEditViewModel& f) {
             // Trimmed to an empty name, so Save is blocked although the notes changed as well.
             f.setName("   ");
             f.setNotes("changed");
         },
         {"existing", "a", "b"}, true, false, {}, "", std::nullopt, {"existing", "a", "b"}, ""},
        {"a trailing space is a change; the saved name is trimmed", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.setName("Docs "); }, {"existing", "a", "b"}, true, true, {}, "Docs",
         std::nullopt, {"existing", "a", "b"}, ""},
        {"hidden switched on and off again keeps no flag", std::nullopt, false, {},
         [](GroupEditViewModel& f) {
             f.setIsHiddenFromAutoFill(true);
             f.setIsHiddenFromAutoFill(false);
         },
         {"existing", "a", "b"}, false, false, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
        {"hidden switched on and off again keeps inherit", KPInheritableBool::inherit, false, {},
         [](GroupEditViewModel& f) {
             f.setIsHiddenFromAutoFill(true);
             // An unrelated change makes the form modified, so the row covers a form that can be
             // saved and still keeps inherit instead of turning it into enabled.
             f.setNotes("x");
             f.setIsHiddenFromAutoFill(false);
         },
         {"existing", "a", "b"}, true, true, {}, "Docs", InheritableBoolPayload::inherit, {"existing", "a", "b"}, ""},
        {"hidden by a parent, shown: explicit enabled", std::nullopt, true, {},
         [](GroupEditViewModel& f) { f.setIsHiddenFromAutoFill(false); }, {"existing", "a", "b"}, true, true, {},
         "Docs", InheritableBoolPayload::enabled, {"existing", "a", "b"}, ""},
        {"own disabled flag, shown: enabled, not inherit", KPInheritableBool::disabled, true, {},
         [](GroupEditViewModel& f) { f.setIsHiddenFromAutoFill(false); }, {"existing", "a", "b"}, true, true, {},
         "Docs", InheritableBoolPayload::enabled, {"existing", "a", "b"}, ""},
        {"hiding a shown group: disabled", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.setIsHiddenFromAutoFill(true); }, {"existing", "a", "b"}, true, true, {},
         "Docs", InheritableBoolPayload::disabled, {"existing", "a", "b"}, ""},
        {"icon change", std::nullopt, false, {}, [](GroupEditViewModel& f) { f.setIconID(3); },
         {"existing", "a", "b"}, true, true, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
        {"only Auto-Type changed", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.autoType()->setMode(GroupAutoTypeForm::Mode::off); },
         {"existing", "a", "b"}, true, true, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
        {"a broken default sequence blocks Save", std::nullopt, false, {},
         [](GroupEditViewModel& f) { f.autoType()->setDefaultSequence("{USERNAME"); }, {"existing", "a", "b"},
         true, false, {}, "Docs", std::nullopt, {"existing", "a", "b"}, ""},
    };
    for (const auto& c : cases) {
        GroupEditViewModel form(docsGroup(c.searching), c.hidden, false, c.known);
        c.edit(form);
        EXPECT_EQ(form.effectiveTags(), c.effectiveTags) << c.name;
        EXPECT_EQ(form.isModified(), c.modified) << c.name;
        EXPECT_EQ(form.canSave(), c.canSave) << c.name;
        EXPECT_EQ(form.tagSuggestions(), c.suggestions) << c.name;
        // Read before the committed tags and the field are checked, so the last two expectations
        // also show that building the payload commits nothing: with home typed, the payload has it
        // while tags() does not.
        auto payload = form.payload();
        EXPECT_EQ(payload.name, c.savedName) << c.name;
        EXPECT_EQ(payload.tags, c.effectiveTags) << c.name;
        EXPECT_EQ(payload.searchingEnabled, c.savedSearching) << c.name;
        EXPECT_EQ(payload.iconID, form.iconID()) << c.name;
        EXPECT_EQ(form.tags(), c.committedTags) << c.name;
        EXPECT_EQ(form.pendingTagText(), c.pendingAfter) << c.name;
    }
}

TEST(GroupEditViewModel, AutoTypeOnlyChangeCarriesTheUnchangedGroup) {
    GroupEditViewModel form(docsGroup(KPInheritableBool::disabled), true, false, {});
    int notices = 0;
    auto subscription = form.registrar().observe([&](std::string_view property) {
        // Counts only the notices under this name: an edit inside the nested form is announced
        // once by the outer form.
        if (property == "autoType") ++notices;
    });
    form.autoType()->setDefaultSequence("{PASSWORD}{ENTER}");
    EXPECT_EQ(notices, 1);
    auto payload = form.payload();
    EXPECT_EQ(payload.name, "Docs");
    EXPECT_EQ(payload.notes, "n");
    EXPECT_EQ(payload.iconID, 48);
    EXPECT_EQ(payload.searchingEnabled, InheritableBoolPayload::disabled);
    // Auto-Type settings travel in a payload of their own, next to the group's plain fields.
    ASSERT_TRUE(form.autoTypePayload());
    EXPECT_EQ(form.autoTypePayload()->defaultSequence, "{PASSWORD}{ENTER}");
    // Setting a value equal to the current one announces nothing.
    int changes = 0;
    auto all = form.registrar().observe([&](std::string_view) { ++changes; });
    form.setName("Docs");
    form.setTags(form.tags());
    EXPECT_EQ(changes, 0);
}

TEST(GroupEditViewModel, MadeFromTheSession) {
    SessionHarness harness;
    auto session = harness.make();
    auto tree = sessionTree();
    tree->groups[0]->searchingEnabled = KPInheritableBool::disabled;  // Mail
    auto inbox = KPGroup::make(sessionUuid(5), "Inbox");
    // Inbox has no flag of its own and sits inside Mail, whose disabled flag hides it.
    tree->groups[0]->groups.push_back(inbox);
    // Stored as b, a; knownTags() is expected to give a, b.
    tree->entries[0].tags = {"b", "a"};
    SessionHarness::installByHand(*session, tree);

    auto parentHidden = GroupEditViewModel::make(*session, sessionUuid(5));
    ASSERT_TRUE(parentHidden);
    EXPECT_TRUE(parentHidden->isHiddenFromAutoFill());
    EXPECT_TRUE(parentHidden->isExclusionInherited());
    EXPECT_EQ(parentHidden->knownTags(), (Strings{"a", "b"}));
    auto ownFlag = GroupEditViewModel::make(*session, sessionUuid(2));
    EXPECT_TRUE(ownFlag->isHiddenFromAutoFill());
    EXPECT_FALSE(ownFlag->isExclusionInherited());
    // Each call makes a form with an identifier of its own, even for the same group.
    EXPECT_NE(ownFlag->id(), GroupEditViewModel::make(*session, sessionUuid(2))->id());
    // An unknown group gives no form, so callers must check for null.
    EXPECT_EQ(GroupEditViewModel::make(*session, sessionUuid(77)), nullptr);
}

}  // namespace
}  // namespace tessaly::testing
