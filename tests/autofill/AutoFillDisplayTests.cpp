#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstring>
#include <fstream>

#include "Tessaly/storage/Bookmark.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;

// Xvfb on a display it picks itself, ready once it has written the display's number.
class VirtualDisplay {
public:
    // Display numbers from a range of this process's own: the low ones may be taken by
    // servers this test cannot reach.
    VirtualDisplay() {
        static int started = 0;
        for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt)
            start(100 + (::getpid() * 7 + 11 * started++) % 800);
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    void start(int number) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            std::string display = ":" + std::to_string(number);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char buffer[32] = {};
        ssize_t n = ::read(ready[0], buffer, sizeof buffer - 1);
        ::close(ready[0]);
        if (n > 0) {
            name_ = ":" + std::string(buffer, static_cast<std::size_t>(n - (buffer[n - 1] == '\n' ? 1 : 0)));
            return;
        }
        // The number was taken: this server ended without a display.
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string name_;
};

bool available(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

class AutoFillDisplayTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Opt-in: on a machine shared with other X servers a fresh Xvfb is now and then not
        // reachable by its clients (see the README of tests/autofill).
        if (!std::getenv("CALVENTO_AUTOFILL_X11")) GTEST_SKIP() << "set CALVENTO_AUTOFILL_X11=1 to run";
        if (!available("Xvfb") || !available("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        display.emplace();
        ASSERT_FALSE(display->name().empty());
        ::setenv("DISPLAY", display->name().c_str(), 1);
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
        display.reset();
        ::unsetenv("DISPLAY");
        StorageTest::TearDown();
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
            ::unsetenv("QT_QPA_PLATFORM");
            // libxkbcommon-x11 hands strndup a buffer without a terminating zero, which strict
            // string checks report although strndup reads no further than its length.
            ::setenv("ASAN_OPTIONS", "detect_leaks=1:detect_stack_use_after_return=1", 1);
            ::execl(CALVENTO_AUTOFILL_BINARY, CALVENTO_AUTOFILL_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
        [[maybe_unused]] auto written = ::write(input, request.data(), request.size());
    }

    std::string finish() {
        std::string answer;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(output, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(input);
        ::close(output);
        ::waitpid(child, nullptr, 0);
        child = -1;
        programLog = readText(root / "autofill.log");
        return answer;
    }

    // The window named exactly so, once it is mapped (xdotool waits for it).
    std::string window(const std::string& title) {
        auto found = runShell("xdotool search --sync --onlyvisible --name " + shellQuoted("^" + title + "$") +
                              " 2>&1 | head -n 1");
        return found ? found->substr(0, found->find('\n')) : "";
    }

    void xdotool(const std::string& arguments) {
        ASSERT_TRUE(runShell("xdotool " + arguments + " 2>/dev/null")) << arguments << readText(root / "autofill.log");
    }

    std::string requestForMail() const {
        return R"({"entryPoint":"prepareInterfaceToProvideCredentialForIdentity","identity":{"type":"password",)"
               R"("serviceIdentifier":{"identifier":"example.com","type":"domain"},"user":"bob","recordIdentifier":"v2:)" +
               reference.id.string() + R"(:21212121-2121-2121-2121-212121212121"}})";
    }

    std::optional<VirtualDisplay> display;
    DatabaseReference reference;
    std::string programLog;
    pid_t child = -1;
    int input = -1, output = -1;
};

TEST_F(AutoFillDisplayTest, EscapeCancelsTheUnlock) {
    start(requestForMail());
    std::string dialog = window("Unlock Calvento");
    ASSERT_TRUE(!dialog.empty() && std::isdigit(static_cast<unsigned char>(dialog[0]))) << dialog << " on " << display->name() << " " << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "-") << readText(root / "autofill.log");
    xdotool("windowfocus --sync " + dialog);
    xdotool("key Escape");
    EXPECT_EQ(finish(), "{\"cancel\":1}\n");
}

TEST_F(AutoFillDisplayTest, ClosingTheWindowCancels) {
    start(requestForMail());
    std::string main = window("Calvento \u2013 example.com");
    ASSERT_FALSE(main.empty()) << readText(root / "autofill.log");
    // What a window manager sends for the close button.
    xcb_connection_t* connection = xcb_connect(display->name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection));
    auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
        xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(main));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
    EXPECT_EQ(finish(), "{\"cancel\":1}\n");
    xcb_disconnect(connection);
}

}  // namespace
}  // namespace tessaly
