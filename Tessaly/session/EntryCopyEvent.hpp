#pragma once

#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// The field of an entry that a copy action put on the pasteboard.
enum class CopiedEntryField { username, password, url, verificationCode };

// The last copy action; id is new for every copy, so copying the same field twice is still a change.
struct EntryCopyEvent {
    Uuid id;
    Uuid entryID;
    CopiedEntryField field = CopiedEntryField::username;

    static EntryCopyEvent make(Uuid entryID, CopiedEntryField field) { return {Uuid::random(), entryID, field}; }
    bool operator==(const EntryCopyEvent&) const = default;
};

}  // namespace tessaly
