#pragma once

// The shell's models over a session harness: manual queues and clock, a container and
// database list of the test's own.

#include <functional>
#include <memory>
#include <optional>

#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/app/shell/ShellCommands.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {

inline const char* keepassxcFixture = "keepassxc-made/KeepassxcEdited.kdbx";  // password "fixture"

class ShellHarness : public SessionHarness {
public:
    std::optional<DatabaseReference> quickLaunch;
    // What the desktop answers about the AutoFill provider (unknown: the tip never shows).
    std::optional<bool> autoFillProviderEnabled;
    std::unique_ptr<DatabaseListViewModel> list;
    std::unique_ptr<AppRootModel> root;
    std::vector<std::string> copied;
    std::unique_ptr<ShellCommands> commands;

    ShellHarness() { rebuild(); }

    // A fresh list model and root, as a new process builds them.
    void rebuild() {
        commands.reset();
        root.reset();
        DatabaseListViewModel::Environment listEnvironment;
        listEnvironment.quickLaunchReference = [this] { return quickLaunch; };
        listEnvironment.autoFillProviderEnabled = [this] { return autoFillProviderEnabled; };
        list = std::make_unique<DatabaseListViewModel>(listEnvironment);
        root = makeRoot();
        ShellCommands::Environment environment;
        environment.copy = [this](std::string_view text) { copied.emplace_back(text); };
        commands = std::make_unique<ShellCommands>(*root, environment);
    }

    // Another window's root over the same list.
    std::unique_ptr<AppRootModel> makeRoot(const std::function<void(AppRootModel::Environment&)>& adjust = {}) {
        AppRootModel::Environment environment;
        environment.makeSession = [this](const DatabaseReference& reference) { return make(reference); };
        environment.scheduler = &scheduler;
        environment.clock = &clock;
        if (adjust) adjust(environment);
        return std::make_unique<AppRootModel>(*list, environment);
    }

    DatabaseViewModel& session() { return *root->session(); }
    // The test's own folder (the harness's root member is the window's model here).
    const std::filesystem::path& root_folder() const { return SessionHarness::root; }

    // An unlocked session over the small hand-made tree.
    DatabaseViewModel& openUnlocked(DatabaseReference reference = localReference()) {
        root->selectDatabase(reference);
        installByHand(session());
        return session();
    }
};

}  // namespace tessaly::testing
