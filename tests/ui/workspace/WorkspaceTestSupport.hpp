#pragma once

// A small tree for the workspace's tests: groups in an order the sidebar must change, tags,
// an icon outside the standard set and a recycle bin.

#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {

// Root(1): entry 10 "Bank" (tags work, home) ; Mail(2): 20 "Work" (tag work), 21 "Home";
// Archive(4, icon 99) below Mail; Recycle Bin(3, icon 1): 30 "Old"; Zeta(5, icon 48).
inline KPGroupPtr workspaceTree() {
    auto root = sessionTree();
    root->entries.front().tags = {"work", "home"};
    auto mail = KPGroup::make(sessionUuid(2), "Mail");
    auto work = sessionEntry(20, "Work");
    work.tags = {"work"};
    mail->entries.push_back(work);
    mail->entries.push_back(sessionEntry(21, "Home"));
    auto archive = KPGroup::make(sessionUuid(4), "Archive");
    archive->iconID = 99;
    mail->groups.push_back(archive);
    auto bin = root->groups[1];
    bin->iconID = 1;
    auto zeta = KPGroup::make(sessionUuid(5), "Zeta");
    zeta->iconID = 48;
    // The bin stands first in the file; the sidebar puts it last.
    root->groups = {bin, zeta, mail};
    return root;
}

}  // namespace tessaly::testing
