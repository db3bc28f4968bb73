/*
 * Fetches an attachment's bytes from the session on request and keeps them as a preview file until
 * the preview is removed or the model is destroyed. The state goes from idle through resolving to
 * previewing; missing bytes end in dangling, a failed write returns to idle.
 */
#include "Tessaly/ui/entry/AttachmentRowModel.hpp"

#include "Tessaly/storage/AttachmentPreviewFiles.hpp"

namespace tessaly {

std::shared_ptr<AttachmentRowModel> AttachmentRowModel::make(std::weak_ptr<SessionBrowsing> session,
                                                             KPAttachment attachment, int index) {
    // The model must be owned by a shared_ptr: open() relies on weak_from_this(), and without an
    // owner its callback would drop the answer.
    return std::shared_ptr<AttachmentRowModel>(new AttachmentRowModel(std::move(session), std::move(attachment), index));
}

AttachmentRowModel::AttachmentRowModel(std::weak_ptr<SessionBrowsing> session, KPAttachment attachment, int index)
    : session_(std::move(session)), attachment_(std::move(attachment)), index_(index) {}

AttachmentRowModel::~AttachmentRowModel() {
    if (previewPath_) AttachmentPreviewFiles::remove(*previewPath_);
}

std::string AttachmentRowModel::displayName() const { return attachment_.name.empty() ? "?" : attachment_.name; }

void AttachmentRowModel::setState(State state) { setIfChanged(state_, state, registrar_, "state"); }

void AttachmentRowModel::open() {
    // Ignores repeated clicks while resolving or previewing; dangling is final, as nothing here
    // leaves it.
    if (state_ != State::idle) return;
    auto session = session_.lock();
    if (!session) return;
    // Set before the request, because the callback accepts an answer only in this state.
    setState(State::resolving);
    std::weak_ptr<AttachmentRowModel> weak = weak_from_this();
    session->attachmentData(attachment_, [weak](std::optional<SecureBytes> bytes) {
        auto self = weak.lock();
        if (!self || self->state_ != State::resolving) return;
        if (!bytes) {
            self->setState(State::dangling);
            return;
        }
        setIfChanged(self->byteCount_, std::optional<std::uint64_t>(bytes->size()), self->registrar_, "byteCount");
        try {
            self->previewPath_ = AttachmentPreviewFiles::write(*bytes, self->displayName());
        } catch (const std::exception&) {
            self->previewPath_.reset();  // no preview this time; a later click tries again
        }
        // Sent before the state changes, so an observer that sees previewing finds the path
        // already set.
        self->registrar_.notify("previewPath");
        self->setState(self->previewPath_ ? State::previewing : State::idle);
    });
}

void AttachmentRowModel::removePreview() {
    if (!previewPath_) return;
    AttachmentPreviewFiles::remove(*previewPath_);
    previewPath_.reset();
    registrar_.notify("previewPath");
    if (state_ == State::previewing) setState(State::idle);
}

}  // namespace tessaly
