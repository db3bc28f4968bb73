/*
 * Tests how the provider is switched on for browsers and how that state is read back, using
 * temporary folders in place of the user's configuration. Turning on writes a native messaging
 * manifest into each browser folder found under the config home; being enabled is then judged from
 * those manifests and the programs they name. The fixture starts with one executable provider and
 * no browser, and a test "installs" a browser by creating its folder. The remaining tests check
 * the provider's search order, what the build's install steps put on disk, and where the config
 * home is looked for.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/AutoFillProviderStatus.hpp"
#include "platform/TempFolder.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace Status = AutoFillProviderStatus;
using nlohmann::json;

constexpr const char* extension = "kahmgfidgllpipiidpacneflibmlmoam";

// A config home of its own and a stand-in provider program.
class ProviderStatusTest : public StorageTest {
protected:
    // The base set-up has to run first, because the paths below are built from its root. No
    // browser folder is created here, so the config home exists but counts as having no browser.
    void SetUp() override {
        StorageTest::SetUp();
        configHome = root / "config";
        fs::create_directories(configHome);
        fs::create_directories(root / "bin");
        writeProgram(root / "bin" / "calvento-autofill");
        host = {{root / "bin" / "calvento-autofill"}, extension, configHome};
    }

    // The browser is a path relative to the config home and may have several parts: "chromium"
    // gives config/chromium/NativeMessagingHosts/ followed by the manifest's file name.
    fs::path manifest(const fs::path& browser) const {
        return configHome / browser / "NativeMessagingHosts" / "qx.lume.calvento.autofill.json";
    }

    // The execute permission is what makes the file count as a provider; the script itself does
    // nothing.
    static void writeProgram(const fs::path& path) {
        writeFile(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    // What turning on threw; nothing when it did not.
    std::optional<Status::TurnOnError> turnOnFailure(const Status::Host& turning) {
        // Hands back a copy of the error so a test can look at its code, path and message
        // together. An exception of another type is not caught and fails the test.
        try {
            Status::requestToTurnOn(turning);
        } catch (const Status::TurnOnError& error) {
            return error;
        }
        return std::nullopt;
    }

    fs::path configHome;
    // Holds the places to look for the provider, the extension id and the config home. Tests may
    // change it freely, since each one gets a fresh fixture.
    Status::Host host;
};

TEST_F(ProviderStatusTest, TurningOnWritesIntoEveryInstalledBrowserOnly) {
    EXPECT_FALSE(Status::isEnabled(host));
    EXPECT_THROW(Status::requestToTurnOn(host), Status::TurnOnError);  // no browser installed
    // A failed attempt must not create a browser's folder, as that folder is the sign that the
    // browser is installed.
    EXPECT_FALSE(fs::exists(configHome / "chromium"));

    fs::create_directories(configHome / "chromium");
    fs::create_directories(configHome / "BraveSoftware" / "Brave-Browser");
    // Having browsers is not enough: without a manifest it is still off.
    EXPECT_FALSE(Status::isEnabled(host));
    EXPECT_TRUE(Status::requestToTurnOn(host));
    EXPECT_TRUE(Status::isEnabled(host));
    EXPECT_TRUE(fs::exists(manifest("chromium")));
    EXPECT_TRUE(fs::exists(manifest(fs::path("BraveSoftware") / "Brave-Browser")));
    EXPECT_FALSE(fs::exists(configHome / "google-chrome"));

    json written = json::parse(readText(manifest("chromium")));
    EXPECT_EQ(written["name"], "qx.lume.calvento.autofill");
    EXPECT_EQ(written["type"], "stdio");
    EXPECT_EQ(written["path"], host.programs.front().string());
    // Equality with the whole array means exactly one origin, including its closing slash.
    EXPECT_EQ(written["allowed_origins"], json::array({std::string("chrome-extension://") + extension + "/"}));
    struct stat info {};
    ASSERT_EQ(::stat(manifest("chromium").c_str(), &info), 0);
    // The mask drops the file type bits, so 0100644 compares as 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // the browser reads it

    // Uninstalling the browser (its folder gone) turns it off again.
    fs::remove_all(configHome / "chromium");
    // The manifests lie inside the browser folders and go with them.
    fs::remove_all(configHome / "BraveSoftware");
    EXPECT_FALSE(Status::isEnabled(host));
}

TEST_F(ProviderStatusTest, OnlyAValidManifestNamingThisProgramCounts) {
    // The program's other provider locations: one there, one not executable, one empty.
    const fs::path local = root / "local" / "calvento-autofill", plain = root / "plain" / "calvento-autofill";
    writeProgram(local);
    writeFile(plain, "#!/bin/sh\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    host.programs.insert(host.programs.end(), {local, plain, root / "nowhere" / "calvento-autofill"});
    fs::create_directories(configHome / "vivaldi");
    // The fixture's own program is still first in the list, so the manifest written here names it.
    ASSERT_TRUE(Status::requestToTurnOn(host));
    // Kept both as the base for the edited variants and as the exact text that repairing must
    // bring back.
    const std::string good = readText(manifest("vivaldi"));
    fs::create_symlink(host.programs.front(), root / "bin" / "link");
    // Executable but not in host.programs, so its row fails only because it is not one of the
    // providers.
    writeProgram(root / "bin" / "other");

    // Parses the good text anew on each call, so a change never carries over into the next row.
    auto edited = [&](const std::function<void(json&)>& change) {
        json value = json::parse(good);
        change(value);
        return value.dump();
    };
    // The edited rows each differ from the good manifest in one member, so a wrong result points
    // at that member. The relative path still leads to the right program, which leaves its being
    // relative as the only reason to refuse it.
    struct Case {
        const char* name;
        std::string text;
        bool counts;
    } cases[] = {
        {"as written", good, true},
        {"the path through a link", edited([&](json& m) { m["path"] = (root / "bin" / "link").string(); }), true},
        {"a further origin", edited([](json& m) { m["allowed_origins"].push_back("chrome-extension://x/"); }), true},
        {"another of its providers", edited([&](json& m) { m["path"] = local.string(); }), true},
        {"a provider that is not executable", edited([&](json& m) { m["path"] = plain.string(); }), false},
        {"a provider location with nothing there",
         edited([&](json& m) { m["path"] = (root / "nowhere" / "calvento-autofill").string(); }), false},
        {"a relative path", edited([&](json& m) { m["path"] = fs::relative(host.programs.front()).string(); }), false},
        {"another program", edited([&](json& m) { m["path"] = (root / "bin" / "other").string(); }), false},
        {"a program that is gone", edited([&](json& m) { m["path"] = (root / "bin" / "gone").string(); }), false},
        {"another name", edited([](json& m) { m["name"] = "org.example.host"; }), false},
        {"another type", edited([](json& m) { m["type"] = "socket"; }), false},
        {"no origins", edited([](json& m) { m["allowed_origins"] = json::array(); }), false},
        {"origins not a list", edited([](json& m) { m["allowed_origins"] = m["allowed_origins"][0]; }), false},
        {"no path", edited([](json& m) { m.erase("path"); }), false},
        {"not JSON", "{\"name\": ", false},
        {"empty", "", false},
        {"a list", "[]", false},
    };
    // Vivaldi is the only browser folder here, so the result depends on this one file. The last
    // row leaves it holding "[]", which is what turning on then has to repair.
    for (const auto& c : cases) {
        writeFile(manifest("vivaldi"), c.text);
        EXPECT_EQ(Status::isEnabled(host), c.counts) << c.name;
    }
    // Turning on again repairs it.
    EXPECT_TRUE(Status::requestToTurnOn(host));
    EXPECT_EQ(readText(manifest("vivaldi")), good);
}

// Each way turning on fails says what to do, and a manifest never names a program that is
// not there: the browser would only answer "Specified native messaging host not found.".
TEST_F(ProviderStatusTest, TurningOnThatFailsSaysWhyAndWritesNoManifestForAMissingProgram) {
    // A browser is present, so the first failure can only come from the provider.
    fs::create_directories(configHome / "chromium");
    writeFile(root / "bin" / "not-executable", "#!/bin/sh\n");
    fs::permissions(root / "bin" / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    const bool asRoot = ::geteuid() == 0;
    Status::Host missing{{root / "nowhere" / "calvento-autofill", root / "bin" / "not-executable"}, extension, configHome};
    // Leaves just the place where nothing exists, so the expected failure is the same for either
    // user.
    if (asRoot) missing.programs.pop_back();  // root may run any file
    auto failure = turnOnFailure(missing);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Status::TurnOnErrorCode::providerMissing);
    // The message has to name the place that was searched and the script that puts a provider
    // there.
    EXPECT_NE(std::string(failure->what()).find((root / "nowhere" / "calvento-autofill").string()), std::string::npos)
        << failure->what();
    EXPECT_NE(std::string(failure->what()).find("scripts/run.sh"), std::string::npos) << failure->what();
    EXPECT_FALSE(fs::exists(manifest("chromium")));
    EXPECT_FALSE(Status::isEnabled(missing));

    // The reverse situation: host does have a provider, but no browser is left.
    fs::remove_all(configHome / "chromium");
    failure = turnOnFailure(host);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Status::TurnOnErrorCode::noBrowser);
    EXPECT_NE(std::string(failure->what()).find("Chromium"), std::string::npos) << failure->what();

    // A browser whose folder cannot be written (a file where the folder must be: root ignores
    // modes) is reported; the other browsers get the manifest all the same.
    fs::create_directories(configHome / "google-chrome");
    // Creating the folder fails because a plain file already has its name.
    writeFile(configHome / "google-chrome" / "NativeMessagingHosts", "not a folder");
    fs::create_directories(configHome / "vivaldi");
    failure = turnOnFailure(host);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Status::TurnOnErrorCode::folderNotWritable);
    // The path reported is the folder that could not be made, not the manifest inside it.
    EXPECT_EQ(failure->path(), configHome / "google-chrome" / "NativeMessagingHosts");
    EXPECT_NE(std::string(failure->what()).find(failure->path().string()), std::string::npos) << failure->what();
    EXPECT_TRUE(fs::exists(manifest("vivaldi")));
    // One valid manifest is enough to be on, even though turning on reported an error for another
    // browser.
    EXPECT_TRUE(Status::isEnabled(host));
}

// The first place that holds the provider is named; a provider that went away no longer counts,
// and turning on again names the next one.
TEST_F(ProviderStatusTest, TheManifestNamesTheFirstProviderThatIsThere) {
    fs::create_directories(configHome / "chromium");
    writeProgram(root / "build" / "calvento-autofill");
    writeProgram(root / "local" / "calvento-autofill");
    // The first place, "beside", is never created, so the second one, "build", is the first with a
    // program in it.
    Status::Host found{{root / "beside" / "calvento-autofill", root / "build" / "calvento-autofill",
                        root / "local" / "calvento-autofill"},
                       extension,
                       configHome};
    ASSERT_TRUE(Status::requestToTurnOn(found));
    EXPECT_EQ(json::parse(readText(manifest("chromium")))["path"], (root / "build" / "calvento-autofill").string());
    // Started from elsewhere, the program looks for its provider in another order: still on.
    const Status::Host startedElsewhere{{found.programs[2], found.programs[1]}, extension, configHome};
    // The manifest names "build", which is second in this list: any listed provider counts, not
    // just the preferred one.
    EXPECT_TRUE(Status::isEnabled(startedElsewhere));
    fs::remove(root / "build" / "calvento-autofill");
    // The manifest still names the removed program. That another listed provider exists does not
    // help until turning on rewrites the manifest.
    EXPECT_FALSE(Status::isEnabled(found));
    ASSERT_TRUE(Status::requestToTurnOn(found));
    EXPECT_EQ(json::parse(readText(manifest("chromium")))["path"], (root / "local" / "calvento-autofill").string());
}

// The program started from the build tree (as scripts/run.sh starts it) finds the provider
// this build made; an installed one finds it beside itself.
TEST(ProviderLocations, BesideTheProgramThenTheBuildThenRunShsInstallThenTheInstalledOne) {
    const fs::path home = "/home/someone";
    auto locations = Status::programLocations("/opt/calvento/bin", home);
    // Stops the test before the indexing below could run past the end of a shorter list.
    ASSERT_EQ(locations.size(), 4u);
    EXPECT_EQ(locations[0], fs::path("/opt/calvento/bin/calvento-autofill"));
    // Asks whether both paths lead to the same file on disk, so a different spelling does not
    // matter. It needs the provider to have been built, as a missing file is an error.
    EXPECT_TRUE(fs::equivalent(locations[1], CALVENTO_AUTOFILL_BINARY)) << locations[1];
    EXPECT_EQ(locations[2], home / ".local" / "bin" / "calvento-autofill");
    EXPECT_EQ(locations[3].filename(), "calvento-autofill");
    EXPECT_TRUE(locations[3].is_absolute());
    // Started from the build tree: the build's own provider comes first, once.
    auto fromBuild = Status::programLocations(fs::path(CALVENTO_AUTOFILL_BINARY).parent_path(), home);
    // The place beside the program and the build's own are now the same, so four entries become
    // three.
    EXPECT_EQ(fromBuild.size(), 3u);
    EXPECT_TRUE(fs::equivalent(fromBuild.front(), CALVENTO_AUTOFILL_BINARY));
    // No home: nothing relative is looked at.
    for (const auto& location : Status::programLocations("/opt/calvento/bin", ""))
        EXPECT_TRUE(location.is_absolute()) << location;
}

// The host manifest installed for everyone lies where the browsers read system-wide hosts
// and lets the configured extension start the installed provider; the user's desktop files
// (what scripts/run.sh installs below ~/.local) carry none.
TEST(ProviderInstall, TheSystemManifestLiesWhereBrowsersReadItAndNamesTheExtension) {
    TempFolder destination;
    // Runs the build's install step for one component. DESTDIR is put in front of every absolute
    // target, so /usr and /etc end up inside the temporary folder. The single quotes keep paths
    // with spaces whole, and the result is 0 on success.
    auto install = [&](const char* component, const fs::path& prefix) {
        const std::string command = "DESTDIR='" + destination.path().string() + "' '" CALVENTO_CMAKE_COMMAND
                                    "' --install '" + std::string(CALVENTO_BINARY_DIR) + "' --component " + component +
                                    " --prefix '" + prefix.string() + "' >/dev/null";
        return std::system(command.c_str());
    };
    ASSERT_EQ(install("browser-host", "/usr"), 0);
    std::vector<std::string> folders;
    // Splits the list at its colons: "/x:/y" gives "/x" and then "/y". After the last piece the
    // rest is made empty, which ends the loop.
    for (std::string_view rest = CALVENTO_NATIVE_MESSAGING_HOST_DIRS; !rest.empty();) {
        auto end = rest.find(':');
        folders.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // Also makes sure the list is not empty, in which case the loop below would check nothing.
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/etc/chromium/native-messaging-hosts"), folders.end());
    for (const auto& folder : folders) {
        // relative_path drops the leading slash. Joining an absolute path would discard the
        // destination and look at the real system folder instead.
        const fs::path installed = destination.path() / fs::path(folder).relative_path() / "qx.lume.calvento.autofill.json";
        ASSERT_TRUE(fs::exists(installed)) << installed;
        std::ifstream in(installed);
        json manifest = json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
        EXPECT_EQ(manifest["name"], "qx.lume.calvento.autofill");
        EXPECT_EQ(manifest["type"], "stdio");
        EXPECT_EQ(manifest["allowed_origins"],
                  json::array({std::string("chrome-extension://") + CALVENTO_BROWSER_EXTENSION_ID + "/"}));
        EXPECT_TRUE(fs::path(manifest["path"].get<std::string>()).is_absolute());
        EXPECT_EQ(fs::path(manifest["path"].get<std::string>()).filename(), "calvento-autofill");
    }
    // The provider's own desktop files, as scripts/run.sh installs them below ~/.local.
    TempFolder user;
    // Runs the install script of the provider's own subfolder only. CMake reads the -D settings
    // for a script only when they come before -P.
    const std::string desktop = "DESTDIR='" + destination.path().string() + "' '" CALVENTO_CMAKE_COMMAND
                                "' -DCOMPONENT=desktop -DCMAKE_INSTALL_PREFIX='" + (user.path() / "local").string() +
                                "' -P '" + std::string(CALVENTO_BINARY_DIR) + "/TessalyAutoFill/cmake_install.cmake' >/dev/null";
    ASSERT_EQ(std::system(desktop.c_str()), 0) << desktop;
    // DESTDIR applies here as well, so the files lie below the destination, followed by the user
    // folder's path.
    const fs::path local = destination.path() / user.path().relative_path() / "local";
    EXPECT_TRUE(fs::exists(local / "bin" / "calvento-autofill"));
    // Only this prefix is looked at, because the first install already put an etc folder at the
    // top of the same destination.
    EXPECT_FALSE(fs::exists(local / "etc"));
}

TEST_F(ProviderStatusTest, TheConfigHomeFollowsXDG) {
    // Takes a copy of the value, since the pointer from getenv may become invalid once the
    // variable is set again. No value means the variable was not set.
    auto saved = [](const char* name) { return std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt; };
    auto restore = [](const char* name, const std::optional<std::string>& value) {
        // A variable that was unset is removed again rather than set to empty, which would be a
        // different state.
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    const auto home = saved("HOME");
    const auto xdg = saved("XDG_CONFIG_HOME");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    // The checks are EXPECT and not ASSERT, so a failure still reaches the restore calls at the
    // end.
    EXPECT_EQ(Status::defaultConfigHome(), configHome);
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
    EXPECT_EQ(Status::defaultConfigHome(), root / "home" / ".config");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Status::defaultConfigHome(), root / "home" / ".config");
    // The environment belongs to the whole process, and later tests would otherwise inherit the
    // temporary folders.
    restore("HOME", home);
    restore("XDG_CONFIG_HOME", xdg);
}

}  // namespace
}  // namespace tessaly
