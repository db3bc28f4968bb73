#pragma once

#include <filesystem>

namespace tessaly::ui::FaviconCache {

// $XDG_DATA_HOME/Calvento/favicons: where downloaded website icons are kept.
std::filesystem::path folder();
// Removes the folder and everything in it; a missing folder or a failure is ignored.
void clear(const std::filesystem::path& folder = FaviconCache::folder());

}  // namespace tessaly::ui::FaviconCache
