#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "X11TestSession.hpp"

namespace tessaly {
namespace {

#ifdef CALVENTO_APP_BINARY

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
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
        u32(static_cast<std::uint32_t>(crc));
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

// The real program on a display with a window manager and the accessibility bus: found
// through AT-SPI, given a KeePassXC-made database by a second start, driven by a shortcut.
TEST(CalventoOnX11, ASecondStartOpensAFileAndTheCloseShortcutReturnsToTheList) {
    testing::X11TestDisplay display("1280x800x24");
    auto home = std::filesystem::temp_directory_path() / ("calvento-x11-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    auto database = home / "KeepassxcEdited.kdbx";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made/KeepassxcEdited.kdbx", database);

    testing::ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
    auto address = bus.readLine(30000);
    ASSERT_TRUE(address && !address->empty());
    std::vector<std::string> environment = {
        "/usr/bin/env",
        "DISPLAY=" + display.name(),
        "DBUS_SESSION_BUS_ADDRESS=" + *address,
        "QT_QPA_PLATFORM=xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "CALVENTO_APP_GROUP_CONTAINER=" + (home / "container").string(),
        // The program is ended by a signal: nothing to report at its exit.
        "ASAN_OPTIONS=detect_leaks=0",
    };
    auto command = [&](std::vector<std::string> arguments) {
        auto all = environment;
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    };

    testing::ChildProcess app(command({CALVENTO_APP_BINARY}), false);
    testing::ChildProcess script(command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT}), true);
    EXPECT_EQ(script.readLine(90000), "ready");

    testing::ChildProcess second(command({CALVENTO_APP_BINARY, database.string()}), false);
    EXPECT_EQ(exitCode(second.wait()), 0) << "the second start hands over and ends";
    EXPECT_EQ(script.readLine(90000), "opened");

    X11Connection connection(display.name());
    saveScreenshot(connection, std::filesystem::path(CALVENTO_SCREENSHOTS_DIR) / "x11-database-opened.png");
    testing::ChildProcess key(command({"xdotool", "key", "--clearmodifiers", "ctrl+shift+w"}), false);
    EXPECT_EQ(exitCode(key.wait()), 0);
    EXPECT_EQ(script.readLine(90000), "closed");
    saveScreenshot(connection, std::filesystem::path(CALVENTO_SCREENSHOTS_DIR) / "x11-database-closed.png");

    app.stop();
    bus.stop();
    std::filesystem::remove_all(home);
}

#endif

}  // namespace
}  // namespace tessaly
