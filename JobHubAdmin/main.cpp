// JobHubAdmin: the administrator console. The main body creates the process-wide objects in
// a fixed order: the logger before anything else, then the application with the server's
// organisation and application names (so the console shares the desktop server's settings),
// the translations, the options, and the main window. They are destroyed in reverse order.
#include <QApplication>
#include <QStringList>

#include "JobHubAdmin/ConsoleOptions.h"
#include "JobHubAdmin/MainWindow.h"
#include "NetUtils/Folders.h"
#include "NetWidgets/TranslationLoader.h"
#include "QtLogger/QtLogger.h"

int main(int argc, char** argv) {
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
