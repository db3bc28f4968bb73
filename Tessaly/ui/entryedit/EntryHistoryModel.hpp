#pragma once

// The history browser of one entry: the versions newest first, the one shown, whether it
// may be restored and the restore itself. It keeps no copy of the history: every read asks
// the session, so pending edits show. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionEditing.hpp"

namespace tessaly::ui {

class EntryHistoryModel {
public:
    struct Row {
        int index = 0;               // the version's place in the entry's history
        std::string identifier;      // "entry-history.version." and the row's position
        std::optional<Date> modified;
        std::string title;           // "(untitled)" for an empty one
        bool operator==(const Row&) const = default;
    };

    struct Field {
        // concealed: a protected field, shown after the owner's check. password and
        // oneTimeCode: the entry detail's rows over `version`. notes: selectable text whose
        // links open. tag: one capsule.
        enum class Kind { plain, concealed, password, oneTimeCode, notes, tag };
        std::string label;
        SecureString value;  // plain and concealed fields, references resolved
        Kind kind = Kind::plain;
        std::string symbol = {};
        bool labelAsHeader = false;
        // The version whose sealed password or one-time-code settings the row opens.
        std::shared_ptr<const KPEntry> version = {};
    };
    struct Section {
        std::string header;  // empty for the standard fields
        std::vector<Field> fields;
    };

    static constexpr std::string_view footnote =
        "KeePass keeps a copy of this entry each time it changes. How many are kept is a database setting.";
    static constexpr std::string_view confirmationTitle = "Restore this version?";

    EntryHistoryModel(std::shared_ptr<SessionEditing> session, const Uuid& entryID, std::function<void()> onDone);

    ObservationRegistrar& registrar() { return registrar_; }
    SessionEditing& session() { return *session_; }

    std::vector<Row> rows() const;
    bool isEmpty() const;
    const std::optional<int>& selection() const { return selection_; }
    void setSelection(std::optional<int> index) { setIfChanged(selection_, index, registrar_, "selection"); }
    std::optional<KPEntry> selectedVersion() const;
    // The fields of the shown version, references resolved; none while it cannot be shown.
    std::optional<std::vector<Section>> selectedFields() const;
    bool showsRestore() const;
    std::string confirmationMessage() const;
    bool isConfirming() const { return isConfirming_; }
    void setConfirming(bool value) { setIfChanged(isConfirming_, value, registrar_, "isConfirming"); }
    // Applies the version, closes the browser and saves; a failure is the session's save
    // error and the browser stays.
    void restore();
    void done();

private:
    std::shared_ptr<SessionEditing> session_;
    Uuid entryID_;
    std::function<void()> onDone_;
    std::optional<int> selection_;
    bool isConfirming_ = false;
    ObservationRegistrar registrar_;
};

}  // namespace tessaly::ui
