// Forwarders from the console's service and process functions to the platform layer. The
// manager and the probes sit behind one mutex so a test can swap them while nothing else runs;
// the calls themselves are made outside the lock (a service start may wait for seconds).
#include "JobHubAdmin/ServiceControl.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <memory>

#include "Platform/ProcessProbe.h"
#include "Platform/ServiceManager.h"
#include "fhnr/Connection.h"

const QString kServiceName = QStringLiteral("Tessaril Network Rendering Server");
const QString kServiceDescription =
    QStringLiteral("Fernhollows Tessaril server for network rendering.");
const QString kServerProgram = QStringLiteral("JobHubServer");
// Compared exactly with the executable name of a recorded process, so it carries no ".exe".
const QString kServiceProgram = QStringLiteral("JobHubService");

namespace {

// State shared by the functions below, to be touched only with the mutex held. A null manager
// means none has been created yet; an empty probe means the platform layer is asked.
struct MachineAccess {
    QMutex mutex;
    std::shared_ptr<platform::IServiceManager> manager;
    ProcessProbe probe;
    ProcessStartProbe startProbe;
};

MachineAccess& Access() {
    static MachineAccess access;
    return access;
}

// Creates the manager on first use. The caller gets its own shared pointer, so a manager replaced
// during a long call lives until that call returns.
std::shared_ptr<platform::IServiceManager> Manager() {
    MachineAccess& access = Access();
    QMutexLocker lock(&access.mutex);
    if (!access.manager) access.manager = platform::CreateServiceManager();
    return access.manager;
}

// Windows program names end in ".exe"; programs here have none.
QString ProgramName(const QString& exeName) {
    QString name = exeName;
    // The match is case-sensitive: "JobHubServer.exe" becomes "JobHubServer", while a name ending
    // in ".EXE" stays whole.
    if (name.endsWith(QLatin1String(".exe"))) name.chop(4);
    return name;
}

}  // namespace

// The connection is dereferenced unchecked, so it must not be null.
QString ConnectionString(fhnr::Connection* serverConnection) {
    return serverConnection->GetHost() + QLatin1Char(':') +
           QString::number(serverConnection->GetPort());
}

bool IsProcessRunning(const QString& exeName) {
    const QString name = ProgramName(exeName);
    ProcessProbe probe;
    {
        MachineAccess& access = Access();
        QMutexLocker lock(&access.mutex);
        // Copied under the lock and called after it is released: the mutex is not recursive, so a
        // probe that came back into these functions would otherwise deadlock.
        probe = access.probe;
    }
    return probe ? probe(name) : platform::IsProcessRunning(name);
}

// Returns false when no such process runs or its start cannot be read. When several run, the first
// one found is the one described.
bool RunningProgramStart(const QString& exeName, platform::ProcessStart* start) {
    const QString name = ProgramName(exeName);
    ProcessStartProbe probe;
    {
        MachineAccess& access = Access();
        QMutexLocker lock(&access.mutex);
        probe = access.startProbe;
    }
    if (probe) return probe(name, start);
    const QList<pid_t> running = platform::FindProcesses(name);
    return !running.isEmpty() && platform::ReadProcessStart(running.first(), start);
}

QString ServiceErrorName(uint32_t code) {
    static const QHash<uint32_t, QString> names = {
        {1, QStringLiteral("ERROR_INVALID_FUNCTION")},
        {2, QStringLiteral("ERROR_FILE_NOT_FOUND")},
        {3, QStringLiteral("ERROR_PATH_NOT_FOUND")},
        {4, QStringLiteral("ERROR_TOO_MANY_OPEN_FILES")},
        {5, QStringLiteral("ERROR_ACCESS_DENIED")},
        {6, QStringLiteral("ERROR_INVALID_HANDLE")},
        {1053, QStringLiteral("ERROR_SERVICE_REQUEST_TIMEOUT")},
        {1054, QStringLiteral("ERROR_SERVICE_NO_THREAD")},
        {1055, QStringLiteral("ERROR_SERVICE_DATABASE_LOCKED")},
        {1056, QStringLiteral("ERROR_SERVICE_ALREADY_RUNNING")},
        {1058, QStringLiteral("ERROR_SERVICE_DISABLED")},
        {1060, QStringLiteral("ERROR_SERVICE_DOES_NOT_EXIST")},
        {1061, QStringLiteral("ERROR_SERVICE_CANNOT_ACCEPT_CTRL")},
        {1062, QStringLiteral("ERROR_SERVICE_NOT_ACTIVE")},
        {1066, QStringLiteral("ERROR_SERVICE_SPECIFIC_ERROR")},
        {1068, QStringLiteral("ERROR_SERVICE_DEPENDENCY_FAIL")},
        {1069, QStringLiteral("ERROR_SERVICE_LOGON_FAILED")},
        {1070, QStringLiteral("ERROR_SERVICE_START_HANG")},
        {1072, QStringLiteral("ERROR_SERVICE_MARKED_FOR_DELETE")},
        {1073, QStringLiteral("ERROR_SERVICE_EXISTS")},
        {1075, QStringLiteral("ERROR_SERVICE_DEPENDENCY_DELETED")},
        {1077, QStringLiteral("ERROR_SERVICE_NEVER_STARTED")},
        {1083, QStringLiteral("ERROR_SERVICE_NOT_IN_EXE")},
        {1243, QStringLiteral("ERROR_SERVICE_NOT_FOUND")},
    };
    const auto found = names.constFind(code);
    if (found != names.constEnd()) return found.value();
    // Keeps the number visible for a code outside the table: 5 gives "ERROR_ACCESS_DENIED", 1059
    // gives "UNKNOWN (1059)".
    return QStringLiteral("UNKNOWN (%1)").arg(code);
}

bool CanManageServices() {
    return Manager()->CanManageServices();
}

bool ServiceExists(const QString& name) {
    return Manager()->ServiceExists(name);
}

bool ServiceIsRunning(const QString& name) {
    // The manager is asked first; the process check runs only when it says no, and catches a
    // service program started without it.
    return Manager()->ServiceIsRunning(name) || ServiceIsManagedBySystemd(name);
}

// Works by elimination: the service program runs, yet the manager neither reports the service as
// running nor recorded a process that still runs that program. A failed status query also ends in
// true, since the manager then cannot account for the process.
bool ServiceIsManagedBySystemd(const QString& name) {
    // The process check looks for one fixed program, so it says nothing about a service of another
    // name.
    if (name != kServiceName || !IsProcessRunning(kServiceProgram)) return false;
    const std::shared_ptr<platform::IServiceManager> manager = Manager();
    platform::ServiceStatus status;
    if (manager->QueryServiceStatus(name, &status) == platform::kErrorSuccess) {
        if (platform::IsRunningState(status.currentState)) return false;
        // The stopped report comes just before the process ends: the process the service
        // layer recorded is still ours while it runs the service program.
        if (status.processId != 0 &&
            platform::ProcessExecutableName(status.processId) == kServiceProgram)
            return false;
    }
    return true;
}

// Blocks the caller for as long as the manager takes and hands its code back unchanged, as do
// start, stop and remove below.
uint32_t InstallLocalService(const QString& name, const QString& programPath,
                             const QString& description) {
    return Manager()->InstallLocalService(name, programPath, description);
}

uint32_t StartLocalService(const QString& name) {
    return Manager()->StartLocalService(name);
}

uint32_t StopLocalService(const QString& name) {
    return Manager()->StopLocalService(name);
}

uint32_t RemoveLocalService(const QString& name) {
    return Manager()->RemoveLocalService(name);
}

// Takes ownership. Passing null makes the next call create the platform's manager again. The old
// one is destroyed here with the mutex held, unless a call still uses it, so its destructor must
// not call these functions.
void SetConsoleServiceManager(std::unique_ptr<platform::IServiceManager> manager) {
    MachineAccess& access = Access();
    QMutexLocker lock(&access.mutex);
    access.manager = std::move(manager);
}

// An empty probe brings back the platform's process check; a call that already copied the old
// probe finishes with it.
void SetConsoleProcessProbe(ProcessProbe probe) {
    MachineAccess& access = Access();
    QMutexLocker lock(&access.mutex);
    access.probe = std::move(probe);
}

// Independent of the probe above: replacing one leaves the other's answers as they were, so a test
// that fakes a running program may need both.
void SetConsoleProcessStartProbe(ProcessStartProbe probe) {
    MachineAccess& access = Access();
    QMutexLocker lock(&access.mutex);
    access.startProbe = std::move(probe);
}
