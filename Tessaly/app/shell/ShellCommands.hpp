#pragma once

// The menu commands: which are enabled for the command target (the window's session),
// what the Delete item is called, and what each does. Qt-free; the menu bar follows it.

#include <filesystem>
#include <functional>
#include <string>

#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

class ShellCommands {
public:
    // Roads that other parts of the program provide; a missing one disables its item.
    struct Environment {
        // The session's save road; a failure lands in the session's saveError, where the
        // workspace shows it.
        std::function<void(DatabaseViewModel&)> save = [](DatabaseViewModel& session) { session.requestSave(); };
        std::function<void(DatabaseViewModel&, const KPEntry&)> performAutoType;
        std::function<bool()> isAutoTypeRunning = [] { return false; };
        std::function<void(std::string_view)> copy;  // the timed, concealed clipboard copy
        // Whether a password is copied only after the owner check ("require authentication to
        // copy passwords"), read at each copy.
        std::function<bool()> requiresOwnerCheckToCopy = [] {
            return SettingsService::requireAuthenticationToCopyPasswords();
        };
        // The owner check before a password is copied; `done` on the main queue. None: a copy
        // that needs it never happens.
        std::function<void(std::function<void(bool passed)> done)> confirmOwnerToCopy;
        std::function<Date()> now = [] { return Date::now(); };  // for the one-time code
    };

    struct MenuState {
        bool newDatabase = false;
        bool newEntry = false;
        bool newGroup = false;
        bool openDatabase = false;
        bool save = false;
        bool closeDatabase = false;
        bool copyUsername = false;
        bool copyPassword = false;
        bool copyURL = false;
        bool copyVerificationCode = false;
        bool performAutoType = false;
        bool editEntry = false;
        bool deleteSelection = false;
        bool find = false;
        bool lock = false;
        std::string deleteTitle = "Delete";
        bool operator==(const MenuState&) const = default;
    };

    ShellCommands(AppRootModel& root, Environment environment);

    MenuState state() const;

    // "Open Database…": false when the session's unsaved edits stop it (the session then
    // asks the user); true when the file chooser should open.
    bool beginOpenDatabase();
    void openPickedFile(const std::filesystem::path& path);
    void closeDatabase();
    void lockDatabase();
    void newDatabase();
    void newEntry();
    void newGroup();
    void save();
    void copyUsername();
    void copyPassword();
    void copyURL();
    void copyVerificationCode();
    void performAutoType();
    void editEntry();
    void deleteSelection();
    void find();

private:
    DatabaseViewModel* target() const;
    bool isUnlocked(const DatabaseViewModel* target) const;
    bool canEdit(const DatabaseViewModel* target) const;
    const KPEntry* selectedEntry() const;
    void copyResolved(std::string KPEntry::*field, CopiedEntryField copied);
    bool isInRecycleBin(const DatabaseViewModel& target, const DatabaseViewModel::SelectionDeletionTarget& item) const;

    AppRootModel& root_;
    Environment environment_;
};

}  // namespace tessaly
