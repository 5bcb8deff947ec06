// JobHubServer: the render-queue server as a desktop program.
//
// The main thread runs the Qt event loop and the tray icon (where a tray exists); the server's
// main routine runs on a worker thread (ApplicationMain::runMain). Whatever ends the event
// loop (the tray's "&Quit", SIGINT/SIGTERM/SIGHUP, or the worker's end), the worker is told to stop
// and waited for, so the server is always shut down on the worker thread, before the
// single-instance guard is released at the very end of main.
#include <QApplication>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "JobHubServer/ApplicationMain.h"
#include "JobHubServer/ServerOptions.h"
#include "JobHubServer/TrayIconHandler.h"
#include "NetServer/NetServer.h"
#include "NetServer/SingleInstanceGuard.h"
#include "NetUtils/Folders.h"
#include "NetUtils/QuitSignals.h"
#include "NetUtils/StandardDescriptors.h"
#include "Platform/ConsoleTitle.h"
#include "Platform/DisplayCheck.h"

namespace {

// Without a display the server still runs: it uses the offscreen platform and has no tray.
// A display that is set but cannot be reached (a stale DISPLAY) is treated the same, with one
// line saying so.
void ChooseOffscreenWithoutDisplay() {
    if (platform::UseOffscreenWithoutDisplay() != platform::DisplayState::Unreachable) return;
    std::fprintf(stderr,
                 "JobHubServer: the display \"%s\" cannot be reached - running without a tray icon "
                 "on the offscreen platform\n",
                 platform::DisplayName().toLocal8Bit().constData());
}

// Read before anything else: --help and -? need no display, tray or free single-instance
// guard, and an option ignored for a typo is named on stderr even when the server then
// refuses to start.
ServerOptions EarlyOptions(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const ServerOptions options = ParseServerOptions(arguments);
    for (const QString& option : options.ignored)
        std::fprintf(stderr, "JobHubServer: ignoring unknown option %s (see --help)\n",
                     option.toLocal8Bit().constData());
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: no file of the server may take the number of a closed
    // standard descriptor (the single-instance lock would become its standard output).
    if (!OpenStandardDescriptors("JobHubServer")) return ApplicationMain::kExitFailure;
    if (EarlyOptions(argc, argv).help) {
        std::fputs(ServerUsageText().toLocal8Bit().constData(), stdout);
        return ApplicationMain::kExitOk;
    }
    // Before any thread starts: everything the server writes is for its own user.
    SetFileCreationMask(kOwnerOnlyUmask);
    LimitRestingAddressSpace();
    std::signal(SIGPIPE, SIG_IGN);
    platform::SetConsoleTitle(QStringLiteral("Fernhollows Network Rendering Server"));

    SingleInstanceGuard guard;
    if (guard.IsAnotherInstanceRunning()) {
        qDebug("Server already running.");
        return ApplicationMain::kExitFailure;
    }

    ChooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(kOrganisationName));
    QCoreApplication::setApplicationName(QLatin1String(kServerApplicationName));
    QApplication::setQuitOnLastWindowClosed(false);
    // SIGINT, SIGTERM and SIGHUP (the terminal it was started from closed) act as the tray
    // menu's "&Quit": the server stops in order and the program ends with 0.
    if (!InstallQuitSignals(&app, {SIGINT, SIGTERM, SIGHUP}, [&app] { app.quit(); }))
        std::fprintf(stderr, "JobHubServer: SIGINT, SIGTERM and SIGHUP cannot be caught\n");

    auto* appMain = new ApplicationMain;
    QThread worker;
    appMain->moveToThread(&worker);
    // Direct: the worker must quit even when the main loop has already ended.
    QObject::connect(appMain, &ApplicationMain::serverFinished, &worker, &QThread::quit,
                     Qt::DirectConnection);
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);
    worker.start();
    QMetaObject::invokeMethod(appMain, "runMain", Qt::AutoConnection,
                              Q_ARG(QStringList, QCoreApplication::arguments()));

    QSystemTrayIcon* tray = nullptr;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = fhnr::CreateServerTrayIcon();
        tray->show();
    }

    app.exec();
    appMain->RequestStop();
    worker.wait();
    const int exitCode = appMain->ExitCode();
    delete appMain;
    delete tray;
    return exitCode;
}
