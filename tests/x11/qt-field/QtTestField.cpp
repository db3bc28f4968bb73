// A Qt line edit under the xcb platform for the Auto-Type tests: it prints its text, as
// hex, at every change (Qt delivers key events after the native events that carried them,
// so a message sent after the keys could overtake them) and when it receives the client
// message AUTOTYPE_DONE.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QLineEdit>
#include <xcb/xcb.h>

namespace {

class DoneFilter final : public QAbstractNativeEventFilter {
public:
    DoneFilter(QLineEdit& edit, xcb_atom_t done) : edit_(edit), done_(done) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
        if (reinterpret_cast<xcb_client_message_event_t*>(event)->type != done_) return false;
        print(edit_.text());
        return true;
    }

    static void print(const QString& text) {
        std::printf("text %s\n", text.toUtf8().toHex().constData());
        std::fflush(stdout);
    }

private:
    QLineEdit& edit_;
    xcb_atom_t done_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return 2;
    xcb_connection_t* connection = x11->connection();
    const char* name = "AUTOTYPE_DONE";
    auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    xcb_atom_t done = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);

    QLineEdit edit;
    edit.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("Qt field"));
    edit.resize(320, 40);
    edit.show();
    DoneFilter filter(edit, done);
    application.installNativeEventFilter(&filter);
    QObject::connect(&edit, &QLineEdit::textChanged, &DoneFilter::print);
    std::printf("window %llu\n", static_cast<unsigned long long>(edit.winId()));
    std::fflush(stdout);
    return application.exec();
}
