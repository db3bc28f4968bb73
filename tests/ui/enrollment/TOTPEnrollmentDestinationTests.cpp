/*
 * Drives the enrollment destination with a real view model and faked surroundings, then checks
 * what it exposes: an open editor, a pending replace question, the current screen, or a finished
 * enrollment. Choosing an entry leads either straight to the editor or to the replace question,
 * and the editor's completion decides whether the enrollment ends. The fixture owns the tree and
 * the state behind the environment's callbacks, so it has to outlive both the model and the
 * destination built from it.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/enrollment/TOTPEnrollmentDestination.hpp"

namespace tessaly::ui {
namespace {

using Completion = EntryEditCompletion;

// The callbacks from environment() capture this, so a test can change hasKey after the destination
// exists and the next call sees the new value. A Fixture must therefore not be copied or moved
// once environment() has been called.
struct Fixture {
    Uuid plain = Uuid::random(), withCode = Uuid::random(), group = Uuid::random();
    KPGroupPtr root;
    int finished = 0;
    bool hasKey = true;

    Fixture() {
        root = std::make_shared<KPGroup>(group, "Root");
        KPEntry a;
        a.id = plain;
        a.title = "Mail";
        KPEntry b;
        b.id = withCode;
        b.title = "Bank";
        // A default config is enough: the entry counts as having a code as soon as the optional is
        // set.
        b.totpConfig = TOTPConfig{};
        // The order matters, because tests reach the plain entry as candidate 0 and the one with a
        // code as candidate 1.
        root->entries.push_back(std::move(a));
        root->entries.push_back(std::move(b));
    }
    TOTPEnrollmentDestination::Environment environment(bool readOnly = false) {
        TOTPEnrollmentDestination::Environment environment;
        // Existence is decided by these two ids and not by looking in the tree, so a fresh random
        // id stands for an entry that is gone.
        environment.entryExists = [this](const Uuid& id) { return id == plain || id == withCode; };
        environment.hasSessionKey = [this] { return hasKey; };
        environment.isReadOnly = readOnly;
        // A counter instead of a flag, so that finishing twice would also fail a test.
        environment.onFinished = [this] { ++finished; };
        return environment;
    }
};

OTPAuthURI destinationLink(std::optional<std::string> issuer, std::optional<std::string> account) {
    OTPAuthURI uri;
    uri.issuer = std::move(issuer);
    uri.accountName = std::move(account);
    return uri;
}

TEST(TOTPEnrollmentDestinationTest, ChoosingAnEntryAsksOnlyWhenItHasACode) {
    Fixture f;
    TOTPEnrollmentViewModel model(destinationLink("GitHub", "anna"), f.root.get(), std::nullopt);
    TOTPEnrollmentDestination destination(model, f.environment());
    // Both "Mail" and "Bank" contain an "a", and the indexes below go into the unfiltered list
    // anyway.
    model.setSearchText("a");
    destination.chooseEntry(model.entryCandidates()[0]);
    ASSERT_TRUE(destination.editor());
    EXPECT_EQ(destination.editor()->entryID, f.plain);
    destination.handleEditorCompletion(Completion::cancelled());
    EXPECT_FALSE(destination.editor());
    EXPECT_EQ(f.finished, 0) << "back on the list, the search kept";
    EXPECT_EQ(model.searchText(), "a");

    destination.chooseEntry(model.entryCandidates()[1]);
    EXPECT_FALSE(destination.editor());
    ASSERT_TRUE(destination.replaceCandidate());
    destination.cancelReplace();
    EXPECT_FALSE(destination.replaceCandidate());
    EXPECT_FALSE(destination.editor());
    // Cancelling dropped the candidate, so the entry has to be chosen again to get a new question.
    destination.chooseEntry(model.entryCandidates()[1]);
    auto alert = destination.replaceAlert();
    EXPECT_EQ(alert.title, "Replace existing verification code?");
    EXPECT_EQ(alert.buttons.at(0).role, AlertButton::Role::destructive);
    // The button's action runs before onClose, and the editor opened by the action must survive
    // the close that follows.
    alert.buttons.at(0).action();
    alert.onClose();
    EXPECT_FALSE(destination.replaceCandidate());
    EXPECT_EQ(destination.editor()->entryID, f.withCode);
}

TEST(TOTPEnrollmentDestinationTest, EditorCompletionsEndTheEnrollmentExceptCancel) {
    // The number is how often onFinished must have run after that completion.
    const std::pair<Completion, int> cases[] = {
        {Completion::cancelled(), 0},
        {Completion::saved(), 1},
        {Completion::created(Uuid::random()), 1},
        {Completion::deleted(), 1}};
    for (auto [completion, finished] : cases) {
        Fixture f;
        TOTPEnrollmentViewModel model(destinationLink("GitHub", "anna"), f.root.get(), std::nullopt);
        TOTPEnrollmentDestination destination(model, f.environment());
        // Leaves the entries screen first, so the last check can tell a kept picker from a return
        // to the start screen.
        destination.showGroupPicker();
        destination.startNewEntry(f.group);
        destination.handleEditorCompletion(completion);
        EXPECT_EQ(f.finished, finished) << int(completion.kind);
        EXPECT_EQ(destination.screen(), TOTPEnrollmentDestination::Screen::groupPicker) << "the picker stays beneath";
    }
}

TEST(TOTPEnrollmentDestinationTest, NewEntryTakesTitleAndUserNameFromTheLink) {
    struct Case {
        std::optional<std::string> issuer, account;
        std::string title, username;
    };
    // The title prefers the issuer and falls back to the account, while the user name comes from
    // the account alone: with only "anna" given, both become "anna".
    const Case cases[] = {{"GitHub", "anna", "GitHub", "anna"},
                          {std::nullopt, "anna", "anna", "anna"},
                          {"GitHub", std::nullopt, "GitHub", ""},
                          {std::nullopt, std::nullopt, "", ""}};
    for (const auto& c : cases) {
        Fixture f;
        TOTPEnrollmentViewModel model(destinationLink(c.issuer, c.account), f.root.get(), std::nullopt);
        TOTPEnrollmentDestination destination(model, f.environment());
        destination.startNewEntry(f.group);
        ASSERT_TRUE(destination.editor());
        EXPECT_EQ(destination.editor()->groupID, f.group);
        EXPECT_FALSE(destination.editor()->entryID);
        EXPECT_EQ(destination.editor()->title, c.title);
        EXPECT_EQ(destination.editor()->username, c.username);
    }
}

TEST(TOTPEnrollmentDestinationTest, NothingOpensForAGoneEntryALockedSessionOrAReadOnlyDatabase) {
    Fixture f;
    TOTPEnrollmentViewModel model(destinationLink("GitHub", "anna"), f.root.get(), std::nullopt);
    TOTPEnrollmentDestination destination(model, f.environment());
    destination.startEditingEntry(Uuid::random());
    EXPECT_FALSE(destination.editor());
    // The entry chosen next does exist, so only the missing key can keep the editor shut.
    f.hasKey = false;
    destination.startEditingEntry(f.plain);
    EXPECT_FALSE(destination.editor());

    // A second fixture brings its own key flag and counter, so the read-only checks do not depend
    // on the key taken from f.
    Fixture g;
    TOTPEnrollmentDestination readOnly(model, g.environment(true));
    readOnly.chooseEntry(model.entryCandidates()[0]);
    readOnly.showGroupPicker();
    readOnly.startNewEntry(g.group);
    EXPECT_FALSE(readOnly.editor());
    EXPECT_EQ(readOnly.screen(), TOTPEnrollmentDestination::Screen::entries);
    readOnly.cancel();
    EXPECT_EQ(g.finished, 1) << "Cancel still ends it";
}

}  // namespace
}  // namespace tessaly::ui
