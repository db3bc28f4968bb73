#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// "Save as Conflict Copy": the draft written as a new database beside the file that another
// copy replaced, so that neither version is lost.
struct ConflictCopy {
    // The most names tried: the plain one, then " 2" to " 20".
    static constexpr int maxAttempts = 20;

    // "base (conflict yyyy-MM-dd HHmmss).ext", the time in the user's time zone.
    static std::string conflictCopyFilename(std::string_view filename, Date date);
    // "base N.ext"; only the last path component's extension counts.
    static std::string numberedFilename(std::string_view name, int number);

    // The copy's KDBX 4 bytes: the draft under the session's key, with the outer settings
    // of the other copy. When the other copy does not open with that key or is a KDBX 3.1
    // file, the settings of the file the session opened serve instead. The attachments are
    // always the session's pool, the one the draft's references point into. Blocking.
    static Bytes encrypt(const DatabaseDraft& draft, const SymmetricKey& compositeKey, ByteView otherCopy,
                         const std::optional<KDBXParser::Header>& openedHeader,
                         const std::vector<SecureBytes>& poolFields);

    // Writes the copy into the folder of the database file, under the first free name; a
    // copy another process makes meanwhile is never overwritten. Blocking. Throws FileError
    // EEXIST when all names are taken.
    static void writeLocal(const DatabaseReference& reference, const std::string& name, ByteView bytes);

    // The server path of the copy: the database file's folder and the name. A name that is
    // not a plain file name is refused (SaveError databaseLocationUnavailable), as locally.
    static std::string remotePath(const std::string& fileId, const std::string& name);
    // Creates the copy on the server under the first free name. Blocking.
    static void writeCloud(const DatabaseReference& reference, const std::string& remotePath, ByteView bytes);
};

}  // namespace tessaly
