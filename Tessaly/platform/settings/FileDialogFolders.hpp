#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaly {

// The program's file dialogs, each remembering its own folder.
enum class FileDialogKind { newDatabase, openDatabase, keyFile, exportCopy, attachmentCopy };

// Where a file dialog opens: the folder the user last chose in that dialog while it still
// exists, else the user's documents folder, else the home folder. Never the process's
// working folder: started from a source checkout, a database saved there is lost to the
// next clean of the checkout. The chosen folders are kept in the standard settings.
namespace FileDialogFolders {

std::filesystem::path startFolder(FileDialogKind kind);
// Remembers the folder of the file the user chose; a relative path is not remembered.
void remember(FileDialogKind kind, const std::filesystem::path& chosenFile);

// XDG_DOCUMENTS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs when it names a folder that exists,
// else the home folder.
std::filesystem::path documentsFolder();
// $HOME when it is an absolute path to a folder, else the account's home, else "/".
std::filesystem::path homeFolder();

// The settings key of a dialog's folder.
std::string_view settingsKey(FileDialogKind kind);

}  // namespace FileDialogFolders
}  // namespace tessaly
