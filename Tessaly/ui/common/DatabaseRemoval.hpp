#pragma once

// The message of "Remove Database?", which the list and the unlock screen both ask. This
// desktop never stores a biometric key, so the removal takes the cached copy alone with it.

#include <string>
#include <string_view>

namespace tessaly {

inline std::string databaseRemovalMessage(std::string_view displayName) {
    return "\u201C" + std::string(displayName) + "\u201D will be removed from Calvento, including its cached copy.";
}

}  // namespace tessaly
