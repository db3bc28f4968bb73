/*
 * Builds the icon folder's path below the data home and deletes that folder; remove_all's
 * error-code overload keeps file system errors from throwing.
 */
#include "Tessaly/ui/settings/FaviconCache.hpp"

#include "Tessaly/storage/Container.hpp"

namespace tessaly::ui::FaviconCache {

std::filesystem::path folder() { return storage::dataHome() / "Calvento" / "favicons"; }

void clear(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace tessaly::ui::FaviconCache
