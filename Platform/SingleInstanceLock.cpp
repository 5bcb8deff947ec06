#include "Platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QSysInfo>
#include <cerrno>
#include <cstring>

#include "NetUtils/Folders.h"

namespace {

constexpr mode_t kLockFileMode = 0600;
// A holder that removes its file between our open and our lock makes us open again; a few
// rounds cover any number of servers starting at once.
constexpr int kTakeAttempts = 8;

QString SystemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// True when folder belongs to this user and no one else may enter it.
bool IsPrivateFolder(const QString& folder, QString* problem) {
    const FileResult checked = CheckOwnFolder(folder, FolderOthers::MayNotEnter);
    if (!checked) *problem = checked.error;
    return checked.ok;
}

// $XDG_RUNTIME_DIR, else /run/user/<uid>, when private; empty otherwise.
QString RuntimeFolder(QStringList* problems) {
    QStringList candidates;
    const QString fromEnvironment = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!fromEnvironment.isEmpty()) candidates << fromEnvironment;
    candidates << QStringLiteral("/run/user/%1").arg(::geteuid());
    for (const QString& candidate : candidates) {
        QString problem;
        if (IsPrivateFolder(candidate, &problem)) return candidate;
        *problems << problem;
    }
    return QString();
}

// "<state folder>/Fernhollows/locks", made private (with its missing parents, as the XDG rules
// ask for folders a program makes) when missing; empty when it cannot be.
QString StateLockFolder(QString* problem) {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString folder = state + QStringLiteral("/Fernhollows/locks");
    const FileResult made = MakePrivateFolder(folder);
    if (!made) {
        *problem = made.error;
        return QString();
    }
    return IsPrivateFolder(folder, problem) ? folder : QString();
}

// The name as one plain file-name part: letters and digits of ASCII, ".", "-" and "_" stay,
// everything else becomes "_".
QString FileNamePart(const QString& name) {
    QString part;
    part.reserve(name.size());
    for (const QChar c : name) {
        const bool plain = (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('.') ||
                           c == QLatin1Char('-') || c == QLatin1Char('_');
        part += plain ? c : QLatin1Char('_');
    }
    return part;
}

// True when the file open as fd is still the one at path (not removed or replaced).
bool IsStillAt(int fd, const QByteArray& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const QString& name) {
    m_path = LockFilePath(name, &m_problem);
    if (m_path.isEmpty()) {
        m_error = ENOENT;
        return;
    }
    Take();
}

SingleInstanceLock::~SingleInstanceLock() {
    if (m_fd < 0) return;
    // Removed while still locked: a taker that opened this file meanwhile finds it gone from
    // the folder after locking it and opens the new one.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

void SingleInstanceLock::Take() {
    const QByteArray path = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        const int fd =
            ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
        if (fd < 0) {
            m_error = errno;
            m_problem = QStringLiteral("%1: %2").arg(m_path, SystemText(m_error));
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            m_error = errno;
            ::close(fd);
            if (m_error == EWOULDBLOCK) {
                m_state = State::HeldElsewhere;
                return;
            }
            m_problem = QStringLiteral("%1: %2").arg(m_path, SystemText(m_error));
            return;
        }
        if (IsStillAt(fd, path)) {
            m_fd = fd;
            m_error = 0;
            m_state = State::Held;
            return;
        }
        ::close(fd);
    }
    m_error = EAGAIN;
    m_problem = QStringLiteral("%1 kept being replaced").arg(m_path);
}

QString SingleInstanceLock::LockFilePath(const QString& name, QString* problem) {
    QStringList problems;
    const QString runtime = RuntimeFolder(&problems);
    if (!runtime.isEmpty()) return runtime + QLatin1Char('/') + FileNamePart(name) + ".lock";
    QString stateProblem;
    const QString state = StateLockFolder(&stateProblem);
    if (!state.isEmpty())
        return state + QLatin1Char('/') + FileNamePart(name) + QLatin1Char('@') +
               FileNamePart(QSysInfo::machineHostName()) + QStringLiteral(".lock");
    problems << stateProblem;
    *problem = QStringLiteral("no folder of this user alone for the lock (%1)")
                   .arg(problems.join(QStringLiteral("; ")));
    return QString();
}

QString SingleInstanceLock::NameFromEnvironment(const QString& defaultName) {
    const QString overrideName = qEnvironmentVariable("JOBHUB_GUARD_NAME");
    return overrideName.isEmpty() ? defaultName : overrideName;
}
