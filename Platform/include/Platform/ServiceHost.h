// ServiceHost: the service's side of the service layer, in place of the service dispatcher,
// the control-handler registration and the status reports.
//
// Threads: RunDispatcher runs the service's main routine on a thread of its own and keeps the
// calling (main) thread as the control thread: SIGTERM and SIGINT become SERVICE_CONTROL_STOP,
// SIGHUP SERVICE_CONTROL_SHUTDOWN, and every control is handed to the registered handler on
// that thread, one at a time. For this to work the signals must be blocked in every thread of
// the process, so BlockControlSignals() is the first call of main, before any thread starts.
// Controls that arrive before a handler is registered are kept and delivered on registration.
// Status reports go to an IServiceStatusSink (the status file when started by ServiceManager;
// a fake in tests). SetServiceStatus and PostControl are thread-safe.
#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/ServiceTypes.h"

namespace platform {

// Where a service's status reports go.
class IServiceStatusSink {
public:
    virtual ~IServiceStatusSink() = default;
    virtual bool Report(const ServiceStatus& status) = 0;
};

// Writes each report, with this process's id, into the status file atomically and under the
// file's lock.
class ServiceStatusFileSink : public IServiceStatusSink {
public:
    explicit ServiceStatusFileSink(const QString& statusPath) : m_path(statusPath) {}
    bool Report(const ServiceStatus& status) override;
    QString Path() const { return m_path; }

private:
    QString m_path;
};

class ServiceHost {
public:
    using ServiceMainFunction = std::function<void(int argc, char** argv)>;
    using ControlHandlerFunction = std::function<void(uint32_t control)>;

    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; threads started afterwards
    // inherit the mask. Returns false when the mask could not be set.
    static bool BlockControlSignals();
    // The control code a signal stands for; 0 for signals that carry none.
    static uint32_t ControlForSignal(int signo);
    // The status-file sink of a process started by ServiceManager (null when the process was
    // not started as a service); *serviceName receives the name it was started under.
    static std::unique_ptr<IServiceStatusSink> StatusSinkFromEnvironment(QString* serviceName);

    // sink may be null: then RunDispatcher fails as when no service manager started us.
    explicit ServiceHost(std::unique_ptr<IServiceStatusSink> sink);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Runs serviceMain(argc, argv) on its own thread and delivers controls on the calling
    // thread until it returns. 0 then; kErrorFailedServiceControllerConnect when there is no
    // sink, kErrorServiceNoThread when the control thread cannot be set up.
    uint32_t RunDispatcher(const QString& serviceName, const ServiceMainFunction& serviceMain,
                           int argc = 0, char** argv = nullptr);
    // Registers the control handler of serviceName (the name given to RunDispatcher); false
    // for any other name or outside RunDispatcher.
    bool RegisterControlHandler(const QString& serviceName, ControlHandlerFunction handler);
    bool SetServiceStatus(const ServiceStatus& status);
    // Queues a control as if the service manager had sent it. Any thread.
    void PostControl(uint32_t control);

private:
    void Wake();

    std::unique_ptr<IServiceStatusSink> m_sink;
    std::mutex m_mutex;  // guards the members below
    QString m_serviceName;
    bool m_dispatching = false;
    ControlHandlerFunction m_handler;
    std::deque<uint32_t> m_pendingControls;
    int m_wakeFd = -1;
};

}  // namespace platform
