// ServiceHost: signals to control codes on the control thread, status reports to a sink.
//
// The control thread sleeps in poll(2) on a signalfd (the blocked control signals) and an
// eventfd (posted controls, handler registration and the end of the service's main routine),
// so it never polls on a timer and a signal is never lost between checks.
#include "Platform/ServiceHost.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <csignal>
#include <thread>

#include "Platform/ServiceManager.h"
#include "StatusFile.h"

namespace platform {
namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool ServiceStatusFileSink::Report(const ServiceStatus& status) {
    ServiceStatus stamped = status;
    stamped.processId = ::getpid();
    StatusFileLock lock(m_path);
    return WriteStatusFile(m_path, stamped, nullptr);
}

bool ServiceHost::BlockControlSignals() {
    const sigset_t set = ControlSignals();
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

uint32_t ServiceHost::ControlForSignal(int signo) {
    switch (signo) {
        case SIGTERM:
        case SIGINT:
            return SERVICE_CONTROL_STOP;
        case SIGHUP:
            return SERVICE_CONTROL_SHUTDOWN;
        default:
            return 0;
    }
}

std::unique_ptr<IServiceStatusSink> ServiceHost::StatusSinkFromEnvironment(QString* serviceName) {
    const QByteArray path = qgetenv(kServiceStatusEnv);
    if (serviceName) *serviceName = QString::fromUtf8(qgetenv(kServiceNameEnv));
    if (path.isEmpty()) return nullptr;
    return std::make_unique<ServiceStatusFileSink>(QFile::decodeName(path));
}

ServiceHost::ServiceHost(std::unique_ptr<IServiceStatusSink> sink) : m_sink(std::move(sink)) {}

ServiceHost::~ServiceHost() = default;

void ServiceHost::Wake() {
    // Caller holds m_mutex, so the descriptor cannot be closed underneath.
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ServiceHost::PostControl(uint32_t control) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingControls.push_back(control);
    Wake();
}

bool ServiceHost::RegisterControlHandler(const QString& serviceName,
                                         ControlHandlerFunction handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dispatching || serviceName != m_serviceName || !handler) return false;
    m_handler = std::move(handler);
    Wake();  // deliver controls that arrived before registration
    return true;
}

bool ServiceHost::SetServiceStatus(const ServiceStatus& status) {
    return m_sink && m_sink->Report(status);
}

uint32_t ServiceHost::RunDispatcher(const QString& serviceName,
                                    const ServiceMainFunction& serviceMain, int argc, char** argv) {
    if (!m_sink) return kErrorFailedServiceControllerConnect;
    const sigset_t controlSignals = ControlSignals();
    if (::pthread_sigmask(SIG_BLOCK, &controlSignals, nullptr) != 0) return kErrorServiceNoThread;
    const int signalFd = ::signalfd(-1, &controlSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalFd < 0 || wakeFd < 0) {
        if (signalFd >= 0) ::close(signalFd);
        if (wakeFd >= 0) ::close(wakeFd);
        return kErrorServiceNoThread;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serviceName = serviceName;
        m_dispatching = true;
        m_wakeFd = wakeFd;
        if (!m_pendingControls.empty()) Wake();
    }

    bool mainDone = false;  // guarded by m_mutex
    std::thread serviceThread([&] {
        serviceMain(argc, argv);
        std::lock_guard<std::mutex> lock(m_mutex);
        mainDone = true;
        Wake();
    });

    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR; the fds stay valid
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            const uint32_t control = ControlForSignal(int(info.ssi_signo));
            if (control == 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pendingControls.push_back(control);
        }
        uint64_t count;
        while (::read(wakeFd, &count, sizeof count) == ssize_t(sizeof count)) {
        }
        // Deliver one control at a time without the lock: the handler may report a status or
        // post another control.
        for (;;) {
            ControlHandlerFunction handler;
            uint32_t control = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_handler || m_pendingControls.empty()) break;
                handler = m_handler;
                control = m_pendingControls.front();
                m_pendingControls.pop_front();
            }
            handler(control);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (mainDone) break;
    }

    serviceThread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dispatching = false;
    m_handler = nullptr;
    m_wakeFd = -1;
    ::close(wakeFd);
    ::close(signalFd);
    return kErrorSuccess;
}

}  // namespace platform
