#pragma once

// The routes of the one-time-code destination: the entry list, the group picker pushed on
// it, the replace confirmation for an entry that has a code, and the entry editor opened
// for an existing entry or a new one, prefilled from the link. The editor applies and
// saves; this only opens it and ends the enrollment unless the editor was cancelled.
// Main thread only.

#include <functional>
#include <optional>
#include <string>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

namespace tessaly::ui {

// What the editor is opened for: an existing entry, or a new one in a group with its title
// and user name taken from the link; the link's code is applied either way.
struct EnrollmentEditorRequest {
    std::optional<Uuid> entryID;
    std::optional<Uuid> groupID;
    std::string title;
    std::string username;

    bool operator==(const EnrollmentEditorRequest&) const = default;
};

class TOTPEnrollmentDestination {
public:
    enum class Screen { entries, groupPicker };

    struct Environment {
        // Whether the session still has the entry, and a key to open it with.
        std::function<bool(const Uuid&)> entryExists;
        std::function<bool()> hasSessionKey;
        // A database marked read-only or opened from a KDBX 3.1 file.
        bool isReadOnly = false;
        std::function<void()> onFinished;
    };

    TOTPEnrollmentDestination(TOTPEnrollmentViewModel& model, Environment environment);

    // Properties: "screen", "editor", "replaceCandidate".
    ObservationRegistrar registrar;

    bool isReadOnly() const { return environment_.isReadOnly; }
    Screen screen() const { return screen_; }
    const std::optional<EnrollmentEditorRequest>& editor() const { return editor_; }
    const std::optional<TOTPEnrollmentViewModel::EntryCandidate>& replaceCandidate() const { return replaceCandidate_; }

    void showGroupPicker();
    void back();
    // An entry with a code asks first; one without opens the editor at once.
    void chooseEntry(const TOTPEnrollmentViewModel::EntryCandidate& candidate);
    void confirmReplace();
    // The confirmation for the replace candidate; closed in any way, the candidate goes.
    Alert replaceAlert();
    void cancelReplace();
    void startEditingEntry(const Uuid& entryID);
    void startNewEntry(const Uuid& groupID);
    void handleEditorCompletion(EntryEditCompletion completion);
    void cancel();

private:
    TOTPEnrollmentViewModel& model_;
    Environment environment_;
    Screen screen_ = Screen::entries;
    std::optional<EnrollmentEditorRequest> editor_;
    std::optional<TOTPEnrollmentViewModel::EntryCandidate> replaceCandidate_;
};

}  // namespace tessaly::ui
