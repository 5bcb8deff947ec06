#include "NodeAgentApp/AgentMain.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QHostInfo>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>

#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/ProgramIdentity.h"
#include "NetWidgets/TranslationLoader.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentHandler.h"
#include "NodeAgentApp/AgentOptions.h"
#include "NodeAgentApp/AgentTaskListener.h"
#include "NodeAgentApp/AgentThread.h"
#include "NodeAgentApp/NodeAgent.h"
#include "QtLogger/QtLogger.h"

namespace nodeagent {
namespace {

const char* const kApplicationName = "Tessaril Node Agent";
const char* const kWindowTitle = "Tessaril Network Rendering Agent";
const char* const kExecutableName = "NodeAgent";
const char* const kWorkerExecutable = "NodeRenderer";

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only writes a byte.
int g_signalPipe[2] = {-1, -1};

void OnQuitSignal(int) {
    const char byte = 1;
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
}

std::unique_ptr<QSocketNotifier> InstallQuitSignals() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, qApp, [] {
        char byte;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    return notifier;
}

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

}  // namespace

int AgentMain(int argc, char** argv) {
    fh::QtLogger::Instance().Initialise(QStringLiteral("NodeAgent"));

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernhollows"));
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));

    fhnr::TranslationLoader translations;
    translations.Load(QString::fromLatin1(kApplicationName));
    fhnr::SetExecutableName(QString::fromLatin1(kExecutableName));

    const QStringList arguments = app.arguments().mid(1);
    AgentOptions options = ParseAgentOptions(arguments);
    for (const QString& message : options.messages) std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (options.launchAtStartupGiven)
        SetLaunchAtStartup(options.launchAtStartup, QCoreApplication::applicationFilePath(), arguments);
    if (options.help) return PrintUsage();

    const std::unique_ptr<QSocketNotifier> quitSignals = InstallQuitSignals();

    auto* window = new fhnr::AgentWindow;
    window->SetTitle(QString::fromLatin1(kWindowTitle));
    if (options.discoveryPort) window->EnableDiscoveryPortOption();
    window->RestoreSettings();
    window->show();

    AgentLog::Instance()->SetWindow(window);

    auto agent = std::make_unique<NodeAgent>(QString::fromLatin1(kWorkerExecutable), options.passThrough);
    const QString version = AgentVersionText();
    window->SetVersionText(version);

    auto thread = std::make_unique<AgentThread>(agent.get(), window);

    const QStringList remembered = window->RememberedServer().split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (remembered.size() == 2) {
        options.host = remembered.at(0);
        bool isNumber = false;
        const ushort port = remembered.at(1).toUShort(&isNumber);
        options.port = isNumber ? port : 0;
    }

    AgentLog* log = AgentLog::Instance();
    log->PrintText(QStringLiteral("Fernhollows Tessaril Node Agent {running on %1}").arg(QHostInfo::localHostName()));
    log->PrintText(QStringLiteral("Copyright (c) Fernhollows. All rights reserved."));
    log->PrintText(QStringLiteral("Renders the tasks of a Tessaril network rendering server on this computer."));
    log->PrintText(QStringLiteral("Tessaril version     \t: %1").arg(version));
    log->PrintText(QStringLiteral("Worker command line \t: %1 %2\n")
                       .arg(QString::fromLatin1(kWorkerExecutable), options.passThrough.join(QLatin1Char(' '))));

    thread->SetServer(options.host, options.port);

    auto handler = std::make_unique<AgentHandler>(thread.get(), window);
    handler->StartAgent();

    QObject::connect(window, &fhnr::AgentWindow::StopAgent, handler.get(), &AgentHandler::StopAgent);
    QObject::connect(window, &fhnr::AgentWindow::ServerSelected, handler.get(), &AgentHandler::UpdateServer);
    QObject::connect(thread.get(), &AgentThread::AgentStatusChanged, window, &fhnr::AgentWindow::on_AgentStatusChanged);

    auto listener = std::make_unique<AgentTaskListener>(handler.get());
    agent->SetTaskListener(listener.get());

    app.exec();

    AgentLog::Release();
    // The thread may still call the window (status, automatic selection): end its run first.
    thread->StopAgent();
    thread->wait();
    delete window;
    thread.reset();
    agent->SetTaskListener(nullptr);
    listener.reset();
    handler.reset();
    agent.reset();
    return 0;
}

}  // namespace nodeagent
