#pragma once

// One running Calvento per user session: only one database session may be open, and the
// browser bridge listens on a fixed port. A second start hands its files and links to the
// first over D-Bus (org.freedesktop.Application) and ends.

#include <functional>

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace tessaly {

inline constexpr const char* applicationID = "qx.lume.calvento";
inline constexpr const char* applicationObjectPath = "/qx/lume/calvento";

// Opens the arguments; calls `taken` once they are the program's (a file listed, a link's
// sheet showing), or drops it if the program ends first.
using OpenArguments = std::function<void(const QStringList& arguments, std::function<void()> taken)>;

// Open answers once the files are taken, so the start that handed them over ends only then.
class ApplicationService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    ApplicationService(std::function<void()> activate, OpenArguments open, QObject* parent = nullptr);

public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    std::function<void()> activate_;
    OpenArguments open_;
};

// unreachable: another instance holds the name but does not answer.
enum class InstanceRole { primary, handedOver, standalone, unreachable };

// Claims the application's name on the session bus (the bus given, for tests). When
// another instance holds it, sends it the arguments (Open, or Activate without any), waits
// until it took them and reports handedOver; without a session bus the program runs on its own.
InstanceRole claimSingleInstance(const QStringList& arguments, std::function<void()> activate, OpenArguments open,
                                 QObject* owner, const QString& busAddress = {});

// A command-line argument as the URI handed over: links stay as they are, file paths
// become absolute file URIs (the other instance has another working folder).
QString argumentURI(const QString& argument);
// A handed-over URI as the model takes it: a link as it is, a file URI as its path.
QString uriArgument(const QString& uri);

}  // namespace tessaly
