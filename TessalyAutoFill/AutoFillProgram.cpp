/*
 * Takes one request from standard input to exactly one answer, either through a Qt window or by
 * draining two manually run queues. ProgramCompleter is where both routes meet: it writes the
 * first answer it is given and then tells its listener. The interactive route keeps its event loop
 * running until an answer is out and no save is running. SIGTERM and SIGHUP reach that loop as
 * bytes in a pipe and become a cancellation. The answer descriptor must be set aside, and the
 * signal handlers installed, before the request is read.
 */
#include "TessalyAutoFill/AutoFillProgram.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/autofill/AutoFillRequestCodec.hpp"
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/ui/autofill/views/AutoFillWindow.hpp"

namespace tessaly {
namespace {

namespace Codec = AutoFillRequestCodec;

// Writes the one answer; later ones are dropped.
class ProgramCompleter final : public CredentialProviderRequestCompleting {
public:
    ProgramCompleter(int fd, bool nativeMessaging) : fd_(fd), nativeMessaging_(nativeMessaging) {}

    // The empty default keeps the call in send() valid for headless and refused requests, which
    // set no listener.
    std::function<void()> onAnswered = [] {};
    bool answered() const { return answered_; }

    // The flag is set before the write and the callback, so an answer that arrives from within
    // either of them returns at once. The listener runs after the write, so the window is hidden
    // only when the answer has been handed over.
    void send(const Codec::Answer& answer) {
        if (answered_) return;
        answered_ = true;
        SecureString json = Codec::encode(answer);
        Codec::writeAnswer(fd_, json.view(), nativeMessaging_);
        onAnswered();
    }

    void cancelRequest(AutoFillCancelCode code) override { send(code); }
    void completeRequest(const AutoFillPasswordCredential& c) override { send(c); }
    void completeAssertionRequest(const AutoFillPasskeyAssertionCredential& c) override { send(c); }
    void completeRegistrationRequest(const AutoFillPasskeyRegistrationCredential& c) override { send(c); }
    void completeOneTimeCodeRequest(const AutoFillOneTimeCodeCredential& c) override { send(c); }

private:
    int fd_;
    bool nativeMessaging_;
    bool answered_ = false;
};

// No window: the fills without user interaction and the configuration request.
class HeadlessPresenter final : public CredentialProviderPresenting {
public:
    explicit HeadlessPresenter(ProgramCompleter& completer) : completer_(completer) {}
    bool hasAppeared() const override { return false; }
    bool isShowingHostedContent() const override { return false; }
    void showSearchSheet(AutoFillSearchSheet) override {}
    void showNoEnabledDatabases(std::function<void()>) override {}
    void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet) override {}
    void removeHostedContent() override {}
    // The callbacks of this and the other interactive methods are dropped without being called. A
    // request that depends on one runs out of work unanswered, and runAutoFillProgram then answers
    // it with failed.
    void presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)>) override {}
    void presentAlert(CredentialProviderAlert, std::function<void(std::size_t)>) override {}
    void markRequestFinished() override {}
    CredentialProviderRequestCompleting& completer() override { return completer_; }

private:
    ProgramCompleter& completer_;
};

// The window manager's close of the window while the unlock dialog blocks it: Qt drops close
// events of blocked windows, so the request is cancelled from here.
class CloseRequestFilter final : public QAbstractNativeEventFilter {
public:
    CloseRequestFilter(QWidget& window, std::function<void()> onClose) : window_(window), onClose_(std::move(onClose)) {}

    // Returns false on every path, so Qt still sees each event; the filter only listens.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client, as window managers do with close
        // requests. A client message is 33, so it arrives as 161, and 161 & 0x7F is 33 again.
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        auto* client = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (client->format != 32 || client->window != static_cast<xcb_window_t>(window_.winId())) return false;
        if (client->data.data32[0] != deleteWindowAtom()) return false;
        // When nothing blocks the window, Qt delivers the close itself and the closing signal
        // connected in runWindow runs the same callback. Calling it here too would report one
        // close twice.
        if (!window_.isEnabled() || QApplication::activeModalWidget()) onClose_();
        return false;
    }

private:
    // Asks the X server once and keeps the atom. A failed lookup leaves the field at
    // XCB_ATOM_NONE, so the next client message for the window tries again.
    xcb_atom_t deleteWindowAtom() {
        if (deleteWindow_ != XCB_ATOM_NONE) return deleteWindow_;
        auto* native = qApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!native) return XCB_ATOM_NONE;
        xcb_connection_t* connection = native->connection();
        const char name[] = "WM_DELETE_WINDOW";
        // The 1 asks for an existing atom only, and sizeof name - 1 leaves out the terminating
        // zero, giving 16 characters. The reply is allocated by xcb and must be freed here.
        auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
        if (reply) deleteWindow_ = reply->atom;
        std::free(reply);
        return deleteWindow_;
    }

    QWidget& window_;
    std::function<void()> onClose_;
    xcb_atom_t deleteWindow_ = XCB_ATOM_NONE;
};

// Global because a signal handler receives no context pointer. The handler writes to the second
// descriptor; runWindow watches the first.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls and allocation are not allowed, so it only writes a byte.
// The write end does not block: if the pipe is full the write fails, which loses nothing because
// the bytes already there wake the loop.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

void installTerminationHandlers() {
    // Without a pipe the handlers are not installed, and both signals keep the behaviour the
    // process started with.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // A system call that can be restarted, such as a blocking read of the request, resumes after
    // the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A caller may start us with them blocked; one that arrived meanwhile is handled now.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &termination, nullptr);
}

int runWindow(int argc, char** argv, const Codec::Request& request, ProgramCompleter& completer) {
    QApplication application(argc, argv);
    // Answering hides the window, which could otherwise make Qt quit while a save is still
    // running.
    QApplication::setQuitOnLastWindowClosed(false);
    QtMainQueue mainQueue;
    ThreadWorkerPool workers(2);

    AutoFillWindow window;
    auto presenter = std::make_shared<AutoFillWindowPresenter>(&window, completer, [] { return Date::now(); });
    auto environment = CredentialProviderCoordinator::Environment::live(mainQueue, workers);
    std::shared_ptr<CredentialProviderCoordinator> coordinator;
    bool savesRunning = false;
    // Called after the answer and after each change of the save state, so whichever ends last
    // causes the quit. With an answer sent during a save, the first call does nothing and the one
    // from saveRunning(false) quits. The quit is queued so that the current handler finishes
    // first.
    auto quitWhenDone = [&] {
        if (completer.answered() && !savesRunning) QMetaObject::invokeMethod(&application, &QApplication::quit, Qt::QueuedConnection);
    };
    environment.saveRunning = [&](bool running) {
        savesRunning = running;
        quitWhenDone();
    };
    coordinator = CredentialProviderCoordinator::make(presenter, environment);
    completer.onAnswered = [&] {
        window.hide();
        quitWhenDone();
    };

    auto closed = [&] {
        presenter->setAppeared(false);
        coordinator->viewDidDisappear();
    };
    QObject::connect(&window, &AutoFillWindow::closing, &window, closed);
    CloseRequestFilter closeFilter(window, closed);
    application.installNativeEventFilter(&closeFilter);
    QSocketNotifier terminated(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminated, &QSocketNotifier::activated, &window, [&] {
        char drained[16];
        // Reads until the non-blocking pipe is empty, since leftover bytes would fire the notifier
        // again. Several signals thus end in one cancellation.
        while (::read(signalPipe[0], drained, sizeof drained) > 0) {
        }
        // If an answer is already out, send() drops a second one, and a running save still holds
        // back the quit.
        coordinator->cancelRequest(AutoFillCancelCode::userCanceled);
        quitWhenDone();
    });

    // The request may be answered during this call. In that case no window is shown and the event
    // loop is never entered.
    Codec::dispatch(request, *coordinator);
    if (!completer.answered()) {
        window.setHost(QString::fromStdString(coordinator->titleHost()));
        window.show();
        presenter->setAppeared(true);
        coordinator->viewDidAppear();
        application.exec();
    }
    // What runs after the answer (a save, identity jobs) finishes before the process ends.
    presenter->setAppeared(false);
    coordinator.reset();
    return 0;
}

}  // namespace

int runAutoFillProgram(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // A browser starts a native messaging host with the extension's origin as first argument; 19
    // is the length of the prefix. The result selects the framing for both the request and the
    // answer.
    const bool nativeMessaging = argc > 1 && std::strncmp(argv[1], "chrome-extension://", 19) == 0;
    // The answer goes to a copy of standard output; standard output itself points at standard
    // error, so a stray print of a library cannot corrupt the answer.
    const int answerFD = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // The minimum of 3 keeps the copy clear of the standard descriptors even if one was closed at
    // start, and close-on-exec keeps it out of programs started from here.
    if (answerFD < 0) return 1;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    installTerminationHandlers();

    ProgramCompleter completer(answerFD, nativeMessaging);
    auto read = Codec::readRequest(STDIN_FILENO, nativeMessaging);
    // A fault from reading is carried over into the parse result, so the single check below covers
    // both stages.
    std::variant<Codec::Request, Codec::Fault> parsed = Codec::Fault::noRequest;
    if (auto* fault = std::get_if<Codec::Fault>(&read)) parsed = *fault;
    else parsed = Codec::parse(std::get<SecureString>(read).view());
    if (auto* fault = std::get_if<Codec::Fault>(&parsed)) {
        // The kind only: the request's text may hold a secret.
        const auto why = Codec::describe(*fault);
        std::fprintf(stderr, "calvento-autofill: request refused: %.*s\n", static_cast<int>(why.size()), why.data());
        completer.cancelRequest(AutoFillCancelCode::failed);
        return 0;
    }
    // Points into parsed, which must stay alive and unchanged until the request has been handled.
    auto* request = &std::get<Codec::Request>(parsed);
    CredentialIdentityUpdater::installProcessHooks();

    int status = 0;
    if (request->isInteractive()) {
        status = runWindow(argc, argv, *request, completer);
    } else {
        ManualMainQueue mainQueue;
        ManualWorkerPool workers;
        auto presenter = std::make_shared<HeadlessPresenter>(completer);
        auto coordinator = CredentialProviderCoordinator::make(
            presenter, CredentialProviderCoordinator::Environment::live(mainQueue, workers));
        Codec::dispatch(*request, *coordinator);
        // Work on one queue may add work to the other, so both run again until a round in which
        // neither did anything. A round of 0 + 2 is followed by another; 0 + 0 ends the loop.
        while (mainQueue.runUntilIdle() + workers.runUntilIdle() > 0) {
        }
        if (!completer.answered()) completer.cancelRequest(AutoFillCancelCode::failed);
    }
    // Reached by both routes, so identity changes queued by a request are finished before the
    // process exits, even though its answer has already gone out.
    CredentialIdentityStoreMutationQueue::shared().waitUntilIdle();
    ::close(answerFD);
    return status;
}

}  // namespace tessaly
