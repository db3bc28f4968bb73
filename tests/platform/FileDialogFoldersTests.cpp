#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/platform/settings/FileDialogFolders.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "platform/TempFolder.hpp"
#include "support/StartedFromCheckout.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

class FileDialogFoldersTest : public ::testing::Test {
protected:
    void writeUserDirs(const fs::path& configHome, const std::string& text) {
        fs::create_directories(configHome);
        std::ofstream(configHome / "user-dirs.dirs") << text;
    }

    TempFolder folder;
    const fs::path root = fs::canonical(folder.path());
    testing::StartedFromCheckout program{root};
    const fs::path& home = program.home;
    const fs::path& checkout = program.checkout;
};

// The documents folder is the one the desktop names, when it exists; every other answer is
// the home folder, never the working folder.
TEST_F(FileDialogFoldersTest, TheDocumentsFolderIsTheDesktopsOrElseHome) {
    fs::create_directories(home / "Dokumente");
    fs::create_directories(home / "My \"Files\"");
    fs::create_directories(root / "elsewhere" / "docs");
    struct Case {
        std::optional<std::string> userDirs;  // none: no file
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, home},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home},
        {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
        {("XDG_DOCUMENTS_DIR=\"" + (root / "elsewhere" / "docs").string() + "\"\n"), root / "elsewhere" / "docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},  // turned off: home
        {"XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"checkout\"\n", home},  // relative: never against the working folder
        {"XDG_DOCUMENTS_DIR=$HOME/Dokumente\n", home},  // unquoted
        {"XDG_DOCUMENTS_DIR=\"$HOMEDokumente\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
    };
    for (const auto& c : cases) {
        fs::remove(home / ".config" / "user-dirs.dirs");
        if (c.userDirs) writeUserDirs(home / ".config", *c.userDirs);
        EXPECT_EQ(FileDialogFolders::documentsFolder(), c.expected) << c.userDirs.value_or("(no file)");
        EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::newDatabase), c.expected);
    }

    // $XDG_CONFIG_HOME is where the file is looked for.
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    writeUserDirs(root / "config", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"\n");
    EXPECT_EQ(FileDialogFolders::documentsFolder(), home / "My \"Files\"");

    // A $HOME that names no folder gives the account's home, or "/": still not the checkout.
    for (const char* value : {"relative/home", "/no/such/home"}) {
        ::setenv("HOME", value, 1);
        EXPECT_NE(FileDialogFolders::homeFolder(), checkout) << value;
        EXPECT_TRUE(FileDialogFolders::homeFolder().is_absolute()) << value;
        EXPECT_TRUE(fs::is_directory(FileDialogFolders::homeFolder())) << value;
    }
}

// Each dialog starts where the user last chose a file in it, while that folder exists; the
// other dialogs keep their own.
TEST_F(FileDialogFoldersTest, EachDialogRemembersTheFolderLastChosenInIt) {
    const auto vaults = root / "Vaults";
    const auto odd = root / std::string("caf\xE9-latin1");  // a name that is no UTF-8
    fs::create_directories(vaults);
    fs::create_directories(odd);

    FileDialogFolders::remember(FileDialogKind::newDatabase, vaults / "Family.kdbx");
    FileDialogFolders::remember(FileDialogKind::keyFile, odd / "home.key");
    FileDialogFolders::remember(FileDialogKind::exportCopy, "relative/copy.kdbx");
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::newDatabase), vaults);
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::keyFile), odd);
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::exportCopy), home / "Documents");
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::openDatabase), home / "Documents");
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::attachmentCopy), home / "Documents");

    // A folder that went (an unplugged disk, a removed checkout) falls back.
    fs::remove_all(vaults);
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::newDatabase), home / "Documents");
    program.settings->set(FileDialogFolders::settingsKey(FileDialogKind::newDatabase), SettingsValue("not bytes"));
    EXPECT_EQ(FileDialogFolders::startFolder(FileDialogKind::newDatabase), home / "Documents");
}

}  // namespace
}  // namespace tessaly
