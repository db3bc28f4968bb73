#pragma once

// One attachment row of the entry detail: idle, reading its bytes, previewing a private
// file, or dangling (its content is missing). Nothing is read before the click. Main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"

namespace tessaly {

class AttachmentRowModel : public std::enable_shared_from_this<AttachmentRowModel> {
public:
    enum class State { idle, resolving, previewing, dangling };

    static std::shared_ptr<AttachmentRowModel> make(std::weak_ptr<SessionBrowsing> session, KPAttachment attachment,
                                                    int index);
    ~AttachmentRowModel();

    State state() const { return state_; }
    // The name shown: as stored, "?" when empty.
    std::string displayName() const;
    std::string identifier() const { return "entry.attachment." + std::to_string(index_); }
    std::optional<std::uint64_t> byteCount() const { return byteCount_; }
    const std::optional<std::filesystem::path>& previewPath() const { return previewPath_; }
    bool isEnabled() const { return state_ != State::dangling; }

    // The click: reads the bytes from the session and writes the preview file. Ignored while
    // reading, previewing or dangling.
    void open();
    // The preview closed, the row went away or another entry is shown: the file goes.
    void removePreview();

    ObservationRegistrar& registrar() { return registrar_; }

private:
    AttachmentRowModel(std::weak_ptr<SessionBrowsing> session, KPAttachment attachment, int index);
    void setState(State state);
    std::weak_ptr<SessionBrowsing> session_;
    KPAttachment attachment_;
    int index_;
    State state_ = State::idle;
    std::optional<std::uint64_t> byteCount_;
    std::optional<std::filesystem::path> previewPath_;
    ObservationRegistrar registrar_;
};

}  // namespace tessaly
