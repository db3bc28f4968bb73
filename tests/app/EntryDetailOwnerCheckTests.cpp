/*
 * Follows a password copy and a reveal from SecretAccess through OwnerCheck to the master password
 * prompt, with the test playing the user. The environment's callbacks record each purpose and keep
 * the latest prompt, the answer lambda confirms or cancels it, and runAll carries the queued work
 * on after each step. SecretAccess has one environment for the whole process, which is filled here
 * and emptied at the end.
 */
#include <gtest/gtest.h>

#include "Tessaly/app/shell/EntryDetailWiring.hpp"
#include "Tessaly/app/shell/MasterPasswordPromptModel.hpp"
#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using testing::sessionUuid;

// The detail's copy and reveal where polkit has no agent: the master password stands in,
// checked by the session against its key, and a lock during the prompt ends it.
TEST(EntryDetailOwnerCheckTest, TheMasterPasswordStandsInForPolkitAndALockEndsTheCopy) {
    ShellHarness h;
    auto& opened = h.openUnlocked();
    auto session = h.root->session();
    {
        // The entry is changed in a deep copy that then replaces the root group, and the indexes
        // are rebuilt so that lookups find the new entry. The password is sealed with the
        // session's own key, as the session must open it again.
        auto tree = opened.currentRootGroup()->deepCopy();
        tree->entries[0].password = EncryptedValue::seal(std::string_view("s3cret"), *opened.sessionKey());
        opened.setRootGroup(tree);
        opened.rebuildIndexes();
    }
    std::shared_ptr<MasterPasswordPromptModel> prompt;
    // OK with a typed password, or Cancel for none.
    auto answer = [&](std::optional<SecureString> typed) {
        typed ? prompt->confirm(std::move(*typed)) : prompt->cancel();
    };
    std::vector<OwnerCheck::Purpose> asked;
    OwnerCheck::Environment environment;
    // Answering false here is what sends the check to the master password.
    environment.canAuthenticateDeviceOwner = [] { return false; };
    environment.promptForMasterPassword = [&](OwnerCheck::Purpose purpose, MasterPasswordRequest request) {
        asked.push_back(purpose);
        prompt = MasterPasswordPromptModel::make(purpose, std::move(request));
    };
    environment.currentSession = [&] { return h.root->session(); };
    // The harness owns the queue and the workers, so these pointers carry deleters that do
    // nothing.
    environment.mainQueue = std::shared_ptr<MainQueue>(&h.mainQueue, [](MainQueue*) {});
    environment.workers = std::shared_ptr<WorkerPool>(&h.workers, [](WorkerPool*) {});
    auto check = std::make_shared<const OwnerCheck>(std::move(environment));

    std::vector<std::string> copied;
    auto& access = SecretAccess::environment();
    access.confirmOwner = entryDetailOwnerConfirmation(check);
    access.copyToClipboard = [&](std::string_view text) { copied.emplace_back(text); };
    access.requireAuthenticationToCopy = [] { return true; };
    const Uuid id = sessionUuid(10);
    // The entry is looked up by its id when the copy runs, so no password is captured beforehand.
    auto password = [id](const SessionBrowsing& open) { return open.resolvedPassword(*open.entry(id)); };

    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> typed;  // none: Cancel
        bool copies;
    };
    const Case cases[] = {{"right", {"correct horse"}, true},
                          {"wrong, then right", {"wrong", "correct horse"}, true},
                          {"wrong, then cancelled", {"wrong", std::nullopt}, false},
                          {"cancelled", {std::nullopt}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copied.clear();
        prompt = nullptr;
        SecretAccess::copy(session, true, password, [] {});
        h.runAll();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(asked.back(), OwnerCheck::Purpose::copyPassword);
        for (const auto& typed : c.typed) {
            // Nothing may be copied before the last answer: with "wrong" and then "correct horse"
            // this holds twice, and only afterwards is "s3cret" there once.
            EXPECT_TRUE(copied.empty());
            answer(typed ? std::optional<SecureString>(SecureString(*typed)) : std::nullopt);
            h.runAll();
        }
        EXPECT_TRUE(prompt->isClosed());
        EXPECT_EQ(copied, c.copies ? std::vector<std::string>{"s3cret"} : std::vector<std::string>{});
        // The later cases need an unlocked session.
        if (!h.root->session() || h.root->session()->state().kind != DatabaseViewModel::State::Kind::unlocked) break;
    }

    std::optional<bool> revealed;
    if (auto open = h.root->session(); open && open->state().kind == DatabaseViewModel::State::Kind::unlocked) {
        prompt = nullptr;
        SecretAccess::confirmReveal(open, [&](bool passed) { revealed = passed; });
        h.runAll();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(asked.back(), OwnerCheck::Purpose::revealPassword);
        open->lock(true);  // the prompt is answered after a lock
        answer(SecureString("correct horse"));
        h.runAll();
        // The callback has to be called with false, even for the right password; had it never run,
        // revealed would still be empty.
        EXPECT_EQ(revealed, false);
    }
    // The callbacks refer to locals of this test and must not outlive it.
    SecretAccess::environment() = {};
}

}  // namespace
}  // namespace tessaly
