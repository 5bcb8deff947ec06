// The server as a service: ServiceProcessMain, ServiceMain and ControlHandler over the
// platform's ServiceHost.
//
// Threads: ServiceProcessMain runs on the process's main thread and stays in the dispatcher,
// which delivers controls (ControlHandler) on that thread; ServiceMain runs on the dispatcher's
// service thread and spends the server's life in NetServer::WaitForExit. The status record,
// the server pointer and the remembered stop request are shared by both and guarded by the
// shell's mutex; ControlHandler only changes the state and calls NetServer::Terminate, and
// the shutdown itself always runs on the service thread.
//
// Stop contract: a stop that arrives before the server exists is remembered (the server is
// then not created, or is terminated as soon as it is); SERVICE_STOPPED is reported only after
// the server was shut down (tasks back in the pending queue, both queue documents saved), the
// server deleted and the single-instance guard released, so a start right after a stop works.
#pragma once

#include <QMutex>
#include <QString>
#include <cstdint>
#include <functional>

#include "NetUtils/FolderHandle.h"
#include "Platform/ServiceTypes.h"

namespace fhnr {
class NetServer;
}
namespace platform {
class ServiceHost;
}

class ServiceShell {
public:
    // The service's name, also the name the dispatcher and the control handler use.
    static const char kServiceName[];  // "Tessaril Network Rendering Server"

    // The server on the working folder the shell opened and checked.
    using ServerFactory = std::function<fhnr::NetServer*(
        unsigned short port, const FolderHandle& workingFolder, bool local, bool testing)>;

    // host: where statuses go and controls come from; not owned, outlives the shell.
    explicit ServiceShell(platform::ServiceHost* host);
    ~ServiceShell();
    ServiceShell(const ServiceShell&) = delete;
    ServiceShell& operator=(const ServiceShell&) = delete;

    // Test seam: how the server is created (default: CreateNetServer).
    void SetServerFactory(ServerFactory factory);
    // Test seam: what starts the logger library that records the Qt debug output (default:
    // the "ServerSvc" log in the temporary folder).
    void SetStartLogger(std::function<void()> startLogger);
    // Called once the server is gone, right before SERVICE_STOPPED is reported: ends this
    // process's claim on the single-instance guard.
    void SetReleaseGuard(std::function<void()> releaseGuard);
    // The default logger start: the "ServerSvc" log of the logger library in the temporary
    // folder, or in the user's state folder when the temporary folder is not safe (the logger
    // says so on stderr, which is the journal under systemd).
    static void StartServiceLogger();

    // The service's main routine (service thread).
    void ServiceMain(int argc, char** argv);
    // The control handler (dispatcher's control thread).
    void ControlHandler(uint32_t control);

    platform::ServiceStatus Status() const;

private:
    // Caller holds m_mutex.
    void ReportLocked();
    void SetStateLocked(uint32_t state, uint32_t win32ExitCode);
    // Sets and reports SERVICE_STOPPED after releasing the guard; cause: errno value of a
    // failure, 0 when none is known or the stop was normal.
    void ReportStopped(uint32_t win32ExitCode, int cause = 0);

    platform::ServiceHost* m_host;
    ServerFactory m_factory;
    std::function<void()> m_releaseGuard;
    std::function<void()> m_startLogger;

    mutable QMutex m_mutex;  // guards the members below
    platform::ServiceStatus m_status;
    fhnr::NetServer* m_serverObject = nullptr;
    bool m_stopRequested = false;
};

// The process's entry body: guard check, then the dispatcher until the service has stopped.
// 0 after a normal stop; 1 when another server runs, the process was started neither by the
// service layer nor by systemd, or the run failed (a refused working folder, a port in use).
int ServiceProcessMain(int argc, char** argv);
