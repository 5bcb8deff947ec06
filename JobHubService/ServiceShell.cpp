/*
 * Runs the render server as a service. The process entry claims the single-instance guard, picks
 * where statuses go and hands ServiceMain to the dispatcher. ServiceMain then keeps a fixed order:
 * logger, control handler, working folder, server, wait, shutdown. Controls arrive beside it on
 * another thread; a stop leaves a flag and calls Terminate, and ServiceMain looks at that flag
 * under the mutex before it creates the server, when it publishes the pointer and before it
 * reports SERVICE_RUNNING. Each way out of ServiceMain ends in ReportStopped.
 */
#include "JobHubService/ServiceShell.h"

#include <ace/Log_Priority.h>

#include <QCoreApplication>
#include <QDir>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "JobHubService/JournalEcho.h"
#include "NetServer/NetServer.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/SingleInstanceGuard.h"
#include "NetUtils/Folders.h"
#include "NetUtils/OutputEcho.h"
#include "Platform/ServiceHost.h"
#include "Platform/SystemdNotifySink.h"
#include "fhnr/ServerRegister.h"
#if defined(FARM_HAVE_QTLOGGER)
#include "QtLogger/QtLogger.h"
#endif

using namespace platform;

const char ServiceShell::kServiceName[] = "Tessaril Network Rendering Server";

namespace {

// The win32ExitCode of a run that ended before a server existed; an errno value, where one is
// known, travels beside it in serviceSpecificExitCode.
constexpr uint32_t kExitCodeFailed = 0xFFFFFFFFu;
const char kLoggerName[] = "ServerSvc";
// Process exit codes: systemd restarts the service (Restart=on-failure) after a failed run.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// The server log of the service: its daily file in the working folder's "logs", echoed to
// stderr (the journal when systemd runs the service; nowhere under the console's service
// layer, which discards the output).
void StartServiceServerLog(const FolderHandle& workingFolder) {
    if (HasServerLog()) return;
    auto* log = new ServerLog(workingFolder, QStringLiteral("logs"));
    // Set before StartLog, so the echo is in place for the very first line.
    log->SetEcho(&OutputEcho::StandardError());
    delete SetGlobalServerLog(log);
    log->StartLog();
}

}  // namespace

// Built without FARM_HAVE_QTLOGGER this does nothing, and Qt messages stay with the handler
// already installed.
void ServiceShell::StartServiceLogger() {
#if defined(FARM_HAVE_QTLOGGER)
    fh::QtLogger::Instance().Initialise(QDir::tempPath(), QLatin1String(kLoggerName));
#endif
}

ServiceShell::ServiceShell(ServiceHost* host)
    : m_host(host),
      m_factory([](unsigned short port, const FolderHandle& folder, bool local, bool testing) {
          return CreateNetServer(port, folder, local, testing);
      }),
      m_startLogger(StartServiceLogger) {
    // The record starts as pending, before any handler is registered. Pause and continue are not
    // among the accepted controls; ControlHandler answers them with the unchanged status.
    m_status.serviceType = SERVICE_WIN32;
    m_status.currentState = SERVICE_START_PENDING;
    m_status.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

ServiceShell::~ServiceShell() = default;

void ServiceShell::SetServerFactory(ServerFactory factory) {
    m_factory = std::move(factory);
}

void ServiceShell::SetStartLogger(std::function<void()> startLogger) {
    m_startLogger = std::move(startLogger);
}

void ServiceShell::SetReleaseGuard(std::function<void()> releaseGuard) {
    m_releaseGuard = std::move(releaseGuard);
}

ServiceStatus ServiceShell::Status() const {
    QMutexLocker lock(&m_mutex);
    return m_status;
}

void ServiceShell::ReportLocked() {
    m_host->SetServiceStatus(m_status);
}

// Changes the record only; nothing is sent until ReportLocked, so a caller can fill in further
// fields first, as ReportStopped does with the cause.
void ServiceShell::SetStateLocked(uint32_t state, uint32_t win32ExitCode) {
    m_status.currentState = state;
    m_status.win32ExitCode = win32ExitCode;
}

// The guard goes first because whoever sees SERVICE_STOPPED may start the next process at once,
// and that one must find the guard free. The callback runs before the mutex is taken.
void ServiceShell::ReportStopped(uint32_t win32ExitCode, int cause) {
    if (m_releaseGuard) m_releaseGuard();
    QMutexLocker lock(&m_mutex);
    SetStateLocked(SERVICE_STOPPED, win32ExitCode);
    m_status.serviceSpecificExitCode = uint32_t(cause);
    ReportLocked();
}

void ServiceShell::ControlHandler(uint32_t control) {
    QMutexLocker lock(&m_mutex);
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            qDebug(control == SERVICE_CONTROL_STOP
                       ? "ControlHandler SERVICE_CONTROL_STOP - setting ServiceStatus = "
                         "SERVICE_STOP_PENDING"
                       : "ControlHandler SERVICE_CONTROL_SHUTDOWN - setting ServiceStatus = "
                         "SERVICE_STOP_PENDING");
            m_stopRequested = true;
            // Once stopped, the record stays stopped: a late stop changes nothing.
            if (m_status.currentState != SERVICE_STOPPED)
                m_status.currentState = SERVICE_STOP_PENDING;
            ReportLocked();
            // Called with the mutex held: ServiceMain clears the pointer under the same mutex
            // before deleting the server, so the object cannot vanish during this call.
            if (m_serverObject) m_serverObject->Terminate();
            return;
        case SERVICE_CONTROL_PAUSE:
            qDebug("ControlHandler SERVICE_CONTROL_PAUSE");
            break;
        case SERVICE_CONTROL_CONTINUE:
            qDebug("ControlHandler SERVICE_CONTROL_CONTINUE");
            break;
        default:
            qDebug("ControlHandler %u", control);
            break;
    }
    ReportLocked();
}

void ServiceShell::ServiceMain(int, char**) {
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps referring to argc and argv for its whole life, so they are static
        // rather than locals of this block.
        static int argc = 1;
        static char name[] = "JobHubService";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setOrganizationName(QLatin1String(kOrganisationName));
    QCoreApplication::setApplicationName(QLatin1String(kServerApplicationName));
    if (m_startLogger) m_startLogger();

    qDebug("ServiceMain - ServiceStatus = SERVICE_START_PENDING");
    const bool registered = m_host->RegisterControlHandler(
        QLatin1String(kServiceName), [this](uint32_t control) { ControlHandler(control); });
    if (!registered) {
        qDebug("Registering Control Handler failed - ServiceStatus = SERVICE_STOPPED");
        ReportStopped(kExitCodeFailed);
        return;
    }

    const QString workingFolder = ServerWorkingFolder();
    // Cleared so that an older error is not taken for the cause. If the folder is refused and
    // errno is still 0, EACCES stands in, since a cause of 0 would not tell of a failure.
    errno = 0;
    // From here on the server works on this folder itself, not on its name (see the desktop
    // server).
    QString narrowed;
    FolderHandle folder;
    const FileResult usable = PrepareServerWorkingFolder(workingFolder, &narrowed, &folder);
    if (!usable) {
        // Nothing has been written into the folder (see the desktop server).
        const int cause = errno != 0 ? errno : EACCES;
        qWarning("Unable to use the working folder - ServiceStatus = SERVICE_STOPPED: %s",
                 qPrintable(usable.error));
        ReportStopped(kExitCodeFailed, cause);
        return;
    }
    if (!narrowed.isEmpty()) qInfo("%s", qPrintable(narrowed));
    ServerSettings* settings = ServerSettings::Instance();
    settings->Load(folder);
    const quint16 port = settings->Port();
    qDebug("Creating server : port number   = %d", int(port));
    qDebug("                  working_dir   = %s", qPrintable(workingFolder));

    {
        QMutexLocker lock(&m_mutex);
        if (m_stopRequested) {
            // ReportStopped locks the same non-recursive mutex, so holding it here would deadlock.
            lock.unlock();
            qDebug(
                "Stop requested before the server was created - ServiceStatus = "
                "SERVICE_STOPPED");
            ReportStopped(0);
            return;
        }
    }
    // Created without the mutex, so a control arriving meanwhile is not held up. A stop in this
    // gap finds no server object and only sets the flag, which is checked again below.
    fhnr::NetServer* server = m_factory(port, folder, false, false);
    if (!server) {
        qDebug("Unable to create server - ServiceStatus = SERVICE_STOPPED");
        ReportStopped(kExitCodeFailed);
        return;
    }
    {
        QMutexLocker lock(&m_mutex);
        m_serverObject = server;
        // Publishing the pointer and checking the flag under one lock leaves no gap: an earlier
        // stop is passed on here, a later one reaches the server through ControlHandler.
        if (m_stopRequested) server->Terminate();
    }
    StartServiceServerLog(folder);
    // Needs the server log started just above; the settings were loaded before that point.
    settings->ReportHeldToServerLog();

    // The first look avoids waiting for a launch whose outcome is already known; the second
    // decides, and anything but Launched counts as a failed start.
    if (server->LaunchStatus() == fhnr::NotLaunched) server->WaitForLaunch();
    const bool launched = server->LaunchStatus() == fhnr::Launched;
    if (launched) {
        {
            QMutexLocker lock(&m_mutex);
            // After a stop during the launch the record says SERVICE_STOP_PENDING, which
            // SERVICE_RUNNING must not overwrite.
            if (!m_stopRequested) {
                SetStateLocked(SERVICE_RUNNING, 0);
                ReportLocked();
                qDebug("Server running - ServiceStatus = SERVICE_RUNNING");
            }
        }
        // Lives to the end of this block, so it is destroyed after WaitForExit returns and before
        // the server's Shutdown. A failed registration only warns; the server runs on.
        std::unique_ptr<fhnr::ServerRegister> registration(fhnr::ServerRegister::Create());
        if (registration->Register(port) != 0)
            qWarning("The server could not be announced for discovery");
        server->WaitForExit();
        qDebug("Server stopped");
    } else {
        LogMessage(LM_ERROR, QStringLiteral("Server"),
                   QStringLiteral("Failed to start a new server") +
                       QStringLiteral(" - possibly another server is running or the port '%1' is "
                                      "used by another application on this machine.")
                           .arg(port));
    }

    // Both branches come here, a failed launch too. The pointer is still published, so a stop
    // during the shutdown still calls Terminate.
    server->Shutdown();  // returns running tasks to the queue and saves both documents
    {
        // Getting the lock means no ControlHandler call is still using the server; later ones find
        // null and only report.
        QMutexLocker lock(&m_mutex);
        m_serverObject = nullptr;
    }
    delete server;
    // Stopped after the delete, so that whatever is logged while the server shuts down and is
    // destroyed still has its log.
    if (HasServerLog()) StopServerLog();
    // A server that never listened stops normally for the service layer (exit code 0); the
    // cause tells systemd that the run failed.
    ReportStopped(0, launched ? 0 : EADDRINUSE);
    qDebug("ServiceStatus = SERVICE_STOPPED");
}

int ServiceProcessMain(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the blocked control signals.
    ServiceHost::BlockControlSignals();
    // The console's service layer names its status file; otherwise systemd may have started us.
    QString startedAs;
    std::unique_ptr<IServiceStatusSink> sink = ServiceHost::StatusSinkFromEnvironment(&startedAs);
    // A status file named in the environment wins: systemd is asked only when there is no such
    // sink. The answer is kept in a flag because the sink itself moves into the host.
    const bool underSystemd = !sink && StartedBySystemd();
    if (underSystemd) sink = std::make_unique<SystemdNotifySink>();

    // Held by pointer so that the release callback can end the claim while this function is still
    // running.
    auto guard = std::make_unique<SingleInstanceGuard>();
    if (guard->IsAnotherInstanceRunning()) {
        qDebug("Server already running.");
        // No host exists yet to report through, so systemd gets the failure directly.
        if (underSystemd)
            SystemdNotifySink::NotifyFinal(SystemdNotifySink::FailureMessage(
                QStringLiteral("Server already running."), EADDRINUSE));
        return kExitFailure;
    }
    ServiceHost host(std::move(sink));
    ServiceShell shell(&host);
    // Captures the local by reference; guard is declared before shell and so outlives it.
    shell.SetReleaseGuard([&guard] { guard.reset(); });
    if (underSystemd) {
        // The order matters: InstallJournalEcho keeps the handler it finds and forwards to it, so
        // the logger has to be installed by then.
        shell.SetStartLogger([] {
            ServiceShell::StartServiceLogger();
            InstallJournalEcho();
        });
    }
    const uint32_t result = host.RunDispatcher(
        QLatin1String(ServiceShell::kServiceName),
        [&shell](int serviceArgc, char** serviceArgv) {
            shell.ServiceMain(serviceArgc, serviceArgv);
        },
        argc, argv);
    if (result == kErrorFailedServiceControllerConnect) {
        std::fprintf(stderr,
                     "JobHubService runs as a service: install and start it from the "
                     "administrator console.\n");
        return kExitFailure;
    }
    if (result != kErrorSuccess) return kExitFailure;
    // The dispatcher can succeed although the service run failed, so the final status record is
    // checked too. With a port in use, ServiceMain reports win32ExitCode 0 but the cause
    // EADDRINUSE.
    if (IsFailedStop(shell.Status())) return kExitFailure;
    return kExitSuccess;
}
