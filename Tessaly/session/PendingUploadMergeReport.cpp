/*
 * Words one merged change as a line of text, with the title in curly quotes and the folder path if
 * set.
 */
#include "Tessaly/session/PendingUploadMergeReport.hpp"

namespace tessaly {

std::string PendingUploadMergedEntry::changeDescription() const {
    const std::string quoted = "\u201C" + (title.empty() ? std::string("Untitled") : title) + "\u201D";
    switch (change) {
        case Change::added: return "Added " + quoted + (folderPath ? " in " + *folderPath : "");
        case Change::changed: return "Changed " + quoted + (folderPath ? " in " + *folderPath : "");
        // Only a move spells out a missing path; the other cases leave the place out.
        case Change::moved: return "Moved " + quoted + (folderPath ? " to " + *folderPath : " to the top level");
        case Change::deleted: return "Deleted " + quoted + (folderPath ? " from " + *folderPath : "");
    }
    return quoted;
}

}  // namespace tessaly
