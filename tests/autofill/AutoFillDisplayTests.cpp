#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Tessaly/storage/Bookmark.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/HeadlessChromium.hpp"
#include "support/KeepassxcCli.hpp"
#include "x11/X11TestSession.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using nlohmann::json;

constexpr const char* typedPassword = "h\u20ACllo pw";
constexpr const char* mailAnswer = "{\"password\":{\"user\":\"bob\",\"password\":\"mail s\u20ACcret\"}}";
// The id the test extension's manifest key gives it: the extension the build lets in.
constexpr const char* extensionOrigin = "chrome-extension://" CALVENTO_BROWSER_EXTENSION_ID "/";

// Gives the keysym a spare key of the display's map before any client reads the map.
// xdotool binds a key of its own for each character missing from the map and unbinds it
// right after; Qt fetches the map when it learns of the change, which by then may have been
// undone, and types another character.
void bindSpareKey(X11Connection& connection, xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection.get(), xcb_get_keyboard_mapping(connection.get(), setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    ASSERT_TRUE(reply);
    const int perKey = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int index = count - 1; index >= 0; --index) {
        const xcb_keysym_t* key = keysyms + index * perKey;
        if (std::all_of(key, key + perKey, [](xcb_keysym_t k) { return k == 0; })) {
            std::vector<xcb_keysym_t> bound(static_cast<std::size_t>(perKey), keysym);
            xcb_change_keyboard_mapping(connection.get(), 1, static_cast<xcb_keycode_t>(setup->min_keycode + index),
                                        static_cast<std::uint8_t>(perKey), bound.data());
            break;
        }
    }
    std::free(reply);
    connection.sync();
}

// The program under an X server and window manager of the test's own (started per test and
// waited for by X events, never by sleeping), driven by xdotool as a user's keyboard.
class AutoFillDisplayTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        try {
            display.emplace();
        } catch (const std::exception& error) {
            FAIL() << error.what() << " (scripts/install-deps.sh installs Xvfb and openbox)";
        }
        X11Connection connection(display->name());
        bindSpareKey(connection, 0x20AC);  // EuroSign
        // libxkbcommon-x11 hands strndup a buffer without a terminating zero, which strict
        // string checks report although strndup reads no further than its length. Only the
        // program and the browser started below see these.
        savedEnvironment("ASAN_OPTIONS");
        savedEnvironment("QT_QPA_PLATFORM");
        ::setenv("ASAN_OPTIONS", "detect_leaks=1:detect_stack_use_after_return=1", 1);
        ::unsetenv("QT_QPA_PLATFORM");
        // The keepassxc-cli-made database, listed and copied into the container as the
        // application leaves it.
        auto bytes = storage::readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "autofill" / "AutoFill.kdbx");
        fs::path file = userFiles / "AutoFill.kdbx";
        writeFile(file, std::string(bytes.begin(), bytes.end()));
        reference = makeReference("AutoFill.kdbx");
        reference.bookmarkData = storage::Bookmark::create(file);
        ASSERT_TRUE(DatabaseListStore::save({reference}));
        DatabaseListStore::writeManagedCopy(bytes, reference);
    }

    void TearDown() override {
        if (child > 0 && ::waitpid(child, nullptr, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        for (const auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        display.reset();
        ::unsetenv("DISPLAY");
        StorageTest::TearDown();
    }

    void savedEnvironment(const char* name) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    // Starts the program with the request; its answer is read by finish().
    void start(const std::string& request) {
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        child = ::fork();
        if (child == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            int log = ::open((root / "autofill.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDERR_FILENO);
            ::execl(CALVENTO_AUTOFILL_BINARY, CALVENTO_AUTOFILL_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
        [[maybe_unused]] auto written = ::write(input, request.data(), request.size());
    }

    // The answer, once the program closed its output; a program still running after two
    // minutes is killed, so a stuck window fails the test instead of hanging it.
    std::string finish() {
        std::string answer;
        char buffer[1024];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                ::kill(child, SIGKILL);
                break;
            }
            ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(input);
        ::close(output);
        ::waitpid(child, nullptr, 0);
        child = -1;
        return answer;
    }

    // The window named exactly so, once it is mapped; empty when none came in time.
    std::string window(const std::string& title) {
        auto found = runShell("timeout 120 xdotool search --sync --onlyvisible --name " +
                              shellQuoted("^" + title + "$") + " 2>/dev/null | head -n 1");
        std::string id = found ? found->substr(0, found->find('\n')) : "";
        return !id.empty() && std::isdigit(static_cast<unsigned char>(id[0])) ? id : "";
    }

    void xdotool(const std::string& arguments) {
        ASSERT_TRUE(runShell("xdotool " + arguments + " 2>/dev/null")) << arguments << log();
    }

    // Brings the unlock dialog forward and types into its password field.
    void typeIntoUnlock(const std::string& text, const std::string& finalKey) {
        std::string dialog = window("Unlock Calvento");
        ASSERT_FALSE(dialog.empty()) << log();
        xdotool("windowactivate --sync " + dialog);
        if (!text.empty()) xdotool("type --delay 30 " + shellQuoted(text));
        xdotool("key " + finalKey);
    }

    // Appended, not "\n" + text: GCC 12 reads that insert as an overlapping copy (-Wrestrict).
    std::string log() const {
        std::string text = "\n";
        text += readText(root / "autofill.log");
        return text;
    }

    std::string requestForMail() const {
        return R"({"entryPoint":"prepareInterfaceToProvideCredentialForIdentity","identity":{"type":"password",)"
               R"("serviceIdentifier":{"identifier":"example.com","type":"domain"},"user":"bob","recordIdentifier":"v2:)" +
               reference.id.string() + R"(:21212121-2121-2121-2121-212121212121"}})";
    }

    std::optional<X11TestDisplay> display;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    DatabaseReference reference;
    pid_t child = -1;
    int input = -1, output = -1;
};

TEST_F(AutoFillDisplayTest, TheTypedPasswordUnlocksAndReturnFills) {
    start(requestForMail());
    typeIntoUnlock(typedPassword, "Return");
    EXPECT_EQ(finish(), std::string(mailAnswer) + "\n") << log();
}

TEST_F(AutoFillDisplayTest, EscapeCancelsTheUnlock) {
    start(requestForMail());
    typeIntoUnlock("half typed", "Escape");
    EXPECT_EQ(finish(), "{\"cancel\":1}\n") << log();
}

TEST_F(AutoFillDisplayTest, ClosingTheWindowCancels) {
    start(requestForMail());
    std::string main = window("Calvento \u2013 example.com");
    ASSERT_FALSE(main.empty()) << log();
    // What a window manager sends for the close button, while the unlock dialog is open.
    X11Connection connection(display->name());
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(main));
    event.type = connection.atom("WM_PROTOCOLS");
    event.data.data32[0] = connection.atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection.get(), 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    connection.sync();
    EXPECT_EQ(finish(), "{\"cancel\":1}\n") << log();
}

// One HTTP POST on a loopback port: how the test extension hands back what it received.
class ReportListener {
public:
    ReportListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ReportListener() { ::close(fd_); }
    int port() const { return port_; }

    // The body of the first POST, waiting until the deadline at most.
    std::optional<std::string> receive(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto left = [&] {
            return static_cast<int>(std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        };
        while (left() > 0) {
            pollfd listening{fd_, POLLIN, 0};
            if (::poll(&listening, 1, left()) <= 0) continue;
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            std::optional<std::string> body;
            while (!body && left() > 0) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, left()) <= 0) break;
                char buffer[4096];
                ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                body = completeBody(request);
            }
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto written = ::write(connection, reply, sizeof reply - 1);
            ::close(connection);
            if (body && request.starts_with("POST ")) return body;
        }
        return std::nullopt;
    }

private:
    static std::optional<std::string> completeBody(const std::string& request) {
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        std::size_t length = 0;
        std::string headers = request.substr(0, end);
        for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = headers.find("content-length:"); at != std::string::npos) {
            length = std::stoul(headers.substr(at + 15));
        }
        if (request.size() < end + 4 + length) return std::nullopt;
        return request.substr(end + 4, length);
    }

    int fd_ = -1;
    int port_ = 0;
};

// A browser as the real caller, set up as a user does: Calvento's list turns AutoFill on (the
// tip's button, pressed on the accessibility bus), which writes the host manifest into the
// browser's folder naming the provider where the build left it (scripts/run.sh starts the
// program from the build tree). Chromium's test extension then asks that host for the
// password; the window's unlock is typed, and the answer comes back in the browser's framing.
TEST_F(AutoFillDisplayTest, ABrowserGetsThePasswordThroughTheManifestCalventoWrote) {
    ASSERT_TRUE(fs::exists(HeadlessChromium::program)) << "scripts/install-deps.sh installs chromium";
    const fs::path work = root / "browser";
    const fs::path config = root / "config";
    fs::create_directories(config / "chromium");  // the browser is set up for this user
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    // Room for the main window.
    display.reset();
    display.emplace("1280x800x24");
    {
        X11Connection connection(display->name());
        bindSpareKey(connection, 0x20AC);
    }

    {
        ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
        auto address = bus.readLine(30000);
        ASSERT_TRUE(address && !address->empty()) << "no session bus";
        auto command = [&](std::vector<std::string> arguments) {
            std::vector<std::string> all{"/usr/bin/env",
                                         "DBUS_SESSION_BUS_ADDRESS=" + *address,
                                         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string(),
                                         "QT_QPA_PLATFORM=xcb",
                                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                         "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                                         "XDG_CONFIG_HOME=" + config.string()};
            all.insert(all.end(), arguments.begin(), arguments.end());
            return all;
        };
        ChildProcess app(command({CALVENTO_APP_BINARY}), false);
        ChildProcess script(command({"/usr/bin/python3", CALVENTO_ATSPI_SCRIPT, "autofill"}), true);
        EXPECT_EQ(script.readLine(90000), "tip");
        EXPECT_EQ(script.readLine(90000), "turned-on");
        // Ended as the session ends it: it quits by itself, its leaks checked at its exit.
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        const auto status = app.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(120));
        ASSERT_TRUE(status) << "the program did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        bus.stop();
    }
    const fs::path written = config / "chromium" / "NativeMessagingHosts" / "qx.lume.calvento.autofill.json";
    ASSERT_TRUE(fs::exists(written)) << "turning on wrote no manifest";
    json manifest = json::parse(readText(written), nullptr, false);
    EXPECT_TRUE(fs::equivalent(manifest.value("path", ""), CALVENTO_AUTOFILL_BINARY)) << manifest.dump();
    EXPECT_EQ(manifest["allowed_origins"], json::array({extensionOrigin})) << manifest.dump();

    fs::create_directories(work);
    fs::copy(fs::path(CALVENTO_FIXTURES_DIR) / "autofill-extension", work / "extension", fs::copy_options::recursive);
    const std::string host = "qx.lume.calvento.autofill";
    ReportListener listener;
    std::ofstream(work / "extension" / "config.json")
        << json{{"host", host}, {"port", listener.port()}, {"request", json::parse(requestForMail())}}.dump();

    // The browser's own folder is the profile: Chromium reads the user's hosts from there.
    HeadlessChromium browser(work / "extension", config / "chromium", work / "chromium.log");
    ASSERT_TRUE(browser.started());
    std::string dialog = window("Unlock Calvento");
    ASSERT_FALSE(dialog.empty()) << "no unlock dialog; see " << (work / "chromium.log");
    xdotool("windowactivate --sync " + dialog);
    xdotool("type --delay 30 " + shellQuoted(typedPassword));
    xdotool("key Return");
    auto report = listener.receive(std::chrono::seconds(120));
    ASSERT_TRUE(report) << "no report from the extension; see " << (work / "chromium.log");
    EXPECT_EQ(json::parse(*report, nullptr, false), (json{{"answer", json::parse(mailAnswer)}})) << *report;
}

}  // namespace
}  // namespace tessaly
