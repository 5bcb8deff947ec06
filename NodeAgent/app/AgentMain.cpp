#include "NodeAgentApp/AgentMain.h"

#include <unistd.h>

#include <QApplication>
#include <QDebug>
#include <QHostInfo>
#include <cstdio>
#include <memory>

#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/TranslationLoader.h"
#include "NodeAgent/AgentFolders.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentHandler.h"
#include "NodeAgentApp/AgentOptions.h"
#include "NodeAgentApp/AgentTaskListener.h"
#include "NodeAgentApp/AgentThread.h"
#include "NodeAgentApp/NodeAgent.h"
#include "NodeAgentApp/QuitSignals.h"
#include "Platform/DisplayCheck.h"
#include "QtLogger/QtLogger.h"

namespace nodeagent {
namespace {

const char* const kApplicationName = "Tessaril Node Agent";
const char* const kWindowTitle = "Tessaril Network Rendering Agent";
const char* const kExecutableName = "NodeAgent";
const char* const kWorkerExecutable = "NodeRenderer";

int PrintUsage() {
    std::fputs(AgentUsageText().toLocal8Bit().constData(), stdout);
    // Nothing waits for a key unless someone can press one.
    if (::isatty(STDIN_FILENO)) {
        std::fputs("\nPress any key to exit...\n", stdout);
        std::fflush(stdout);
        std::getchar();
    }
    std::fflush(stdout);
    return 0;
}

// Without a display (a node started over ssh, a service), or with one that cannot be reached
// (a DISPLAY left over from an ended ssh session), the agent still runs, on the offscreen
// platform, without window or tray on screen, and says so once.
void ChooseOffscreenWithoutDisplay() {
    switch (platform::UseOffscreenWithoutDisplay()) {
        case platform::DisplayState::Missing:
            std::fputs(
                "NodeAgent: no display found (DISPLAY and WAYLAND_DISPLAY are not set) - running "
                "without a window on the offscreen platform\n",
                stderr);
            return;
        case platform::DisplayState::Unreachable:
            std::fprintf(
                stderr,
                "NodeAgent: the display \"%s\" cannot be reached - running without a window on "
                "the offscreen platform\n",
                platform::DisplayName().toLocal8Bit().constData());
            return;
        case platform::DisplayState::Chosen:
        case platform::DisplayState::Available:
            return;
    }
}

}  // namespace

int AgentMain(int argc, char** argv) {
    fh::QtLogger::Instance().Initialise(AgentStateFolder(), QStringLiteral("NodeAgent"));

    ChooseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));

    fhnr::TranslationLoader translations;
    translations.Load(QString::fromLatin1(kApplicationName));
    fhnr::SetExecutableName(QString::fromLatin1(kExecutableName));

    const QStringList arguments = app.arguments().mid(1);
    AgentOptions options = ParseAgentOptions(arguments);
    for (const QString& message : options.messages)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (!options.help && !options.unusable.isEmpty()) {
        std::fprintf(stderr, "%s\n", options.unusable.toLocal8Bit().constData());
        qWarning().noquote() << options.unusable;
        return kExitUnusableOptions;
    }
    if (options.launchAtStartupGiven)
        SetLaunchAtStartup(options.launchAtStartup, QCoreApplication::applicationFilePath(),
                           arguments);
    if (options.help) return PrintUsage();

    if (!InstallQuitSignals()) qWarning("NodeAgent: SIGINT, SIGTERM and SIGHUP cannot be caught");

    auto* window = new fhnr::AgentWindow;
    window->SetTitle(QString::fromLatin1(kWindowTitle));
    if (options.discoveryPort) window->EnableDiscoveryPortOption();
    window->RestoreSettings();
    window->show();

    AgentLog::Instance()->SetWindow(window);

    auto agent =
        std::make_unique<NodeAgent>(QString::fromLatin1(kWorkerExecutable), options.passThrough);
    const QString version = AgentVersionText();
    window->SetVersionText(version);

    auto thread = std::make_unique<AgentThread>(agent.get(), window);

    // A server named on the command line wins over the remembered one for this run, and the
    // agent then never lets discovery pick a server by itself.
    const ServerChoice server = ChooseServer(options, window->RememberedServer());
    if (server.explicitServer) window->SetAutomaticServerSelection(false);

    // The banner speaks the agent's language: the window has loaded it by now.
    AgentLog* log = AgentLog::Instance();
    log->PrintText(
        QCoreApplication::translate("AgentMain", "Fernhollows Tessaril Node Agent {running on %1}")
            .arg(QHostInfo::localHostName()));
    log->PrintText(QCoreApplication::translate("AgentMain",
                                               "Copyright (c) Fernhollows. All rights reserved."));
    log->PrintText(QCoreApplication::translate(
        "AgentMain", "Renders the tasks of a Tessaril network rendering server on this computer."));
    log->PrintText(
        QCoreApplication::translate("AgentMain", "Tessaril version     \t: %1").arg(version));
    log->PrintText(QCoreApplication::translate("AgentMain", "Log file            \t: %1")
                       .arg(fh::QtLogger::Instance().FilePath()));
    log->PrintText(QCoreApplication::translate("AgentMain", "Worker command line \t: %1 %2\n")
                       .arg(QString::fromLatin1(kWorkerExecutable),
                            agent->WorkerOptions().join(QLatin1Char(' '))));

    thread->SetServer(server.host, server.port);

    auto handler = std::make_unique<AgentHandler>(thread.get(), window);
    // From here on the log's lines take the task events' way to the window, in their order.
    AgentLog::Instance()->SetWindow(window, handler->Events());
    handler->StartAgent();

    QObject::connect(window, &fhnr::AgentWindow::StopAgent, handler.get(),
                     &AgentHandler::StopAgent);
    QObject::connect(window, &fhnr::AgentWindow::ServerSelected, handler.get(),
                     &AgentHandler::UpdateServer);
    QObject::connect(thread.get(), &AgentThread::AgentStatusChanged, window,
                     &fhnr::AgentWindow::on_AgentStatusChanged);

    auto listener = std::make_unique<AgentTaskListener>(handler.get());
    agent->SetTaskListener(listener.get());

    app.exec();

    // Every thread that writes to the agent log or calls the window ends before either goes:
    // first the connection thread (its reconnect pauses log), then the agent with its worker
    // link and watchdog threads. The log is released last of all.
    thread->StopAgent();
    thread->wait();
    agent->SetTaskListener(nullptr);
    agent.reset();
    AgentLog::Instance()->SetWindow(nullptr);
    thread.reset();
    listener.reset();
    handler.reset();
    delete window;
    AgentLog::Release();
    return 0;
}

}  // namespace nodeagent
