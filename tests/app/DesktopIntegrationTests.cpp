/*
 * Checks how the program meets the desktop around it: the desktop entry and MIME definition
 * through the system's own tools, the command line as a parser and as a started program, and the
 * single instance on D-Bus. Child processes mostly go through run, which hands back the exit code
 * and, if asked, the text. The D-Bus tests share a fixture with a private bus and one environment
 * for the instances they start. There waitForOwner has to succeed before a second start or a
 * signal, since only then can the first instance be reached.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "Tessaly/app/desktop/CommandLine.hpp"
#include "Tessaly/app/desktop/SingleInstance.hpp"
#include "Tessaly/ui/entry/EntryDrag.hpp"

namespace tessaly {
namespace {

const QString desktopFolder = QString::fromUtf8(CALVENTO_SOURCE_DIR) + "/Tessaly/app/desktop";
const QString fixture = QString::fromUtf8(CALVENTO_FIXTURES_DIR) + "/keepassxc-made/KeepassxcEdited.kdbx";

// Runs a program to its end; its exit code, or -1 when it could not start.
int run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = {},
        QString* output = nullptr) {
    QProcess process;
    // An empty environment means the child inherits the test's own.
    if (!environment.isEmpty()) process.setProcessEnvironment(environment);
    // With both channels merged, a message is found in the output whether the program wrote it to
    // stdout or stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted()) return -1;
    process.waitForFinished(120000);
    if (output) *output = QString::fromUtf8(process.readAll());
    // A crash gives -1 as well, because exitCode has no meaning after one.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(DesktopIntegration, TheDesktopEntryValidatesAndNamesBothTypes) {
    QString output;
    QString entry = desktopFolder + "/qx.lume.calvento.desktop";
    EXPECT_EQ(run("desktop-file-validate", {entry}, {}, &output), 0) << output.toStdString();
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains("MimeType=application/x-keepass2;x-scheme-handler/otpauth;"));
    EXPECT_TRUE(text.contains("Exec=calvento %U"));
}

TEST(DesktopIntegration, ArgumentsOptionsAndFilesThatLookLikeThem) {
    using Action = CommandLine::Request::Action;
    struct Row {
        std::vector<std::string> arguments;
        Action action;
        std::vector<std::string> operands;
    };
    // A help or version option wins even beside a file, and those rows expect no operands. After
    // "--" everything is an operand, so {"--", "--help", "-x.kdbx"} runs with the last two as
    // files, and a lone "-" is an operand too.
    const std::vector<Row> rows = {
        {{}, Action::run, {}},
        {{"a.kdbx", "otpauth://totp/x?secret=AA"}, Action::run, {"a.kdbx", "otpauth://totp/x?secret=AA"}},
        {{"--help"}, Action::help, {}},
        {{"a.kdbx", "-h"}, Action::help, {}},
        {{"--version", "a.kdbx"}, Action::version, {}},
        {{"--", "--help", "-x.kdbx"}, Action::run, {"--help", "-x.kdbx"}},
        {{"-"}, Action::run, {"-"}},
        {{"--frobnicate", "a.kdbx"}, Action::refuse, {}},
    };
    for (const auto& row : rows) {
        auto request = CommandLine::parse(row.arguments);
        EXPECT_EQ(request.action, row.action) << ::testing::PrintToString(row.arguments);
        EXPECT_EQ(request.operands, row.operands) << ::testing::PrintToString(row.arguments);
    }
    EXPECT_EQ(CommandLine::parse({"--frobnicate"}).unknownOption, "--frobnicate");
    // Before Qt took its options out, another program's options are passed over.
    EXPECT_EQ(CommandLine::parse({"-platform", "offscreen"}, false).action, Action::run);
}

TEST(DesktopIntegration, HelpAndVersionAnswerWithoutADisplayOrAWindow) {
    auto environment = QProcessEnvironment::systemEnvironment();
    // With no display and no platform chosen, a Qt GUI application cannot start, so exit code 0
    // shows that both options are answered before the GUI is needed.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    QString output;
    EXPECT_EQ(run(CALVENTO_APP_BINARY, {"--help"}, environment, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Usage:")) << output.toStdString();
    EXPECT_FALSE(output.contains("Open Database")) << output.toStdString();
    EXPECT_EQ(run(CALVENTO_APP_BINARY, {"--version"}, environment, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.startsWith("Calvento ")) << output.toStdString();
    // The offscreen platform needs no display, so the exit code 2 below comes from the option and
    // not from a GUI that failed to start.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(run(CALVENTO_APP_BINARY, {"--frobnicate"}, environment, &output), 2) << output.toStdString();
    EXPECT_TRUE(output.contains("unknown option --frobnicate")) << output.toStdString();
}

TEST(DesktopIntegration, MimeDefinitionClassifiesAKdbxWithoutExtension) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QString packages = data.path() + "/mime/packages";
    std::filesystem::create_directories(packages.toStdString());
    // update-mime-database reads the XML files in the packages folder below the directory it is
    // given, so the definition has to lie there before the call.
    ASSERT_TRUE(QFile::copy(desktopFolder + "/qx.lume.calvento.xml", packages + "/qx.lume.calvento.xml"));
    QString output;
    ASSERT_EQ(run("update-mime-database", {data.path() + "/mime"}, {}, &output), 0) << output.toStdString();
    // Without an extension no file name pattern can match, which leaves the content to decide.
    QString unnamed = data.path() + "/vault";
    ASSERT_TRUE(QFile::copy(fixture, unnamed));
    QString other = data.path() + "/notes";
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the file is classified.
        std::ofstream(other.toStdString()) << "plain words\n";
    }

    // Only this definition is known to the child: no system database decides for it.
    auto classify = [&](const QString& file) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_DIRS", data.path());
        // This folder is never created, which keeps the user's own MIME definitions out of the
        // answer.
        environment.insert("XDG_DATA_HOME", data.path() + "/home");
        QString out;
        EXPECT_EQ(run(CALVENTO_MIME_CLASSIFY, {file, QString::fromUtf8(EntryDragItem::mimeType)}, environment, &out), 0)
            << out.toStdString();
        // The child answers in lines, the file's type first and the answer for the entry's type
        // second: "application/x-keepass2\njson\n" splits into "application/x-keepass2" and
        // "json".
        return std::pair(out.section('\n', 0, 0), out.section('\n', 1, 1));
    };
    EXPECT_EQ(classify(unnamed).first, "application/x-keepass2");
    const auto [otherType, entryReference] = classify(other);
    EXPECT_NE(otherType, "application/x-keepass2");
    // The dragged entry's type is declared too, as JSON.
    EXPECT_EQ(entryReference, "json");
}

TEST(DesktopIntegration, ArgumentsBecomeURIsAndBack) {
    // An argument that already is a URI passes unchanged, while a path becomes a file URI with its
    // space written as %20, and uriArgument turns that back.
    EXPECT_EQ(argumentURI("otpauth://totp/A?secret=JBSWY3DP"), "otpauth://totp/A?secret=JBSWY3DP");
    EXPECT_EQ(argumentURI("/tmp/My Vault.kdbx"), "file:///tmp/My%20Vault.kdbx");
    EXPECT_EQ(uriArgument("file:///tmp/My%20Vault.kdbx"), "/tmp/My Vault.kdbx");
    // The absolute form depends on the working directory, so only the start is compared: the third
    // slash already belongs to an absolute path.
    EXPECT_TRUE(argumentURI("relative.kdbx").startsWith("file:///"));
}

// A private session bus and a running calvento on it.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // Separate channels keep the daemon's warnings out of stdout, whose first line is read as
        // the address.
        bus.setProcessChannelMode(QProcess::SeparateChannels);
        // Without forking the daemon stays the child that QProcess knows, so TearDown signals the
        // right process. It prints its address to descriptor 1, which is stdout.
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.waitForStarted());
        ASSERT_TRUE(bus.waitForReadyRead(30000));
        address = QString::fromUtf8(bus.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());

        environment = QProcessEnvironment::systemEnvironment();
        // The instances must share this address to find each other, and the folders below keep
        // them away from the user's settings and databases.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        environment.insert("XDG_DATA_HOME", home.path() + "/data");
        environment.insert("CALVENTO_APP_GROUP_CONTAINER", home.path() + "/container");
        // The sanitizers' options are the test's own: the instance that hands over and ends
        // by itself is checked for leaks at its exit (the first one, ended by a signal, never
        // reaches it).
    }
    // The program is ended before the bus, so that it still has its connection while it quits.
    // This also runs after a failed assertion, hence the checks for processes that never started
    // or have already ended.
    void TearDown() override {
        if (first.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
            first.waitForFinished(30000);
        }
        if (bus.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(bus.processId()), SIGTERM);
            bus.waitForFinished(30000);
        }
    }

    // Waits (for bus signals, not for time) until the name has an owner.
    bool waitForOwner() {
        // The test joins the private bus under a connection name of its own, since the process's
        // default session bus would be another one.
        QDBusConnection connection = QDBusConnection::connectToBus(address, "single-instance-test");
        if (!connection.isConnected()) return false;
        // The watcher is set up before the name is looked up: a registration in between is then
        // seen by the lookup, and one after the lookup ends the loop.
        QDBusServiceWatcher watcher(applicationID, connection, QDBusServiceWatcher::WatchForRegistration);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
        // A program that dies at its start ends the wait at once and not after the full minute.
        QObject::connect(&first, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // a hung start fails, never waits forever
        if (!connection.interface()->isServiceRegistered(applicationID)) loop.exec();
        // The loop also ends on a timeout or when the program exits, so the owner is asked for
        // again.
        bool owned = connection.interface()->isServiceRegistered(applicationID);
        // Qt keeps named connections, and connectToBus would return the old one in the next round
        // of a test that calls this repeatedly.
        QDBusConnection::disconnectFromBus("single-instance-test");
        return owned;
    }

    QTemporaryDir home;
    QProcess bus;
    QProcess first;
    QString address;
    QProcessEnvironment environment;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsFileToTheRunningInstanceAndEnds) {
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(CALVENTO_APP_BINARY, {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitForOwner());

    QString copy = home.path() + "/Shared Vault.kdbx";
    ASSERT_TRUE(QFile::copy(fixture, copy));
    QString output;
    // This call blocks until the second process ends. Exit code 0 with the first still running
    // tells a hand-over from a second instance that stayed open.
    EXPECT_EQ(run(CALVENTO_APP_BINARY, {copy}, environment, &output), 0) << output.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    // The running instance added the file before it answered.
    QFile list(home.path() + "/container/database-list.json");
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_TRUE(list.readAll().contains("Shared Vault.kdbx"));

    // Without arguments a second start only brings the first forward.
    EXPECT_EQ(run(CALVENTO_APP_BINARY, {}, environment, &output), 0) << output.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

// The session ends its programs with SIGTERM, a closed terminal with SIGHUP, Ctrl+C with
// SIGINT: each ends the program through its own quit, with status 0 and its sanitizers'
// checks at exit, as soon as it has a name on the bus.
TEST_F(SingleInstanceTest, TheSessionsEndingSignalsQuitTheProgramWithStatusZero) {
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // One QProcess serves all three rounds, which works because each round waits for the exit
    // before the next start.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        first.start(CALVENTO_APP_BINARY, {});
        ASSERT_TRUE(first.waitForStarted());
        ASSERT_TRUE(waitForOwner());
        ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), signal), 0);
        ASSERT_TRUE(first.waitForFinished(120000));
        // An unhandled signal would end the process as CrashExit, so NormalExit proves that the
        // program caught it and left by itself.
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0);
    }
}

}  // namespace
}  // namespace tessaly
