#pragma once

// The form behind the group editor: an editable copy of one group's name, tags, notes, icon,
// search-and-AutoFill choice and Auto-Type settings; whether it differs from the group and may
// be saved; and the edit it hands to the session. Text typed in the tag field but not yet
// committed counts everywhere (change test, suggestions, what is saved). Main queue only; it
// never talks to the session itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeEditForms.hpp"
#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

class SessionBrowsing;

class GroupEditViewModel {
public:
    struct Snapshot {
        std::string name;
        std::vector<std::string> tags;
        std::string notes;
        std::int64_t iconID = 0;
        bool isHiddenFromAutoFill = false;
        bool operator==(const Snapshot&) const = default;
    };

    GroupEditViewModel(const KPGroup& group, bool isHiddenFromAutoFill, bool isExclusionInherited,
                       std::vector<std::string> knownTags);
    // What the group list and the workspace pass: none when the session has no such group.
    static std::unique_ptr<GroupEditViewModel> make(const SessionBrowsing& session, const Uuid& groupID);
    GroupEditViewModel(const GroupEditViewModel&) = delete;
    GroupEditViewModel& operator=(const GroupEditViewModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }

    const Uuid& id() const { return id_; }
    const Uuid& groupID() const { return groupID_; }
    const std::string& name() const { return name_; }
    void setName(std::string value) { setIfChanged(name_, std::move(value), registrar_, "name"); }
    const std::vector<std::string>& tags() const { return tags_; }
    void setTags(std::vector<std::string> value) { setIfChanged(tags_, std::move(value), registrar_, "tags"); }
    const std::string& pendingTagText() const { return pendingTagText_; }
    void setPendingTagText(std::string value) {
        setIfChanged(pendingTagText_, std::move(value), registrar_, "pendingTagText");
    }
    const std::string& notes() const { return notes_; }
    void setNotes(std::string value) { setIfChanged(notes_, std::move(value), registrar_, "notes"); }
    std::int64_t iconID() const { return iconID_; }
    void setIconID(std::int64_t value) { setIfChanged(iconID_, value, registrar_, "iconID"); }
    bool isHiddenFromAutoFill() const { return isHiddenFromAutoFill_; }
    void setIsHiddenFromAutoFill(bool value) {
        setIfChanged(isHiddenFromAutoFill_, value, registrar_, "isHiddenFromAutoFill");
    }
    bool isExclusionInherited() const { return isExclusionInherited_; }
    const std::optional<InheritableBoolPayload>& originalSearchingEnabled() const { return originalSearchingEnabled_; }
    const Snapshot& originalSnapshot() const { return originalSnapshot_; }
    const std::vector<std::string>& knownTags() const { return knownTags_; }
    // Present in every editor; its changes are announced here as "autoType".
    const std::shared_ptr<GroupAutoTypeForm>& autoType() const { return autoType_; }

    std::vector<std::string> effectiveTags() const;
    Snapshot currentSnapshot() const;
    bool isModified() const;
    bool canSave() const;
    std::vector<std::string> tagSuggestions() const;
    std::optional<InheritableBoolPayload> searchingEnabledPayload() const;
    GroupDraftPayload payload() const;
    // The Auto-Type settings to hand over: none when there is no form or nothing changed there.
    std::optional<GroupAutoTypePayload> autoTypePayload() const;

    void commitPendingTag();
    void addTags(const std::vector<std::string>& tags);
    void removeTag(const std::string& tag);
    void addSuggestedTag(const std::string& tag);

private:
    ObservationRegistrar registrar_;
    Uuid id_;
    Uuid groupID_;
    std::string name_;
    std::vector<std::string> tags_;
    std::string pendingTagText_;
    std::string notes_;
    std::int64_t iconID_ = 0;
    bool isHiddenFromAutoFill_ = false;
    bool isExclusionInherited_ = false;
    std::optional<InheritableBoolPayload> originalSearchingEnabled_;
    Snapshot originalSnapshot_;
    std::vector<std::string> knownTags_;
    std::shared_ptr<GroupAutoTypeForm> autoType_;
    ObservationRegistrar::Subscription autoTypeSubscription_;
};

}  // namespace tessaly
