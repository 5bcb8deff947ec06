// The console's view of this machine: which farm programs run, and the server's service in
// the service layer (install, start, stop, remove, query), with the error names the console
// prints for the service layer's Windows-compatible error numbers.
//
// The functions are thin: they forward to one process-wide service manager and the process
// probes (is a program running, what command line it was started with), all replaceable
// (tests install fakes; null restores the real ones). GUI thread in the console; the
// replaceable parts are guarded, so any thread may call.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {
class IServiceManager;
struct ProcessStart;
}  // namespace platform

namespace fhnr {
class Connection;
}

// Name of the service (also its display name), its description and the two server programs.
extern const QString kServiceName;         // "Tessaril Network Rendering Server"
extern const QString kServiceDescription;  // "Fernhollows Tessaril server for network rendering."
extern const QString kServerProgram;       // "JobHubServer"
extern const QString kServiceProgram;      // "JobHubService"

// host + ":" + port of the connection (which must not be null).
QString ConnectionString(fhnr::Connection* serverConnection);

// True when a running process's program base name equals exeName exactly. A Windows ".exe"
// suffix in exeName is dropped: programs here have none.
bool IsProcessRunning(const QString& exeName);

// How a running process of the current user whose program base name is exeName was started
// (platform::ReadProcessStart); the first such process when several run. False when none runs
// or it cannot be read at all.
bool RunningProgramStart(const QString& exeName, platform::ProcessStart* start);

// "ERROR_SERVICE_ALREADY_RUNNING" for 1056 and so on; "UNKNOWN (<code>)" for numbers without
// a name (0 included).
QString ServiceErrorName(uint32_t code);

bool CanManageServices();
bool ServiceExists(const QString& name);
// Running or start pending under the service layer, or managed by systemd (below).
bool ServiceIsRunning(const QString& name);
// True for the server's service when a JobHubService process runs that the service layer did
// not start: the program refuses to run unless a service manager started it, so it is systemd's
// (a user or system unit). Its own service layer's process, even one on its way out after its
// stopped report, does not count.
bool ServiceIsManagedBySystemd(const QString& name);
uint32_t InstallLocalService(const QString& name, const QString& programPath,
                             const QString& description);
uint32_t StartLocalService(const QString& name);
uint32_t StopLocalService(const QString& name);
uint32_t RemoveLocalService(const QString& name);

// Seams. The manager is owned by the console from then on.
void SetConsoleServiceManager(std::unique_ptr<platform::IServiceManager> manager);
using ProcessProbe = std::function<bool(const QString& programName)>;
void SetConsoleProcessProbe(ProcessProbe probe);
using ProcessStartProbe =
    std::function<bool(const QString& programName, platform::ProcessStart* start)>;
void SetConsoleProcessStartProbe(ProcessStartProbe probe);
