// JobHubAdmin: the administrator console. The main body creates the process-wide objects in
// a fixed order: the logger before anything else, then the application with the server's
// organisation and application names (so the console shares the desktop server's settings),
// the translations, the options, and the main window. They are destroyed in reverse order.
#include <QApplication>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "JobHubAdmin/ConsoleOptions.h"
#include "JobHubAdmin/MainWindow.h"
#include "NetUtils/Folders.h"
#include "NetUtils/QuitSignals.h"
#include "NetUtils/StandardDescriptors.h"
#include "NetWidgets/TranslationLoader.h"
#include "Platform/ActivationChannel.h"
#include "Platform/DisplayCheck.h"
#include "QtLogger/QtLogger.h"

namespace {

constexpr int kExitNoDisplay = 2;

// The console is a window and nothing else: without a display, or with one that cannot be
// reached, there is nothing it can do, so it says why on the terminal instead of letting the
// window system abort the process.
bool HaveDisplay() {
    switch (platform::CheckDisplay()) {
        case platform::DisplayState::Missing:
            std::fputs("JobHubAdmin: no display found (DISPLAY and WAYLAND_DISPLAY are not set) - the "
                       "administrator console needs a graphical desktop\n",
                       stderr);
            return false;
        case platform::DisplayState::Unreachable:
            std::fprintf(stderr,
                         "JobHubAdmin: the display \"%s\" cannot be reached - the administrator "
                         "console needs a graphical desktop\n",
                         platform::DisplayName().toLocal8Bit().constData());
            return false;
        case platform::DisplayState::Chosen:
        case platform::DisplayState::Available:
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: the console's log file must never become its standard output.
    if (!OpenStandardDescriptors("JobHubAdmin")) return EXIT_FAILURE;
    // A standard error nobody reads any more (the console that started the server that started
    // this one has ended) makes a write fail, not the console end.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const ConsoleOptions options = ParseConsoleOptions(arguments);
    for (const QString& option : options.ignored)
        std::fprintf(stderr, "JobHubAdmin: ignoring unknown option %s (see --help)\n",
                     option.toLocal8Bit().constData());
    // The usage text needs no display: it is printed before the application exists.
    if (options.help) {
        std::fputs(ConsoleUsageText().toLocal8Bit().constData(), stdout);
        return 0;
    }

    if (!HaveDisplay()) return kExitNoDisplay;

    fh::QtLogger::Instance().Initialise(QStringLiteral("ServerAdmin"));

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QLatin1String(kOrganisationName));
    QApplication::setApplicationName(QLatin1String(kServerApplicationName));
    // A closing terminal, Ctrl-C and a plain kill end the console in order: the event loop ends
    // with 0, and the window saves its settings on the way out.
    InstallQuitSignals(&application, {SIGINT, SIGTERM, SIGHUP}, [] { QCoreApplication::exit(0); });

    fhnr::TranslationLoader translations;
    translations.Load(QApplication::applicationName());

    MainWindow window;
    if (options.discoveryPort) window.ShowDiscoveryPort();
    window.show();

    // The server's tray entry "Show Administrator" brings this console forward through here
    // instead of starting a second one.
    platform::ActivationChannel activation(QStringLiteral("JobHubAdmin"));
    QObject::connect(&activation, &platform::ActivationChannel::activationRequested, &window,
                     [&window] {
                         window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
                         window.show();
                         window.raise();
                         window.activateWindow();
                     });
    activation.Listen();
    return application.exec();
}
