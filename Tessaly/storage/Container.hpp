#pragma once

#include <filesystem>

namespace tessaly::storage {

// The app-group container; when none can be made, a private (0700) folder of this user in
// the temporary folder, so a later write fails or succeeds there instead of nowhere.
std::filesystem::path containerFolder();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path dataHome();
// The application's own documents folder: $XDG_DATA_HOME/Calvento/Documents.
std::filesystem::path documentsFolder();

}  // namespace tessaly::storage
