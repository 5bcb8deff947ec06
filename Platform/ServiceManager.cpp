// Service layer, console side. See ServiceManager.h for the design.
//
// Start protocol (no shell anywhere): under the status lock the starter writes START_PENDING
// without a pid, then forks; the child calls setsid and forks again so the service is adopted
// by init and never becomes a zombie of the console; the grandchild execs the program. Both
// report over a close-on-exec pipe: 'P' + the service pid, or 'E' + errno when fork or exec
// failed. End of file on the pipe means the exec happened (or everything failed). The starter
// then records the pid, unless the service has already reported with its own.
#include "Platform/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QVector>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "NetUtils/Folders.h"
#include "Platform/ProcessProbe.h"
#include "StatusFile.h"

extern char** environ;

namespace platform {

const char* const kServiceNameEnv = "FERNHOLLOWS_SERVICE_NAME";
const char* const kServiceStatusEnv = "FERNHOLLOWS_SERVICE_STATUS";

namespace {

const QString kConfigSuffix = QStringLiteral(".ini");
const QString kStatusSuffix = QStringLiteral(".status");

// Registry values are single lines: backslash, CR and LF are escaped.
QByteArray EscapeValue(const QString& value) {
    QByteArray out;
    for (char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

QString UnescapeValue(const QByteArray& value) {
    QByteArray out;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return QString::fromUtf8(out);
}

uint32_t ErrnoToServiceError(int error) {
    switch (error) {
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case ENOEXEC:
            return kErrorAccessDenied;
        default:
            return kErrorServiceNoThread;
    }
}

// Checks what exec would: the program exists, is a regular file and is executable.
uint32_t CheckProgram(const QByteArray& program) {
    struct stat info;
    if (::stat(program.constData(), &info) != 0) return ErrnoToServiceError(errno);
    if (!S_ISREG(info.st_mode) || ::access(program.constData(), X_OK) != 0)
        return kErrorAccessDenied;
    return kErrorSuccess;
}

// One message on the start pipe: a tag and a 32-bit value, written in one write(2) so the
// child's and the grandchild's messages never interleave.
struct StartMessage {
    char tag;
    int32_t value;
} __attribute__((packed));

void SendStartMessage(int fd, char tag, int32_t value) {
    const StartMessage message{tag, value};
    while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

// Runs in the forked children: only async-signal-safe calls from here on.
[[noreturn]] void ExecService(int reportFd, const char* program, char* const argv[],
                              char* const envp[]) {
    ::setsid();
    const pid_t service = ::fork();
    if (service < 0) {
        SendStartMessage(reportFd, 'E', errno);
        ::_exit(1);
    }
    if (service > 0) {
        SendStartMessage(reportFd, 'P', int32_t(service));
        ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    // "/" always exists; should chdir fail, the starter's folder is an acceptable fallback.
    [[maybe_unused]] const int ignored = ::chdir("/");
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (devNull > 2) ::close(devNull);
    }
    const long maxFd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (maxFd > 0 ? maxFd : 1024); ++fd)
        if (fd != reportFd) ::close(fd);
    ::execve(program, argv, envp);
    SendStartMessage(reportFd, 'E', errno);
    ::_exit(127);
}

}  // namespace

QString DefaultServicesFolder() {
    QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/Fernhollows/services");
}

QString ServiceFileStem(const QString& name) {
    QString stem;
    for (QChar c : name) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                           c == QLatin1Char('-') || c == QLatin1Char('_') ||
                           (c == QLatin1Char('.') && !stem.isEmpty());
        stem += plain ? c : QLatin1Char('_');
    }
    return stem.isEmpty() ? QStringLiteral("_") : stem;
}

std::unique_ptr<IServiceManager> CreateServiceManager() {
    return std::make_unique<ServiceManager>();
}

ServiceManager::ServiceManager(const QString& folder)
    : m_folder(folder.isEmpty() ? DefaultServicesFolder() : folder) {}

QString ServiceManager::ConfigPath(const QString& name) const {
    return m_folder + QLatin1Char('/') + ServiceFileStem(name) + kConfigSuffix;
}

QString ServiceManager::StatusPath(const QString& name) const {
    return m_folder + QLatin1Char('/') + ServiceFileStem(name) + kStatusSuffix;
}

int ServiceManager::PollInterval(uint32_t waitHint) const {
    return qBound(m_minPollMs, int(qMin<uint32_t>(waitHint / 10, INT32_MAX)), m_maxPollMs);
}

bool ServiceManager::CanManageServices() {
    // Made for this user only, as every folder the farm's programs make, and only on a way
    // nobody else could change (see ReadConfig).
    FolderHandle folder;
    if (!OpenOwnFolder(m_folder, FolderOthers::MayNotWrite, true, &folder)) return false;
    return ::access(QFile::encodeName(m_folder).constData(), W_OK | X_OK) == 0;
}

bool ServiceManager::ReadConfig(const QString& name, ServiceConfig* config) const {
    // An entry names the program a start runs as this user: one in a folder another user could
    // change (theirs, or below theirs) is no entry of this user's. With the whole way this
    // user's or root's, the names below it stay as this user left them.
    if (name.isEmpty() || !CheckOwnFolder(m_folder, FolderOthers::MayNotWrite)) return false;
    QFile file(ConfigPath(name));
    if (!file.open(QIODevice::ReadOnly)) return false;
    ServiceConfig read;
    for (const QByteArray& line : file.read(1024 * 1024).split('\n')) {
        const int eq = line.indexOf('=');
        if (eq <= 0) continue;
        const QByteArray key = line.left(eq);
        const QString value = UnescapeValue(line.mid(eq + 1));
        if (key == "Name")
            read.name = value;
        else if (key == "Program")
            read.programPath = value;
        else if (key == "Description")
            read.description = value;
    }
    // Two names may share a file stem; the file belongs to the one it names.
    if (read.name != name) return false;
    if (config) *config = read;
    return true;
}

bool ServiceManager::ServiceExists(const QString& name) {
    return ReadConfig(name, nullptr);
}

bool ServiceManager::ServiceIsRunning(const QString& name) {
    ServiceStatus status;
    return QueryServiceStatus(name, &status) == kErrorSuccess &&
           IsRunningState(status.currentState);
}

uint32_t ServiceManager::InstallLocalService(const QString& name, const QString& programPath,
                                             const QString& description) {
    if (name.trimmed().isEmpty() || programPath.isEmpty()) return kErrorInvalidParameter;
    if (!CanManageServices()) return kErrorAccessDenied;
    if (QFileInfo::exists(ConfigPath(name))) return kErrorServiceExists;
    QByteArray text = "[Service]\n";
    text += "Name=" + EscapeValue(name) + '\n';
    text += "Program=" + EscapeValue(QFileInfo(programPath).absoluteFilePath()) + '\n';
    text += "Description=" + EscapeValue(description) + '\n';
    QString error;
    return WriteFileAtomically(ConfigPath(name), text, &error) ? kErrorSuccess : kErrorAccessDenied;
}

uint32_t ServiceManager::QueryServiceStatus(const QString& name, ServiceStatus* status) {
    ServiceConfig config;
    if (!ReadConfig(name, &config)) return kErrorServiceDoesNotExist;
    ServiceStatus current;
    const QString statusPath = StatusPath(name);
    if (!ReadStatusFile(statusPath, &current)) {
        *status = ServiceStatus();
        return kErrorSuccess;
    }
    if (current.currentState != SERVICE_STOPPED) {
        bool alive;
        if (current.processId == 0) {
            // A starter is between fork and recording the pid; trust it only for as long as a
            // start may take, so a starter that died does not leave "start pending" for ever.
            const QDateTime written = QFileInfo(statusPath).lastModified();
            alive = current.currentState == SERVICE_START_PENDING &&
                    written.msecsTo(QDateTime::currentDateTime()) <= m_startReportTimeoutMs;
        } else {
            alive = IsProcessAlive(current.processId);
            const QString exe = ProcessExecutablePath(current.processId);
            const QString installed = QFileInfo(config.programPath).canonicalFilePath();
            if (alive && !exe.isEmpty() && !installed.isEmpty())
                alive = exe == installed;
            else if (alive)
                alive = ProcessExecutableName(current.processId) ==
                        QFileInfo(config.programPath).fileName();
        }
        if (!alive) {
            current.currentState = SERVICE_STOPPED;
            current.processId = 0;
            current.checkPoint = 0;
            current.waitHint = 0;
        }
    }
    *status = current;
    return kErrorSuccess;
}

uint32_t ServiceManager::StartLocalService(const QString& name) {
    ServiceConfig config;
    if (!ReadConfig(name, &config)) return kErrorServiceDoesNotExist;
    ServiceStatus status;
    uint32_t code = QueryServiceStatus(name, &status);
    if (code != kErrorSuccess) return code;

    QElapsedTimer sinceProgress;
    sinceProgress.start();
    uint32_t lastCheckPoint = status.checkPoint;
    while (status.currentState == SERVICE_STOP_PENDING) {
        QThread::msleep(PollInterval(status.waitHint));
        if ((code = QueryServiceStatus(name, &status)) != kErrorSuccess) return code;
        if (status.checkPoint > lastCheckPoint) {
            lastCheckPoint = status.checkPoint;
            sinceProgress.restart();
        } else if (status.currentState == SERVICE_STOP_PENDING &&
                   sinceProgress.elapsed() > qMax<qint64>(status.waitHint, m_stopTimeoutMs)) {
            return kErrorServiceRequestTimeout;
        }
    }
    if (status.currentState != SERVICE_STOPPED) return kErrorServiceAlreadyRunning;

    const QByteArray program = QFile::encodeName(config.programPath);
    const QString statusPath = StatusPath(name);
    if ((code = CheckProgram(program)) != kErrorSuccess) {
        StatusFileLock lock(statusPath);
        ServiceStatus failed;
        failed.win32ExitCode = code;
        WriteStatusFile(statusPath, failed, nullptr);
        return code;
    }

    // Everything the children need is built before fork.
    QVector<QByteArray> envStrings;
    const QByteArray nameVar = QByteArray(kServiceNameEnv) + '=';
    const QByteArray statusVar = QByteArray(kServiceStatusEnv) + '=';
    for (char** env = environ; env && *env; ++env) {
        if (strncmp(*env, nameVar.constData(), nameVar.size()) == 0) continue;
        if (strncmp(*env, statusVar.constData(), statusVar.size()) == 0) continue;
        envStrings.append(QByteArray(*env));
    }
    envStrings.append(nameVar + name.toUtf8());
    envStrings.append(statusVar + QFile::encodeName(statusPath));
    QVector<char*> envp;
    for (QByteArray& entry : envStrings) envp.append(entry.data());
    envp.append(nullptr);
    QByteArray argv0 = program;
    char* argv[] = {argv0.data(), nullptr};

    {
        // Check and claim in one step, so two starters never both fork a service.
        StatusFileLock lock(statusPath);
        if ((code = QueryServiceStatus(name, &status)) != kErrorSuccess) return code;
        if (status.currentState != SERVICE_STOPPED) return kErrorServiceAlreadyRunning;
        ServiceStatus pending;
        pending.currentState = SERVICE_START_PENDING;
        pending.waitHint = uint32_t(m_startReportTimeoutMs);
        QString error;
        if (!WriteStatusFile(statusPath, pending, &error)) return kErrorAccessDenied;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kErrorServiceNoThread;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ExecService(pipeFds[1], program.constData(), argv, envp.data());
    }
    ::close(pipeFds[1]);
    pid_t servicePid = 0;
    int startErrno = child < 0 ? errno : 0;
    if (child > 0) {
        StartMessage message;
        ssize_t n;
        while ((n = ::read(pipeFds[0], &message, sizeof message)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n != ssize_t(sizeof message)) break;
            if (message.tag == 'P') servicePid = pid_t(message.value);
            if (message.tag == 'E') startErrno = message.value;
        }
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipeFds[0]);

    {
        StatusFileLock lock(statusPath);
        ServiceStatus recorded;
        const bool haveRecord = ReadStatusFile(statusPath, &recorded);
        if (startErrno != 0 || servicePid <= 0) {
            ServiceStatus failed;
            failed.win32ExitCode =
                startErrno ? ErrnoToServiceError(startErrno) : kErrorServiceNoThread;
            WriteStatusFile(statusPath, failed, nullptr);
            return failed.win32ExitCode;
        }
        if (haveRecord && recorded.processId == 0 &&
            recorded.currentState == SERVICE_START_PENDING) {
            recorded.processId = servicePid;
            WriteStatusFile(statusPath, recorded, nullptr);
        }
    }

    sinceProgress.restart();
    lastCheckPoint = 0;
    for (;;) {
        if ((code = QueryServiceStatus(name, &status)) != kErrorSuccess) return code;
        if (status.currentState == SERVICE_RUNNING) return kErrorSuccess;
        if (status.currentState != SERVICE_START_PENDING)
            return status.win32ExitCode ? status.win32ExitCode : kErrorServiceRequestTimeout;
        if (status.checkPoint > lastCheckPoint) {
            lastCheckPoint = status.checkPoint;
            sinceProgress.restart();
        } else if (sinceProgress.elapsed() > qint64(status.waitHint)) {
            return kErrorServiceRequestTimeout;
        }
        QThread::msleep(PollInterval(status.waitHint));
    }
}

uint32_t ServiceManager::StopLocalService(const QString& name) {
    ServiceStatus status;
    uint32_t code = QueryServiceStatus(name, &status);
    if (code != kErrorSuccess) return code;
    QElapsedTimer elapsed;
    elapsed.start();
    // A start still on its way has no pid yet; the stop waits for it like for a pending stop.
    while (status.currentState == SERVICE_STOP_PENDING ||
           (status.currentState != SERVICE_STOPPED && status.processId == 0)) {
        if (elapsed.elapsed() > m_stopTimeoutMs) return kErrorServiceRequestTimeout;
        QThread::msleep(PollInterval(status.waitHint));
        if ((code = QueryServiceStatus(name, &status)) != kErrorSuccess) return code;
    }
    if (status.currentState == SERVICE_STOPPED) return kErrorSuccess;

    // QueryServiceStatus has just checked that this pid runs the installed program.
    if (::kill(status.processId, SIGTERM) != 0) {
        if (errno != ESRCH) return kErrorAccessDenied;
        return QueryServiceStatus(name, &status) == kErrorSuccess &&
                       status.currentState == SERVICE_STOPPED
                   ? kErrorSuccess
                   : kErrorServiceNotActive;
    }
    for (;;) {
        QThread::msleep(PollInterval(status.waitHint));
        if ((code = QueryServiceStatus(name, &status)) != kErrorSuccess) return code;
        if (status.currentState == SERVICE_STOPPED) return kErrorSuccess;
        if (elapsed.elapsed() > m_stopTimeoutMs) return kErrorServiceRequestTimeout;
    }
}

uint32_t ServiceManager::RemoveLocalService(const QString& name) {
    ServiceStatus status;
    const uint32_t code = QueryServiceStatus(name, &status);
    if (code != kErrorSuccess) return code;
    if (status.currentState != SERVICE_STOPPED) return kErrorServiceAlreadyRunning;
    const QString statusPath = StatusPath(name);
    {
        StatusFileLock lock(statusPath);
        QFile::remove(statusPath);
    }
    QFile::remove(statusPath + QStringLiteral(".lock"));
    return QFile::remove(ConfigPath(name)) ? kErrorSuccess : kErrorAccessDenied;
}

}  // namespace platform
