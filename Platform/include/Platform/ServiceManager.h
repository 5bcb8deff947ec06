// The user-level service layer that stands in for the Windows service control manager.
//
// Installed services live as one INI-style file per service in the services folder
// (~/.config/Fernhollows/services/ by default), used only when every folder on the way to it
// is this user's or root's and nobody else may write it (OpenOwnFolder, Folders.h): an entry
// names the program a start runs as this user. The running service reports its state into a
// status file beside it (written atomically by ServiceHost). Start forks, detaches the service
// into its own session and execs the program directly (no shell); stop sends SIGTERM to the
// recorded pid after checking that it still runs the installed program; query reads the status
// file and checks the pid, so a crashed service reads as stopped.
//
// Every operation returns a Windows error number (ServiceTypes.h) so the console's messages
// stay as written. Timings are members with the written defaults; tests shorten them.
// A ServiceManager holds no open state between calls: separate objects, threads or processes
// may work on the same folder; the status file is guarded by an advisory lock.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "Platform/ServiceTypes.h"

namespace platform {

// What the console needs of a service control manager; fakes implement it in tests.
class IServiceManager {
public:
    virtual ~IServiceManager() = default;

    // True when services can be installed and controlled (the services folder is writable).
    virtual bool CanManageServices() = 0;
    virtual bool ServiceExists(const QString& name) = 0;
    // True while the service is running or start pending.
    virtual bool ServiceIsRunning(const QString& name) = 0;
    // Registers programPath (made absolute) under name; 0 or kErrorServiceExists, ...
    virtual uint32_t InstallLocalService(const QString& name, const QString& programPath,
                                         const QString& description) = 0;
    // 0 when the service is running at the end, otherwise the error that prevented it.
    virtual uint32_t StartLocalService(const QString& name) = 0;
    // 0 when the service is stopped at the end (or was), otherwise the failing step's error.
    virtual uint32_t StopLocalService(const QString& name) = 0;
    // Refused with kErrorServiceAlreadyRunning while the service runs.
    virtual uint32_t RemoveLocalService(const QString& name) = 0;
    // The current status; a recorded process that is gone or runs another program reads as
    // SERVICE_STOPPED.
    virtual uint32_t QueryServiceStatus(const QString& name, ServiceStatus* status) = 0;
};

// An installed service as its registry file records it.
struct ServiceConfig {
    QString name;
    QString programPath;
    QString description;
};

class ServiceManager : public IServiceManager {
public:
    // folder: the services folder; empty = DefaultServicesFolder().
    explicit ServiceManager(const QString& folder = QString());

    bool CanManageServices() override;
    bool ServiceExists(const QString& name) override;
    bool ServiceIsRunning(const QString& name) override;
    uint32_t InstallLocalService(const QString& name, const QString& programPath,
                                 const QString& description) override;
    uint32_t StartLocalService(const QString& name) override;
    uint32_t StopLocalService(const QString& name) override;
    uint32_t RemoveLocalService(const QString& name) override;
    uint32_t QueryServiceStatus(const QString& name, ServiceStatus* status) override;

    // Reads the registry entry of name; false when the service is not installed, or the
    // services folder is one another user could change.
    bool ReadConfig(const QString& name, ServiceConfig* config) const;
    QString Folder() const { return m_folder; }
    QString ConfigPath(const QString& name) const;
    QString StatusPath(const QString& name) const;

    // Poll bounds while a start or stop is pending: a tenth of the service's wait hint,
    // clamped to [m_minPollMs, m_maxPollMs].
    int m_minPollMs = 1000;
    int m_maxPollMs = 10000;
    // How long a stop may take before StopLocalService gives up.
    int m_stopTimeoutMs = 30000;
    // How long a started process may take to report its first status.
    int m_startReportTimeoutMs = 30000;

private:
    int PollInterval(uint32_t waitHint) const;

    QString m_folder;
};

// $XDG_CONFIG_HOME/Fernhollows/services, or ~/.config/Fernhollows/services.
QString DefaultServicesFolder();

// The file-name stem of a service: letters, digits, '.', '-' and '_' kept, others as '_'.
QString ServiceFileStem(const QString& name);

// Names of the environment variables through which a started service learns its name and
// where to write its status (read by ServiceHost).
extern const char* const kServiceNameEnv;
extern const char* const kServiceStatusEnv;

// Factory used by the programs; tests construct ServiceManager or a fake directly.
std::unique_ptr<IServiceManager> CreateServiceManager();

}  // namespace platform
