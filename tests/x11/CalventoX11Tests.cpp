#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tessaly/x11/X11Workspace.hpp"
#include "X11TestSession.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/PrivateSystemBus.hpp"
#include "support/ScriptedHTTPServer.hpp"

namespace tessaly {
namespace {

#ifdef CALVENTO_APP_BINARY

// A PNG chunk's CRC, over its type and data. zlib's crc32 given no data (a null pointer, as
// an empty chunk's has) starts over at 0 rather than go on.
std::uint32_t chunkCRC(const char* type, const std::uint8_t* data, std::size_t size) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    return static_cast<std::uint32_t>(crc);
}

// Whether the file is a PNG whose chunks all carry their right CRC, up to IEND; else why not.
::testing::AssertionResult validPNG(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return ::testing::AssertionFailure() << path << ": no PNG signature";
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        return v;
    };
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::size_t size = u32(at);
        if (at + 12 + size > bytes.size()) break;
        const std::string type = bytes.substr(at + 4, 4);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 8);
        if (chunkCRC(type.c_str(), data, size) != u32(at + 8 + size))
            return ::testing::AssertionFailure() << path << ": wrong CRC in " << type;
        if (type == "IEND") return ::testing::AssertionSuccess();
        at += 12 + size;
    }
    return ::testing::AssertionFailure() << path << ": cut short before IEND";
}

// The whole screen as a PNG: Xvfb's 24-bit pixels, blue-green-red-unused.
void saveScreenshot(X11Connection& connection, const std::filesystem::path& path) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    std::uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    auto* image = xcb_get_image_reply(
        connection.get(),
        xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), 0, 0, width, height, ~0u),
        nullptr);
    ASSERT_NE(image, nullptr);
    const std::uint8_t* pixels = xcb_get_image_data(image);
    std::vector<std::uint8_t> raw;
    raw.reserve(std::size_t(height) * (1 + width * 3));
    for (std::size_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* p = pixels + (y * width + x) * 4;
            raw.insert(raw.end(), {p[2], p[1], p[0]});
        }
    }
    std::free(image);
    uLongf size = compressBound(raw.size());
    std::vector<std::uint8_t> packed(size);
    ASSERT_EQ(compress(packed.data(), &size, raw.data(), raw.size()), Z_OK);
    packed.resize(size);

    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
        char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        out.write(b, 4);
    };
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        u32(static_cast<std::uint32_t>(data.size()));
        out.write(type, 4);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        u32(chunkCRC(type, data.data(), data.size()));
    };
    out.write("\x89PNG\r\n\x1a\n", 8);
    // Width and height, 8 bits per channel, colour type 2 (RGB).
    std::vector<std::uint8_t> header = {0, 0, std::uint8_t(width >> 8), std::uint8_t(width), 0, 0,
                                        std::uint8_t(height >> 8), std::uint8_t(height), 8, 2, 0, 0, 0};
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

using Clock = std::chrono::steady_clock;

// CTest ends a test after 300 s. Every wait of a test draws on this one budget, so a stage that
// never comes fails with its name and a screenshot while there is still time for both.
constexpr std::chrono::seconds testBudget{230};

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? info->name() : "";
}

Clock::time_point testDeadline() {
    static std::string test;
    static Clock::time_point deadline;
    if (currentTestName() != test || test.empty()) {
        test = currentTestName();
        deadline = Clock::now() + testBudget;
    }
    return deadline;
}

int millisecondsLeft() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(testDeadline() - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0));
}

// The sanitizers' options with their reports written to files under `prefix`: the program's
// own standard error goes nowhere.
std::string withLogPath(const char* variable, const std::filesystem::path& prefix) {
    const char* options = std::getenv(variable);
    std::string value = options && *options ? std::string(options) + ":" : std::string();
    return std::string(variable) + "=" + value + "log_path=" + prefix.string();
}

// The real program's surroundings: a display with a window manager, a session bus for the
// accessibility bus and single-instance hand-over, and folders of the test's own.
struct ProgramOnDisplay {
    testing::X11TestDisplay display;
    std::filesystem::path home = std::filesystem::temp_directory_path() / ("calvento-x11-" + std::to_string(::getpid()));
    std::optional<testing::ChildProcess> bus;
    std::vector<std::string> environment;

    explicit ProgramOnDisplay(const std::string& settingsJSON = {}, const std::string& screen = "1280x800x24")
        : display(screen) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        if (!settingsJSON.empty()) {
            std::filesystem::create_directories(home / "config" / "Calvento");
            std::ofstream(home / "config" / "Calvento" / "settings.json") << settingsJSON;
        }
        bus.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
        auto address = bus->readLine(30000);
        if (!address || address->empty()) throw std::runtime_error("no session bus");
        environment = {
            "/usr/bin/env",
            "DISPLAY=" + display.name(),
            "DBUS_SESSION_BUS_ADDRESS=" + *address,
            // No polkit here: the device owner cannot be checked.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string(),
            "QT_QPA_PLATFORM=xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
            "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "CALVENTO_APP_GROUP_CONTAINER=" + (home / "container").string(),
            // The sanitizers' options are the test's own: every run ends through the program's
            // own quit and is checked for leaks at its exit.
            withLogPath("ASAN_OPTIONS", home / "sanitizer"),
            withLogPath("UBSAN_OPTIONS", home / "sanitizer"),
        };
        testDeadline();
    }
    ~ProgramOnDisplay() {
        if (bus) bus->stop();
        std::filesystem::remove_all(home);
    }
    std::vector<std::string> command(std::vector<std::string> arguments) const {
        auto all = environment;
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    std::filesystem::path database(const std::string& name = "KeepassxcEdited.kdbx") const {
        auto path = home / name;
        std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made" / name, path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }
    // A program that reaches the keyring: libsecret's leak is suppressed by the library function
    // that makes it, which only a full stack shows (the system libraries have no frame pointers),
    // and GLib's slices go through malloc, so that a leak of ours still reports.
    void reachesKeyring() {
        const char* options = std::getenv("LSAN_OPTIONS");
        environment.push_back(std::string("LSAN_OPTIONS=") + (options ? options : "") + ":fast_unwind_on_malloc=0");
        environment.push_back("G_SLICE=always-malloc");
    }
    // The program's system bus from now on (polkit's authority lives there).
    void useSystemBus(const std::string& address) {
        for (auto& variable : environment)
            if (variable.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0) variable = "DBUS_SYSTEM_BUS_ADDRESS=" + address;
    }
    // A file the accessibility script waits for before its next step.
    void openGate(const char* name) const { std::ofstream(home / "gates" / name).flush(); }
    std::filesystem::path gates() const {
        std::filesystem::create_directories(home / "gates");
        return home / "gates";
    }
    std::string output(const std::string& shellCommand) const {
        testing::ChildProcess child(command({"/bin/sh", "-c", shellCommand}), true);
        std::string all;
        while (auto line = child.readLine(millisecondsLeft())) all += *line + "\n";
        if (!child.waitUntil(testDeadline())) ADD_FAILURE() << shellCommand << " did not end in the test's time";
        return all;
    }
    // The command's exit status; a command still running when the test's time is up fails.
    int run(std::vector<std::string> arguments) const {
        const std::string name = arguments.front();
        testing::ChildProcess child(command(std::move(arguments)), false);
        auto status = child.waitUntil(testDeadline());
        if (!status) ADD_FAILURE() << name << " did not end in the test's time";
        return status ? exitCode(*status) : -1;
    }
    void screenshot(const std::string& name) {
        X11Connection connection(display.name());
        std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
        const auto path = std::filesystem::path(CALVENTO_SCREENSHOTS_DIR) / name;
        saveScreenshot(connection, path);
        EXPECT_TRUE(validPNG(path));
    }
    // The script's next line, which must be `stage`; waited for within the test's time. Else
    // a screenshot named after the test and the stage, and a failure that names both.
    ::testing::AssertionResult reached(testing::ChildProcess& script, const std::string& stage) {
        auto line = script.readLine(millisecondsLeft());
        if (line == stage) return ::testing::AssertionSuccess();
        const std::string shot = "x11-" + currentTestName() + "-failed-at-" + stage + ".png";
        screenshot(shot);
        return ::testing::AssertionFailure()
               << "stage \"" << stage << "\" not reached: "
               << (line ? "the script said \"" + *line + "\"" : std::string("nothing in the test's time")) << "; see "
               << shot;
    }
    // The program's exit status once it ended by itself, with what its sanitizers reported.
    ::testing::AssertionResult ended(testing::ChildProcess& app) {
        auto status = app.waitUntil(testDeadline());
        if (!status) {
            screenshot("x11-" + currentTestName() + "-failed-at-exit.png");
            return ::testing::AssertionFailure() << "the program did not end in the test's time";
        }
        std::string reports;
        for (const auto& file : std::filesystem::directory_iterator(home))
            if (file.path().filename().string().starts_with("sanitizer")) {
                std::ifstream in(file.path());
                reports += std::string(std::istreambuf_iterator<char>(in), {});
            }
        if (exitCode(*status) == 0 && reports.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the program ended with status " << *status << "\n" << reports;
    }
    // Ends the program as the desktop session does at its end (SIGTERM): it quits by itself.
    ::testing::AssertionResult end(testing::ChildProcess& app) {
        if (app.pid() > 0) ::kill(app.pid(), SIGTERM);
        return ended(app);
    }
    // Ends the program as a user does, with File's Quit shortcut.
    ::testing::AssertionResult quit(testing::ChildProcess& app) {
        if (run({"xdotool", "key", "--clearmodifiers", "ctrl+q"}) != 0)
            return ::testing::AssertionFailure() << "xdotool could not press Ctrl+Q";
        return ended(app);
    }
};

// The real program on a display with a window manager and the accessibility bus: found
// through AT-SPI, given a KeePassXC-made database by a second start, driven by a shortcut.
TEST(CalventoOnX11, ASecondStartOpensAFileAndTheCloseShortcutReturnsToTheList) {
    ProgramOnDisplay on;
    auto database = on.database();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT}), true);
    EXPECT_TRUE(on.reached(script, "ready"));

    EXPECT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0) << "the second start hands over and ends";
    EXPECT_TRUE(on.reached(script, "opened"));
    on.screenshot("x11-database-opened.png");
    EXPECT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "ctrl+shift+w"}), 0);
    EXPECT_TRUE(on.reached(script, "closed"));
    on.screenshot("x11-database-closed.png");
    EXPECT_TRUE(on.quit(app));
}

// The database list as a user meets it first: empty, then a database added through Qt's
// own file dialog opens; its row menu renames it, and removing it (confirmed) empties the
// list again. The user's file stays where it was.
TEST(CalventoOnX11, TheListAddsRenamesAndRemovesADatabase) {
    ProgramOnDisplay on;
    auto database = on.database();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "dblist", database.string()}),
                                 true);
    for (const char* stage : {"empty", "file-dialog", "opened", "rename", "renamed", "confirm", "empty-again"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (std::string(stage) == "file-dialog") on.screenshot("x11-databaselist-file-dialog.png");
        if (std::string(stage) == "renamed") on.screenshot("x11-databaselist-renamed.png");
    }
    on.screenshot("x11-databaselist-empty-again.png");
    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_TRUE(on.end(app));
}

// A database on a WebDAV server, added as a user does: the add menu's WebDAV, the connect
// form (its credential goes to the keyring on the test's own bus), the file picked in the
// browser; the database is listed, and the copy fetched from the server unlocks.
TEST(CalventoOnX11, AWebDAVDatabaseIsAddedThroughTheFormAndTheBrowser) {
    testsupport::ApacheDAVServer server;
    ProgramOnDisplay on;
    {
        std::ifstream in(on.database(), std::ios::binary);
        server.put("db.kdbx", std::string(std::istreambuf_iterator<char>(in), {}));
    }
    ASSERT_EQ(on.run({"/bin/sh", "-c",
                      "printf calvento-test | gnome-keyring-daemon --unlock --components=secrets > /dev/null"}),
              0);
    on.reachesKeyring();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "webdav", server.davAddress(),
                                             testsupport::ApacheDAVServer::user,
                                             testsupport::ApacheDAVServer::password}),
                                 true);
    for (const char* stage : {"empty", "browser", "form", "listed", "opened"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (std::string(stage) == "form") on.screenshot("x11-webdav-form.png");
        if (std::string(stage) == "listed") on.screenshot("x11-webdav-browser.png");
    }
    on.screenshot("x11-webdav-opened.png");
    // The copy fetched from the server unlocks with the fixture's password.
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    EXPECT_TRUE(on.reached(script, "unlocked"));
    EXPECT_TRUE(on.end(app));
}

// The settings window of the real program: "Allow Browser Extension" on makes the bridge's
// port take connections, off closes it again; the setting is stored each time.
TEST(CalventoOnX11, AllowBrowserExtensionOpensAndClosesTheBridgesPort) {
    ProgramOnDisplay on;
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "browser"}), true);
    for (std::string stage : {"ready", "settings", "refused", "accepts", "refused-again"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (stage == "accepts") on.screenshot("x11-settings-browser-extension.png");
    }
    std::ifstream settings(on.home / "config" / "Calvento" / "settings.json");
    std::string stored((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find("\"Tessaly.browserExtensionEnabled\":false"), std::string::npos) << stored;
    EXPECT_TRUE(on.end(app));
}

// Nextcloud's sign-in as a user meets it: the browser is the desktop's handler for web
// addresses (here a stand-in that fetches the page), the wait window shows while the
// scripted Login Flow server keeps the grant back for two polls, and the granted account
// (an Apache address in a sub-folder) is listed with its files.
TEST(CalventoOnX11, NextcloudSignInThroughTheDesktopsBrowserListsTheAccount) {
    testsupport::ApacheDAVServer apache;
    apache.put("remote.php/dav/files/alice/db.kdbx", "not opened here");
    testsupport::ScriptedHTTPServer nextcloud(
        {"--dav-url", apache.davAddress(), "--app-password", testsupport::ApacheDAVServer::password});
    ProgramOnDisplay on;
    std::filesystem::create_directories(on.home / "data" / "applications");
    std::ofstream(on.home / "data" / "applications" / "calvento-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=/usr/bin/curl -s -o /dev/null %u\n"
           "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::filesystem::create_directories(on.home / "config");
    std::ofstream(on.home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=calvento-test-browser.desktop\n"
           "x-scheme-handler/https=calvento-test-browser.desktop\n";
    ASSERT_EQ(on.run({"/bin/sh", "-c",
                      "printf calvento-test | gnome-keyring-daemon --unlock --components=secrets > /dev/null"}),
              0);
    on.reachesKeyring();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "nextcloud", nextcloud.origin() + "/pending2"}), true);
    for (const char* stage : {"empty", "browser", "form", "waiting", "listed"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (std::string(stage) == "waiting") on.screenshot("x11-nextcloud-waiting.png");
    }
    on.screenshot("x11-nextcloud-listed.png");
    EXPECT_TRUE(on.end(app));
}

// Ctrl+W closes the window and with it the program: an unlocked database without edits is
// locked on the way out and its file stays as it was.
TEST(CalventoOnX11, TheCloseWindowShortcutEndsTheProgram) {
    ProgramOnDisplay on;
    auto database = on.database();
    auto before = std::filesystem::last_write_time(database);
    auto size = std::filesystem::file_size(database);
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "quit"}), true);
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "unlocked"));
    ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "ctrl+w"}), 0);
    ASSERT_TRUE(on.reached(script, "gone"));
    EXPECT_TRUE(on.ended(app)) << "the program ended by itself";
    EXPECT_EQ(std::filesystem::last_write_time(database), before);
    EXPECT_EQ(std::filesystem::file_size(database), size);
}

// The unlock screen of the real program: a wrong password shows the failure card with the
// field ready again, the right one and Return open the workspace.
TEST(CalventoOnX11, AWrongPasswordShowsTheCardAndTheRightOneUnlocks) {
    ProgramOnDisplay on;
    auto database = on.database();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "unlock"}), true);
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    on.screenshot("x11-unlock-locked.png");
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "wrong horse"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "refused"));
    on.screenshot("x11-unlock-refused.png");
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "unlocked"));
    on.screenshot("x11-unlock-unlocked.png");
    EXPECT_TRUE(on.quit(app));
}

// A master-key change in the real program: the sheet from the Database menu, the confirmation,
// the current master password where no polkit agent answers, then a lock and an unlock with
// the new password; the peer opens the file with the new password only.
TEST(CalventoOnX11, TheChangedMasterKeyUnlocksAfterALock) {
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");  // KDBX 4: a 3.1 file opens read-only
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "rekey"}), true);
    auto key = [&](const char* keys) { ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", keys}), 0); };
    auto type = [&](const char* text) { ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", text}), 0); };
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    type("fixture");
    key("Return");
    ASSERT_TRUE(on.reached(script, "unlocked"));

    // The Database menu by its title in the menu bar, then its second item.
    ASSERT_EQ(on.run({"xdotool", "mousemove", "211", "65", "click", "1"}), 0);
    key("Down");
    key("Down");
    key("Return");
    ASSERT_TRUE(on.reached(script, "sheet"));
    type("brand new master");
    key("Tab");
    key("Tab");
    type("brand new master");
    on.screenshot("x11-master-key-sheet.png");
    key("Return");
    ASSERT_TRUE(on.reached(script, "confirmation"));
    key("Return");
    ASSERT_TRUE(on.reached(script, "owner-prompt"));
    // The prompt is mapped; the keys must wait until the window manager gave it the focus.
    ASSERT_EQ(on.run({"xdotool", "search", "--sync", "--name", "Enter Master Password", "windowactivate", "--sync"}), 0);
    type("fixture");
    on.screenshot("x11-master-key-owner-prompt.png");
    key("Return");
    ASSERT_TRUE(on.reached(script, "changed"));

    key("ctrl+l");
    ASSERT_TRUE(on.reached(script, "locked"));
    type("brand new master");
    key("Return");
    ASSERT_TRUE(on.reached(script, "unlocked-again"));
    EXPECT_TRUE(on.end(app));

    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") == 0) {
        auto opens = [&](const std::string& password) {
            std::string command = "printf '%s\\n' '" + password + "' | keepassxc-cli ls -q '" + database.string() +
                                  "' >/dev/null 2>&1";
            return std::system(command.c_str()) == 0;
        };
        EXPECT_TRUE(opens("brand new master"));
        EXPECT_FALSE(opens("fixture"));
    }
}

// keepassxc-cli adds an entry while the database is open; a new group made in the
// workspace then meets the changed file: "Save Conflict", "Merge Changes", "Changes Merged",
// and the file holds both changes.
TEST(CalventoOnX11, AnEditMeetingAChangedFileIsMergedWithIt) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is not installed";
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "conflict"}), true);
    auto key = [&](const char* keys) { ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", keys}), 0); };
    auto type = [&](const char* text) { ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", text}), 0); };
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    type("fixture");
    key("Return");
    ASSERT_TRUE(on.reached(script, "unlocked"));

    // The other program's change, made while the file is open here.
    ASSERT_EQ(std::system(("printf 'fixture\\n' | keepassxc-cli add -q '" + database.string() +
                           "' Theirs >/dev/null 2>&1").c_str()),
              0);
    key("ctrl+shift+n");
    ASSERT_TRUE(on.reached(script, "new-group"));
    type("Mine");
    key("Return");
    ASSERT_TRUE(on.reached(script, "save-conflict"));
    ASSERT_TRUE(on.reached(script, "changes-merged"));
    on.screenshot("x11-after-merge.png");
    ASSERT_TRUE(on.reached(script, "merged"));
    EXPECT_TRUE(on.end(app));

    FILE* pipe = popen(("printf 'fixture\\n' | keepassxc-cli ls -R -q '" + database.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) listing.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_NE(listing.find("Mine/"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Theirs"), std::string::npos) << listing;
}

// Opens the KDBX 4 fixture in the running program, unlocks it and asks to delete its one
// entry: chosen in the tree and the list (the script clicks them), then the menu's Delete.
// The database handed over by a second start, unlocked, and its one entry selected.
void selectTheEntry(ProgramOnDisplay& on, testing::ChildProcess& script, const std::filesystem::path& database) {
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "unlocked"));
    ASSERT_TRUE(on.reached(script, "group"));
    ASSERT_TRUE(on.reached(script, "selected"));
    on.screenshot("x11-workspace-selected.png");
}

void deleteTheEntry(ProgramOnDisplay& on, testing::ChildProcess& script, const std::filesystem::path& database) {
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "ctrl+BackSpace"}), 0);
    ASSERT_TRUE(on.reached(script, "confirm"));
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string peerOutput(const std::string& arguments, const std::string& password = "fixture") {
    std::string command = "printf '%s\\n' '" + password + "' | keepassxc-cli " + arguments + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

std::string listedByPeer(const std::filesystem::path& database) {
    return peerOutput("ls -R -q '" + database.string() + "'");
}

// A deleted entry goes to the recycle bin of the file, as the peer reads it.
TEST(CalventoOnX11, ADeletedEntryLandsInTheRecycleBinOfTheFile) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");  // KDBX 4: a 3.1 file opens read-only
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "delete", database.string()}), true);
    deleteTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "saved"));
    on.screenshot("x11-workspace-deleted.png");
    EXPECT_TRUE(on.end(app));
    auto listing = listedByPeer(database);
    EXPECT_NE(listing.find("Recycle Bin/\n  With code"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Codes/\n  With code"), std::string::npos) << listing;
}

// The versions in the first <History> of the peer's XML export.
std::size_t historyVersions(const std::filesystem::path& database) {
    auto xml = peerOutput("export -f xml '" + database.string() + "'");
    auto begin = xml.find("<History>"), end = xml.find("</History>");
    if (begin == std::string::npos || end == std::string::npos) return 0;
    std::size_t count = 0;
    for (auto at = xml.find("<Entry>", begin); at != std::string::npos && at < end; at = xml.find("<Entry>", at + 1))
        ++count;
    return count;
}

// The selected entry's detail shows its fields; its Edit opens the editor, and a new title
// saved there is what the peer reads, with the old one kept as one more history version.
TEST(CalventoOnX11, AnEntryEditedFromItsDetailIsSavedWithOneMoreHistoryVersion) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    const auto versionsBefore = historyVersions(database);
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "edit", database.string()}), true);
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "detail"));
    on.screenshot("x11-workspace-entry-detail.png");
    ASSERT_TRUE(on.reached(script, "editor"));
    ASSERT_TRUE(on.reached(script, "typed"));
    ASSERT_TRUE(on.reached(script, "saved"));
    on.screenshot("x11-workspace-entry-edited.png");
    EXPECT_TRUE(on.end(app));
    auto shown = peerOutput("show '" + database.string() + "' 'Codes/Renamed Entry'");
    EXPECT_NE(shown.find("Title: Renamed Entry"), std::string::npos) << shown;
    EXPECT_NE(shown.find("UserName: carol"), std::string::npos) << shown;
    EXPECT_EQ(historyVersions(database), versionsBefore + 1);
}

// On a laptop's screen the window opens with its status bar in sight, and the entry editor
// and the history browser open at their own heights, their buttons above the screen's foot.
TEST(CalventoOnX11, TheWindowAndItsSheetsFitSmallScreens) {
    for (const auto& [width, height] : {std::pair{"1366", "768"}, std::pair{"1280", "800"}}) {
        SCOPED_TRACE(std::string(width) + "x" + height);
        ProgramOnDisplay on({}, std::string(width) + "x" + height + "x24");
        auto database = on.database("KeepassxcImported.kdbx");
        testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
        testing::ChildProcess script(
            on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "fits", width, height}), true);
        selectTheEntry(on, script, database);
        if (::testing::Test::HasFatalFailure()) return;
        for (const char* stage : {"window-fits", "detail", "editor-fits", "editor-closed", "history-fits"}) {
            ASSERT_TRUE(on.reached(script, stage));
            const std::string reached = stage;
            if (reached == "editor-fits" || reached == "history-fits") {
                on.screenshot(("x11-" + reached + "-" + width + "x" + height + ".png").c_str());
                ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "Escape"}), 0);
            }
        }
        ASSERT_TRUE(on.reached(script, "history-closed"));
        EXPECT_TRUE(on.end(app));
    }
}

// On X11 a line edit takes Ctrl+E for the end of its line; in the search field the key
// still reaches Edit Entry.
TEST(CalventoOnX11, EditEntrysShortcutAnswersInTheSearchField) {
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "searchedit", database.string()}), true);
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "detail"));
    ASSERT_TRUE(on.reached(script, "searching"));
    EXPECT_TRUE(on.reached(script, "editor"));
    on.screenshot("x11-search-field-edit-entry.png");
    EXPECT_TRUE(on.end(app));
}

// A database created from the list's empty state: the form, then the path typed into the
// save dialog; the new database opens in the workspace and the peer opens the file.
TEST(CalventoOnX11, ADatabaseCreatedThroughTheSaveDialogOpensHereAndInThePeer) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    ProgramOnDisplay on;
    const auto database = on.home / "Created Vault.kdbx";
    const std::string password = "tangerine orbit 7 lantern";
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "create", database.string(), password}), true);
    for (std::string stage : {"empty", "form", "filled", "save-panel", "unlocked"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (stage == "save-panel") on.screenshot("x11-create-save-dialog.png");
    }
    on.screenshot("x11-create-opened.png");
    EXPECT_TRUE(on.end(app));
    // The root group is named after the file; the peer refuses another password.
    auto info = peerOutput("db-info '" + database.string() + "'", password);
    EXPECT_NE(info.find("Cipher: AES 256-bit"), std::string::npos) << info;
    EXPECT_NE(info.find("KDF: Argon2id"), std::string::npos) << info;
    auto xml = peerOutput("export -f xml '" + database.string() + "'", password);
    EXPECT_NE(xml.find("<Name>Created Vault</Name>"), std::string::npos) << xml.substr(0, 2000);
    EXPECT_EQ(peerOutput("db-info '" + database.string() + "'", "not the password").find("Cipher:"),
              std::string::npos);
}

// An edit left open in the editor when logind asks the session to lock (dbusmock on a
// system bus of the test's own): "Save and Lock" saves the new title, with the old one as
// one more history version, and the unlock screen shows.
TEST(CalventoOnX11, LogindsLockSavesAnOpenEditWhenAsked) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    constexpr const char* login1 = "org.freedesktop.login1";
    constexpr const char* sessionPath = "/org/freedesktop/login1/session/c1";
    testsupport::PrivateSystemBus bus;
    bus.startMock({"-t", "logind"}, login1);
    g_variant_unref(bus.call(login1, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                             g_variant_new("(ssusb)", "c1", "seat0", static_cast<guint32>(::getuid()), "user", TRUE)));
    ProgramOnDisplay on;
    for (auto& variable : on.environment)
        if (variable.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) variable = "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address();
    on.environment.push_back("XDG_SESSION_ID=c1");
    auto database = on.database("KeepassxcImported.kdbx");  // KDBX 4, made by KeePassXC
    const auto versionsBefore = historyVersions(database);
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "editlock", database.string()}), true);
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* stage : {"detail", "editor", "typed"}) ASSERT_TRUE(on.reached(script, stage));
    g_variant_unref(bus.call(login1, sessionPath, "org.freedesktop.login1.Session", "Lock", nullptr));
    ASSERT_TRUE(on.reached(script, "lock-prompt"));
    ASSERT_TRUE(on.reached(script, "locked"));
    ASSERT_TRUE(on.reached(script, "saved"));
    on.screenshot("x11-locked-after-save-and-lock.png");
    EXPECT_TRUE(on.end(app));
    auto shown = peerOutput("show '" + database.string() + "' 'Codes/Renamed Entry'");
    EXPECT_NE(shown.find("Title: Renamed Entry"), std::string::npos) << shown;
    EXPECT_EQ(historyVersions(database), versionsBefore + 1);
}

// A save the file system refuses (the file-size limit, its signal ignored: EFBIG) says so,
// keeps the edit behind the unsaved-changes banner, and the lock alert's "Lock and Discard"
// returns to the unlock screen with the file as it was.
TEST(CalventoOnX11, AFailedSaveIsReportedAndLockAndDiscardLeavesTheFile) {
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    auto before = fileBytes(database);
    auto limited = on.command({"/bin/bash", "-c", std::string("trap '' XFSZ; ulimit -f 1; exec ") + CALVENTO_APP_BINARY});
    testing::ChildProcess app(limited, false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "savefail", database.string()}), true);
    deleteTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "save-error"));
    ASSERT_TRUE(on.reached(script, "unsaved"));
    on.screenshot("x11-workspace-unsaved.png");
    ASSERT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "ctrl+l"}), 0);
    ASSERT_TRUE(on.reached(script, "lock-alert"));
    ASSERT_TRUE(on.reached(script, "locked"));
    on.screenshot("x11-workspace-locked-after-discard.png");
    EXPECT_TRUE(on.end(app));
    EXPECT_EQ(fileBytes(database), before);
}

// The detail's password behind polkit (dbusmock's authority on a system bus of the test's
// own): copied while it allows, the clipboard offering the hint that keeps the password out
// of clipboard histories; revealed; once it refuses, the master password is asked for
// instead and a cancel leaves the password hidden.
TEST(CalventoOnX11, ThePasswordIsCopiedAndRevealedOnlyWhilePolkitAllows) {
    testsupport::PrivateSystemBus system;
    system.startPolkit();
    system.setAllowed({"qx.lume.calvento.device-owner"});
    // The copy is read back after "copied": the clipboard keeps it for the longest time offered.
    ProgramOnDisplay on(R"({"Tessaly.clipboardTimeout": "1 Minute"})");
    on.useSystemBus(system.address());
    auto database = on.database("KeepassxcImported.kdbx");
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "detail", on.gates().string()}), true);
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "copy"));
    ASSERT_TRUE(on.reached(script, "copied"));
    // The clipboard is the program's until it clears it: xclip asks the owner directly.
    const auto targets = on.output("xclip -o -selection clipboard -t TARGETS");
    EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
    EXPECT_EQ(on.output("xclip -o -selection clipboard; echo"), "p<>ss\n");
    ASSERT_TRUE(on.reached(script, "reveal"));
    ASSERT_TRUE(on.reached(script, "revealed"));
    on.screenshot("x11-detail-revealed.png");

    system.setAllowed({});
    on.openGate("denied");
    ASSERT_TRUE(on.reached(script, "hide"));
    ASSERT_TRUE(on.reached(script, "hidden"));
    ASSERT_TRUE(on.reached(script, "ask"));
    ASSERT_TRUE(on.reached(script, "asked"));
    on.screenshot("x11-detail-reveal-asks-master-password.png");
    // A wrong password once the window manager gave the prompt the focus: the prompt stays
    // and says so. Then Escape.
    ASSERT_EQ(on.run({"xdotool", "search", "--sync", "--name", "Enter Master Password", "windowactivate", "--sync"}), 0);
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "not the password"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "told-wrong"));
    on.screenshot("x11-detail-master-password-wrong.png");
    ASSERT_EQ(on.run({"xdotool", "key", "Escape"}), 0);
    ASSERT_TRUE(on.reached(script, "still-hidden"));
    on.screenshot("x11-detail-still-hidden.png");
    EXPECT_TRUE(on.end(app));
}

// The attachment's preview file under the runtime folder, if one is there.
std::optional<std::filesystem::path> previewFile(const ProgramOnDisplay& on) {
    const auto root = on.home / "runtime" / "Calvento" / "attachment-previews";
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
        if (entry.is_regular_file() && entry.path().filename() == "data.bin") return entry.path();
    return std::nullopt;
}

void expectPrivatePreview(const ProgramOnDisplay& on) {
    auto file = previewFile(on);
    ASSERT_TRUE(file) << "no preview written";
    struct stat status {};
    ASSERT_EQ(::stat(file->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file->parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    std::ifstream in(*file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kdbx 4 attachment");
}

// An attachment's preview is a private file under the runtime folder for as long as it shows:
// gone when the preview closes, when the screen saver locks the database, and when the
// program killed with it open starts again.
TEST(CalventoOnX11, TheAttachmentPreviewFileLivesOnlyWhileItShows) {
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    std::optional<testing::ChildProcess> app;
    app.emplace(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "preview", on.gates().string()}), true);
    selectTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(on.reached(script, "open"));
    ASSERT_TRUE(on.reached(script, "previewing"));
    on.screenshot("x11-attachment-preview.png");
    expectPrivatePreview(on);
    on.openGate("close");
    ASSERT_TRUE(on.reached(script, "close"));
    ASSERT_TRUE(on.reached(script, "closed"));
    EXPECT_EQ(previewFile(on), std::nullopt) << "closing the preview removes its file";

    on.openGate("again");
    ASSERT_TRUE(on.reached(script, "open-again"));
    ASSERT_TRUE(on.reached(script, "previewing-again"));
    expectPrivatePreview(on);
    // The screen saver starting locks the database, preview and all.
    ASSERT_EQ(on.run({"dbus-send", "--session", "--type=signal", "/org/freedesktop/ScreenSaver",
                      "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"}),
              0);
    ASSERT_TRUE(on.reached(script, "locked"));
    EXPECT_EQ(previewFile(on), std::nullopt) << "the lock removes the preview";
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    for (const char* stage : {"unlocked-again", "group-again", "selected-again", "open-third", "previewing-third"})
        ASSERT_TRUE(on.reached(script, stage));
    expectPrivatePreview(on);

    // Killed with the preview open, the file stays behind until the next start.
    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    app->wait();
    app.reset();
    EXPECT_NE(previewFile(on), std::nullopt);
    app.emplace(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess again(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "quit"}), true);
    ASSERT_TRUE(on.reached(again, "ready"));
    EXPECT_EQ(previewFile(on), std::nullopt) << "the next start removes what a killed run left";
    EXPECT_TRUE(on.end(*app));
}

// Closing the window with an edit not yet saved asks first. The delete's save hits the
// file-size limit (soft only, its signal ignored), so the edit waits behind the unsaved
// banner and no sheet stands in the way; Alt+F4 goes through the window manager. The prompt
// is answered with `button`; `liftLimit` lets the save through before the answer.
struct ClosedWithUnsavedEdit {
    std::string before, after, listing;
    int exitStatus = -1;
};

ClosedWithUnsavedEdit closeWithAnUnsavedDelete(const std::string& button, bool liftLimit) {
    ClosedWithUnsavedEdit result;
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    result.before = fileBytes(database);
    testing::ChildProcess app(
        on.command({"/bin/bash", "-c", std::string("trap '' XFSZ; ulimit -S -f 1; exec ") + CALVENTO_APP_BINARY}),
        false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "closeunsaved", button}), true);
    deleteTheEntry(on, script, database);
    if (::testing::Test::HasFatalFailure()) return result;
    EXPECT_TRUE(on.reached(script, "save-error"));
    EXPECT_TRUE(on.reached(script, "unsaved"));
    if (liftLimit) {
        EXPECT_EQ(on.run({"prlimit", "--pid", std::to_string(app.pid()), "--fsize=unlimited:"}), 0);
    }
    EXPECT_EQ(on.run({"xdotool", "key", "--clearmodifiers", "alt+F4"}), 0);
    EXPECT_TRUE(on.reached(script, "close-prompt"));
    EXPECT_TRUE(on.reached(script, "gone"));
    const auto ended = on.ended(app);
    EXPECT_TRUE(ended);
    result.exitStatus = ended ? 0 : -1;
    result.after = fileBytes(database);
    result.listing = listedByPeer(database);
    return result;
}

TEST(CalventoOnX11, ClosingWithAnUnsavedEditAsksAndDontSaveLeavesTheFile) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    auto closed = closeWithAnUnsavedDelete("Don\u2019t Save", false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(closed.exitStatus, 0) << "the program ended by itself";
    EXPECT_EQ(closed.after, closed.before);
    EXPECT_NE(closed.listing.find("Codes/\n  With code"), std::string::npos) << closed.listing;
}

TEST(CalventoOnX11, ClosingWithAnUnsavedEditAsksAndSaveWritesTheFile) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    auto closed = closeWithAnUnsavedDelete("Save", true);
    if (HasFatalFailure()) return;
    EXPECT_EQ(closed.exitStatus, 0) << "the program ended by itself";
    EXPECT_NE(closed.after, closed.before);
    EXPECT_NE(closed.listing.find("Recycle Bin/\n  With code"), std::string::npos) << closed.listing;
    EXPECT_EQ(closed.listing.find("Codes/\n  With code"), std::string::npos) << closed.listing;
}

// An otpauth link opened on the desktop: xdg-open finds the program through its desktop
// entry (the installed one, started from this build) and a mimeapps.list of the test's own;
// the second start hands the link to the running program, whose sheet stores the code in a
// new entry of the chosen group. The peer reads the code's settings from the saved file.
TEST(CalventoOnX11, AnOTPAuthLinkOpenedOnTheDesktopBecomesANewEntrysCode) {
    if (std::system("command -v keepassxc-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "keepassxc-cli is missing";
    ProgramOnDisplay on;
    auto database = on.database("KeepassxcImported.kdbx");
    std::filesystem::create_directories(on.home / "data" / "applications");
    {
        std::ifstream installed(std::filesystem::path(CALVENTO_SOURCE_DIR) / "Tessaly/app/desktop/qx.lume.calvento.desktop");
        std::ofstream entry(on.home / "data" / "applications" / "qx.lume.calvento.desktop");
        for (std::string line; std::getline(installed, line);) {
            entry << (line.starts_with("Exec=") ? std::string("Exec=") + CALVENTO_APP_BINARY + " %U" : line) << '\n';
        }
    }
    std::filesystem::create_directories(on.home / "config");
    std::ofstream(on.home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/otpauth=qx.lume.calvento.desktop\n";

    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(
        on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "otpauth", database.string()}), true);
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "unlocked"));

    const std::string link = "otpauth://totp/Example:alice%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example"
                             "&algorithm=SHA256&digits=8&period=60";
    ASSERT_EQ(on.run({"xdg-open", link}), 0);
    for (std::string stage : {"enrollment", "group", "editor", "saved"}) {
        ASSERT_TRUE(on.reached(script, stage));
        if (stage == "enrollment") on.screenshot("x11-otpauth-sheet.png");
    }
    EXPECT_TRUE(on.end(app));

    auto otp = peerOutput("show -a otp '" + database.string() + "' 'Codes/Example'");
    for (const char* setting : {"secret=JBSWY3DPEHPK3PXP", "algorithm=SHA256", "digits=8", "period=60"}) {
        EXPECT_NE(otp.find(setting), std::string::npos) << setting << " in " << otp;
    }
    auto shown = peerOutput("show -a UserName '" + database.string() + "' 'Codes/Example'");
    EXPECT_EQ(shown, "alice@example.com\n");
}

#ifdef AUTOTYPE_QT_TEST_FIELD
// The hotkey over another program's field: the picker, a search, the master password asked
// for where the device owner cannot be checked, then the entry typed into the field.
TEST(CalventoOnX11, TheHotkeyTypesAnEntryIntoAnotherProgram) {
    ProgramOnDisplay on(R"({"Tessaly.autoTypeHotkey": "Ctrl+Alt+K"})");
    auto database = on.database();
    testing::ChildProcess app(on.command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(on.command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "autotype"}), true);
    ASSERT_TRUE(on.reached(script, "ready"));
    ASSERT_EQ(on.run({CALVENTO_APP_BINARY, database.string()}), 0);
    ASSERT_TRUE(on.reached(script, "opened"));
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "unlocked"));

    // The field in front, as the user's program would be.
    testing::TestField field("Sign in", AUTOTYPE_QT_TEST_FIELD);
    ManualClock clock;
    X11Workspace workspace(static_cast<std::int32_t>(::getpid()), std::make_shared<ManualScheduler>(clock),
                           on.display.name());
    auto target = workspace.targetForWindow(field.window());
    ASSERT_TRUE(target);
    ASSERT_TRUE(testing::bringForward(workspace, *target));

    ASSERT_EQ(on.run({"xdotool", "key", "ctrl+alt+k"}), 0);
    ASSERT_TRUE(on.reached(script, "picker"));
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "Inbox"}), 0);
    ASSERT_TRUE(on.reached(script, "found"));
    on.screenshot("x11-auto-type-picker.png");
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(on.reached(script, "prompt"));
    on.screenshot("x11-auto-type-master-password.png");
    ASSERT_EQ(on.run({"xdotool", "type", "--delay", "0", "fixture"}), 0);
    ASSERT_EQ(on.run({"xdotool", "key", "Return"}), 0);

    // The default sequence: user name, Tab (the lone field keeps the focus), password, Return.
    const std::string expected = "alice2second s\xC3\xAB" "cret";
    EXPECT_EQ(field.waitForText(expected, 30000), expected);
    on.screenshot("x11-auto-type-typed.png");
    EXPECT_TRUE(on.end(app));
}
#endif

#endif

}  // namespace
}  // namespace tessaly
