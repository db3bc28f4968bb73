/*
 * Makes the first start the owner of a D-Bus name and lets later starts send it their arguments.
 * claimSingleInstance exports an ApplicationService, tries to claim the name and, if that fails,
 * turns the arguments into URIs and blocks on a call to the owner. There Open turns them back into
 * arguments and passes them on with a callback; the D-Bus reply is sent when that callback runs or
 * its last copy is dropped. argumentURI and uriArgument are the two ends of this path and must
 * stay matched.
 */
#include "Tessaly/app/desktop/SingleInstance.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "Tessaly/app/shell/TOTPEnrollmentLink.hpp"

namespace tessaly {

namespace {

// The first instance answers once a file is read, which its own limit on a read bounds; a
// loaded machine gets the rest.
constexpr int handOverTimeoutMs = 60000;

// The answer to one Open: success once taken; an error when dropped untaken (the program ended
// first), so the caller never reports a hand-over that did not happen.
class OpenAnswer {
public:
    OpenAnswer(QDBusConnection connection, QDBusMessage call)
        : connection_(std::move(connection)), call_(std::move(call)) {}
    ~OpenAnswer() {
        // Reached when the last copy of the `taken` callback is gone without having been called.
        if (!answered_) {
            connection_.send(call_.createErrorReply(QDBusError::Failed, QStringLiteral("Calvento quit first")));
        }
    }
    OpenAnswer(const OpenAnswer&) = delete;
    OpenAnswer& operator=(const OpenAnswer&) = delete;
    void taken() {
        // A D-Bus call gets one reply, so a repeated taken() sends nothing.
        if (answered_) return;
        answered_ = true;
        connection_.send(call_.createReply());
    }

private:
    QDBusConnection connection_;
    QDBusMessage call_;
    bool answered_ = false;
};

}  // namespace

ApplicationService::ApplicationService(std::function<void()> activate, OpenArguments open, QObject* parent)
    : QObject(parent), activate_(std::move(activate)), open_(std::move(open)) {}

void ApplicationService::Activate(const QVariantMap&) { activate_(); }

void ApplicationService::Open(const QStringList& uris, const QVariantMap&) {
    activate_();
    QStringList arguments;
    for (const auto& uri : uris) arguments << uriArgument(uri);
    // Called directly from C++ there is no message to answer, so `taken` does nothing.
    if (!calledFromDBus()) return open_(arguments, [] {});
    // Stops Qt from replying as soon as this slot returns, which would tell the caller its files
    // were taken too early.
    setDelayedReply(true);
    // connection() and message() are valid only during the call, so copies are kept for the later
    // answer.
    auto answer = std::make_shared<OpenAnswer>(connection(), message());
    open_(arguments, [answer] { answer->taken(); });
}

// The action name is ignored; any action just activates the program.
void ApplicationService::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) { activate_(); }

QString argumentURI(const QString& argument) {
    QByteArray utf8 = argument.toUtf8();
    // Tested first, because a link would otherwise be made into a path below the working folder.
    if (isOTPAuthLink(std::string_view(utf8.constData(), utf8.size()))) return argument;
    QUrl url(argument);
    if (url.isLocalFile()) return url.toString(QUrl::FullyEncoded);
    return QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

QString uriArgument(const QString& uri) {
    QByteArray utf8 = uri.toUtf8();
    if (isOTPAuthLink(std::string_view(utf8.constData(), utf8.size()))) return uri;
    QUrl url(uri);
    return url.isLocalFile() ? url.toLocalFile() : uri;
}

// `arguments` serve the hand-over alone: as primary or standalone, the caller still has to open
// them itself.
InstanceRole claimSingleInstance(const QStringList& arguments, std::function<void()> activate, OpenArguments open,
                                 QObject* owner, const QString& busAddress) {
    QDBusConnection bus = busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                               : QDBusConnection::connectToBus(busAddress, QStringLiteral("calvento"));
    if (!bus.isConnected()) return InstanceRole::standalone;
    auto* service = new ApplicationService(std::move(activate), std::move(open), owner);
    // Exported before the name is claimed, so a second start that finds the name taken also finds
    // the object behind it.
    bus.registerObject(QString::fromLatin1(applicationObjectPath), service, QDBusConnection::ExportAllSlots);
    auto reply = bus.interface()->registerService(QString::fromLatin1(applicationID),
                                                  QDBusConnectionInterface::DontQueueService,
                                                  QDBusConnectionInterface::DontAllowReplacement);
    // An error reply counts like a name already taken and leads on to the hand-over.
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return InstanceRole::primary;
    // Also withdraws the exported object; the callbacks moved into it do not run in this process.
    delete service;

    QDBusMessage message;
    if (arguments.isEmpty()) {
        message = QDBusMessage::createMethodCall(QString::fromLatin1(applicationID),
                                                 QString::fromLatin1(applicationObjectPath),
                                                 QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
        message << QVariantMap();
    } else {
        QStringList uris;
        for (const auto& argument : arguments) uris << argumentURI(argument);
        message = QDBusMessage::createMethodCall(QString::fromLatin1(applicationID),
                                                 QString::fromLatin1(applicationObjectPath),
                                                 QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        message << uris << QVariantMap();
    }
    // Blocks for up to 60 seconds. A timeout and the error sent by a dropped OpenAnswer both end
    // as unreachable.
    QDBusMessage answer = bus.call(message, QDBus::Block, handOverTimeoutMs);
    if (answer.type() == QDBusMessage::ErrorMessage) return InstanceRole::unreachable;
    return InstanceRole::handedOver;
}

}  // namespace tessaly
