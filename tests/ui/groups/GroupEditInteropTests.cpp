// The group editor over a real file: the form saved through the session, then read back by
// keepassxc-cli, the peer.

#include <gtest/gtest.h>

#include "Tessaly/ui/groups/GroupEditController.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::testing {
namespace {

TEST(GroupEditInterop, ARenamedGroupWithTagsIsWhatThePeerReads) {
    if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    SessionHarness harness;
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    const auto file = harness.root / "user" / "KeepassxcImported.kdbx";
    auto session = harness.unlocked(reference, "fixture");
    ASSERT_EQ(session->state().kind, DatabaseViewModel::State::Kind::unlocked);

    // The identifier comes from the file, so the group is looked up by its name.
    std::optional<Uuid> codes;
    for (const auto& [id, group] : session->groupIndex())
        if (group->name == "Codes") codes = id;
    ASSERT_TRUE(codes);

    int completions = 0;
    GroupEditController editor(*session, GroupEditViewModel::make(*session, *codes), [&] { ++completions; });
    editor.start();
    editor.form().setName("  Recovery Codes ");
    editor.form().setPendingTagText("backup; 2fa");
    editor.form().setIsHiddenFromAutoFill(true);
    editor.save();
    // The peer reads the file from disk, so the write must be finished first.
    harness.runAll();
    ASSERT_EQ(completions, 1) << editor.editingErrorMessage().value_or("");

    auto listing = keepassxcCli("fixture\n", "ls " + shellQuoted(file.string()));
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find("Recovery Codes/"), std::string::npos) << *listing;
    // "Recovery " is 9 characters long, so the first Codes/ at a line end must be the tail of the
    // new name; a leftover Codes/ line listed earlier would give a smaller position. If neither
    // text is found, npos + 9 wraps to 8 and the check fails too.
    EXPECT_EQ(listing->find("Codes/\n"), listing->find("Recovery Codes/\n") + 9) << *listing;
    auto xml = keepassxcCli("fixture\n", "export -f xml " + shellQuoted(file.string()));
    ASSERT_TRUE(xml);
    const auto group = xml->find("<Name>Recovery Codes</Name>");
    ASSERT_NE(group, std::string::npos);
    // The text runs from the name to the first closing Group tag after it, so elements written
    // before Name are not in it.
    const auto end = xml->find("</Group>", group);
    const std::string element = xml->substr(group, end - group);
    // The tags it had, then the two typed ones, as the peer writes them back.
    EXPECT_NE(element.find("<Tags>one,two,backup,2fa</Tags>"), std::string::npos) << element.substr(0, 400);
    // Hidden from AutoFill is stored as the group's searching flag set to false.
    EXPECT_NE(element.find("<EnableSearching>false</EnableSearching>"), std::string::npos) << element.substr(0, 800);
}

}  // namespace
}  // namespace tessaly::testing
