// The desktop server's main routine. Messages go through PrintMessage (console, debug output,
// --log file); the two lines printed plainly (" Server running ... " and the creation failure)
// and the server log's records never reach the --log file. Nothing printed here waits for the
// reader of the standard output (see OutputEcho), so a stop never waits for it either.
#include "JobHubServer/ApplicationMain.h"

#include <ace/Log_Priority.h>

#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>
#include <QSettings>
#include <cstdio>
#include <memory>

#include "JobHubServer/PrintMessage.h"
#include "JobHubServer/ServerOptions.h"
#include "NetServer/NetServer.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetUtils/Folders.h"
#include "NetUtils/OutputEcho.h"
#include "NetUtils/Version.h"
#include "Platform/ConsoleTitle.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerRegister.h"

namespace {

const char kServerTitle[] = "Fernhollows Network Rendering Server";
const char kLocalServerTitle[] = "Fernhollows Network Rendering Server - local server";
const char kDiscoveryPortKey[] = "DiscoveryPort";

void PrintPlain(const char* text) {
    OutputEcho::StandardOutput().Write(QByteArray(text));
}

// The discovery port when the option did not give one: the user setting "DiscoveryPort", else
// the library's default. A stored value outside 1..65535 is refused with a message.
quint16 DiscoveryPortFromSettings() {
    quint16 port = fhnr::Connection::DefaultPortNumber();
    QSettings settings(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    if (!settings.contains(QLatin1String(kDiscoveryPortKey))) return port;
    const QString text = settings.value(QLatin1String(kDiscoveryPortKey)).toString();
    quint16 stored = 0;
    if (ServerSettings::ParsePort(text, &stored)) return stored;
    PrintMessage(QStringLiteral("Ignoring the DiscoveryPort setting '%1': a port number must be "
                                "1 to 65535.")
                     .arg(text));
    return port;
}

}  // namespace

ApplicationMain::ApplicationMain(QObject* parent)
    : QObject(parent),
      m_factory([](unsigned short port, const FolderHandle& folder, bool local, bool testing) {
          return CreateNetServer(port, folder, local, testing);
      }) {}

ApplicationMain::~ApplicationMain() {
    // Normally runMain has deleted the server; this covers a worker thread that never ran it.
    fhnr::NetServer* server = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        std::swap(server, m_server);
    }
    delete server;
}

void ApplicationMain::SetServerFactory(ServerFactory factory) {
    m_factory = std::move(factory);
}

void ApplicationMain::RequestStop() {
    QMutexLocker lock(&m_mutex);
    m_stopRequested = true;
    if (m_server) m_server->Terminate();
}

int ApplicationMain::ExitCode() const {
    QMutexLocker lock(&m_mutex);
    return m_exitCode;
}

int ApplicationMain::Finish(int exitCode) {
    {
        QMutexLocker lock(&m_mutex);
        m_exitCode = exitCode;
    }
    emit serverFinished();
    return exitCode;
}

int ApplicationMain::runMain(QStringList appArguments) {
    PrintMessage(QStringLiteral("\n%1\n\n").arg(QLatin1String(kServerTitle)) + tr("Version : ") +
                 VersionString(true));

    const ServerOptions options = ParseServerOptions(appArguments);
    if (!options.logFile.isEmpty()) SetPrintLogFile(options.logFile);
    if (options.help) {
        PrintPlain(qPrintable(ServerUsageText()));
        return Finish(kExitOk);
    }
    for (const QString& problem : options.problems) PrintMessage(problem);
    if (options.local) platform::SetConsoleTitle(QLatin1String(kLocalServerTitle));

    const QString workingFolder = QDir::toNativeSeparators(ServerWorkingFolder());
    // From here on the server works on this folder itself, not on its name: the settings,
    // the log and everything the server keeps are written below its descriptor.
    QString narrowed;
    FolderHandle folder;
    const FileResult usable = PrepareServerWorkingFolder(workingFolder, &narrowed, &folder);
    if (!usable) {
        // Nothing has been written into the folder: whoever else may write there cannot make
        // the server write through a link of theirs or read what it keeps there.
        const QString refusal =
            QStringLiteral("Unable to use the working folder - terminating: ") + usable.error;
        std::fprintf(stderr, "JobHubServer: %s\n", qPrintable(refusal));
        PrintMessage(refusal);
        return Finish(kExitFailure);
    }
    if (!narrowed.isEmpty()) PrintMessage(narrowed);

    ServerSettings* settings = ServerSettings::Instance();
    settings->Load(folder);
    if (options.port != 0) settings->SetPort(options.port);
    const quint16 port = settings->Port();
    const quint16 discoveryPort =
        options.discoveryPort != 0 ? options.discoveryPort : DiscoveryPortFromSettings();
    if (!options.testing && !settings->Save())
        PrintMessage("Unable to save the server settings: %s", qPrintable(settings->LastError()));

    PrintMessage("    hostname         : %s ", qPrintable(QHostInfo::localHostName()));
    PrintMessage("    port number      : %d ", int(port));
    PrintMessage("    discovery port   : %d ", int(discoveryPort));
    PrintMessage("    working dir      : %s ", qPrintable(workingFolder));

    if (!HasServerLog()) {
        auto* log = new ServerLog(folder, QStringLiteral("logs"));
        delete SetGlobalServerLog(log);
        log->StartLog();
    }
    settings->ReportHeldToServerLog();

    fhnr::NetServer* server = m_factory(port, folder, options.local, options.testing);
    if (!server) {
        PrintPlain("\n Unable to create NetServer object - terminating ... \n\n");
        return Finish(kExitFailure);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_server = server;
        if (m_stopRequested) server->Terminate();  // a quit that came before the server existed
    }

    int exitCode = kExitOk;
    if (server->LaunchStatus() == fhnr::NotLaunched) server->WaitForLaunch();
    if (server->LaunchStatus() == fhnr::Launched) {
        std::unique_ptr<fhnr::ServerRegister> registration(fhnr::ServerRegister::Create());
        if (!options.local) {
            registration->SetDiscoveryPort(discoveryPort);
            if (registration->Register(port) != 0)
                PrintMessage("Unable to open the discovery port %d - the server is not announced.",
                             int(discoveryPort));
        }
        PrintPlain(" Server running ... \n\n");
        server->WaitForExit();
    } else {
        const QString failure =
            QStringLiteral("Failed to start a new server") +
            QStringLiteral(
                " - possibly another server is running or the port '%1' is used by "
                "another application on this machine.")
                .arg(port);
        LogMessage(LM_ERROR, QStringLiteral("Server"), failure);
        // On standard error too, as every other reason to end at once: whoever started the
        // server (the console) reads why there.
        std::fprintf(stderr, "JobHubServer: %s\n", qPrintable(failure));
        exitCode = kExitFailure;
    }

    {
        QMutexLocker lock(&m_mutex);
        m_server = nullptr;
    }
    delete server;  // runs the orderly shutdown, which also stops the server log
    if (HasServerLog()) StopServerLog();
    return Finish(exitCode);
}
