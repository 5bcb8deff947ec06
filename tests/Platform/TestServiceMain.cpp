// A minimal service for the service layer's tests. Its behaviour comes from the variable
// PLATFORM_TEST_SERVICE_MODE:
//   (unset)      report RUNNING; on STOP or SHUTDOWN report STOP_PENDING, then STOPPED; exit 0
//   exit         exit at once without reporting anything
//   fail         report STOPPED with exit code 0xFFFFFFFF and exit
//   slowstart    report START_PENDING with a growing checkpoint twice, then behave as normal
#include <QByteArray>
#include <condition_variable>
#include <mutex>

#include "Platform/ServiceHost.h"

using namespace platform;

int main(int argc, char** argv) {
    ServiceHost::BlockControlSignals();
    const QByteArray mode = qgetenv("PLATFORM_TEST_SERVICE_MODE");
    if (mode == "exit") return 3;
    QString name;
    ServiceHost host(ServiceHost::StatusSinkFromEnvironment(&name));
    const uint32_t code = host.RunDispatcher(name, [&](int, char**) {
        ServiceStatus status;
        status.controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        if (mode == "fail") {
            status.win32ExitCode = 0xFFFFFFFFu;
            host.SetServiceStatus(status);
            return;
        }
        // The control handler runs on the dispatcher's thread and copies the status that this
        // thread changes: both touch it, and report it, only under the mutex, which also keeps
        // the reports in the order the states were set.
        std::mutex mutex;
        std::condition_variable stopped;
        bool stop = false;
        host.RegisterControlHandler(name, [&](uint32_t control) {
            if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
            std::lock_guard<std::mutex> lock(mutex);
            ServiceStatus pending = status;
            pending.currentState = SERVICE_STOP_PENDING;
            host.SetServiceStatus(pending);
            stop = true;
            stopped.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        if (mode == "slowstart") {
            for (uint32_t step = 1; step <= 2; ++step) {
                status.currentState = SERVICE_START_PENDING;
                status.checkPoint = step;
                status.waitHint = 5000;
                host.SetServiceStatus(status);
            }
            status.checkPoint = 0;
            status.waitHint = 0;
        }
        status.currentState = SERVICE_RUNNING;
        host.SetServiceStatus(status);
        stopped.wait(lock, [&] { return stop; });
        status.currentState = SERVICE_STOPPED;
        host.SetServiceStatus(status);
    });
    return code == 0 ? 0 : 1;
}
