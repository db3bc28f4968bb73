/*
 * Starts the program in stages: options that need no display are answered first, then Qt is set
 * up, then the process claims to be the single instance and either hands its arguments over or
 * runs the application. The order matters because the claim can deliver requests before the
 * application object exists; these wait in locals and go to start(). The exit status is 1 when a
 * running instance does not answer and 2 for a refused option.
 */
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>

#include "Tessaly/app/BuildInfo.hpp"
#include "Tessaly/app/TessalyApp.hpp"
#include "Tessaly/app/desktop/CommandLine.hpp"
#include "Tessaly/app/desktop/SessionEndSignals.hpp"
#include "Tessaly/app/desktop/SingleInstance.hpp"

namespace {

// toStdString() yields UTF-8, which fromStdString() in main() reads back, so non-ASCII file names
// survive the round trip.
std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> strings;
    for (const auto& item : list) strings.push_back(item.toStdString());
    return strings;
}

// Help and version answer without a display, and never reach a running instance.
int answered(const tessaly::CommandLine::Request& request, const char* program) {
    using Action = tessaly::CommandLine::Request::Action;
    switch (request.action) {
        case Action::help: std::fputs(tessaly::CommandLine::usage(program).c_str(), stdout); return 0;
        case Action::version:
            std::fputs(tessaly::CommandLine::versionText(tessaly::buildVersion, tessaly::buildRevision).c_str(), stdout);
            return 0;
        case Action::refuse:
            std::fprintf(stderr, "%s: unknown option %s\nTry \"%s --help\".\n", program, request.unknownOption.c_str(),
                         program);
            return 2;
        case Action::run: break;
    }
    // Negative means go on: main() leaves only on a status of 0 or more.
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "calvento";
    {
        // Qt's own options are still in the list here: only ours are looked at.
        std::vector<std::string> raw(argv + (argc > 0 ? 1 : 0), argv + argc);
        int status = answered(tessaly::CommandLine::parse(raw, false), program);
        if (status >= 0) return status;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Calvento"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(tessaly::applicationID));
    // Parsed again because QApplication has by now removed the options it understands; mid(1)
    // drops the program name.
    auto request = tessaly::CommandLine::parse(toStrings(QApplication::arguments().mid(1)));
    if (int status = answered(request, program); status >= 0) return status;
    QStringList arguments;
    for (const auto& operand : request.operands) arguments << QString::fromStdString(operand);

    // Before the name is claimed: once a test or the session sees it, an ending signal quits.
    tessaly::SessionEndSignals sessionEnd;
    // Declared ahead of the claim, since both callbacks capture it by reference and test it for
    // null.
    std::unique_ptr<tessaly::TessalyApp> app;
    // Handed over before the window exists: opened with the program's own arguments.
    QStringList early;
    std::vector<std::function<void()>> earlyTaken;
    auto role = tessaly::claimSingleInstance(
        arguments, [&] { if (app) app->activate(); },
        [&](const QStringList& uris, std::function<void()> taken) {
            if (app) {
                app->open(uris, std::move(taken));
            } else {
                early << uris;
                earlyTaken.push_back(std::move(taken));
            }
        },
        &application);
    if (role == tessaly::InstanceRole::handedOver) return 0;
    if (role == tessaly::InstanceRole::unreachable) {
        std::fputs("Calvento is already running but does not answer.\n", stderr);
        return 1;
    }
    app = std::make_unique<tessaly::TessalyApp>();
    // Own arguments come first: with a.kdbx given here and b.kdbx handed over early, start() gets
    // a, then b. The queued callbacks run in arrival order when start() calls back.
    app->start(arguments + early, [taken = std::move(earlyTaken)] {
        for (const auto& each : taken) each();
    });
    int status = QApplication::exec();
    app.reset();
    return status;
}
