#include <cstdio>

#include <QApplication>

#include "Tessaly/app/TessalyApp.hpp"
#include "Tessaly/app/desktop/SingleInstance.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calvento"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(tessaly::applicationID));
    QStringList arguments = QApplication::arguments().mid(1);

    std::unique_ptr<tessaly::TessalyApp> app;
    QStringList early;  // handed over before the window exists
    auto role = tessaly::claimSingleInstance(
        arguments, [&] { if (app) app->activate(); },
        [&](const QStringList& uris) {
            if (app) {
                app->open(uris);
            } else {
                early << uris;
            }
        },
        &application);
    if (role == tessaly::InstanceRole::handedOver) return 0;
    if (role == tessaly::InstanceRole::unreachable) {
        std::fputs("Calvento is already running but does not answer.\n", stderr);
        return 1;
    }
    app = std::make_unique<tessaly::TessalyApp>();
    app->start(arguments + early);
    int status = QApplication::exec();
    app.reset();
    return status;
}
