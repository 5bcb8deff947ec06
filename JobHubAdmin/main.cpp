// JobHubAdmin: the administrator console. The main body creates the process-wide objects in
// a fixed order: the logger before anything else, then the application with the server's
// organisation and application names (so the console shares the desktop server's settings),
// the translations, the options, and the main window. They are destroyed in reverse order.
#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "JobHubAdmin/ConsoleOptions.h"
#include "JobHubAdmin/MainWindow.h"
#include "NetUtils/Folders.h"
#include "NetWidgets/TranslationLoader.h"
#include "QtLogger/QtLogger.h"

namespace {

constexpr int kExitNoDisplay = 2;

// The console is a window and nothing else: without a display there is nothing it can do, so
// it says why on the terminal instead of letting the window system abort the process.
bool HaveDisplay() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) return true;  // the caller chose one
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    if (!HaveDisplay()) {
        std::fputs("JobHubAdmin: no display found (DISPLAY and WAYLAND_DISPLAY are not set) - the "
                   "administrator console needs a graphical desktop\n",
                   stderr);
        return kExitNoDisplay;
    }
    fh::QtLogger::Instance().Initialise(QStringLiteral("ServerAdmin"));

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QLatin1String(kOrganisationName));
    QApplication::setApplicationName(QLatin1String(kServerApplicationName));

    fhnr::TranslationLoader translations;
    translations.Load(QApplication::applicationName());

    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const ConsoleOptions options = ParseConsoleOptions(arguments);

    MainWindow window;
    if (options.discoveryPort) window.ShowDiscoveryPort();
    window.show();
    return application.exec();
}
