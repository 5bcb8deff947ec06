#include "NetUtils/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstring>

namespace {
// flock has no timed form: the wait polls the non-blocking form at this interval.
constexpr unsigned long kRetryMs = 5;
constexpr mode_t kLockFileMode = 0600;

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// The path still names the file behind the descriptor (nobody removed or replaced it).
bool StillAt(int fd, const QByteArray& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
}  // namespace

int FileLock::OpenChecked(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a fifo put in its place must not hold the open.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          kLockFileMode);
    if (fd < 0) {
        m_error =
            errno == ELOOP
                ? QStringLiteral("the lock file %1 is a symbolic link").arg(path)
                : QStringLiteral("cannot open the lock file %1: %2").arg(path, ErrnoText(errno));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        m_error = QStringLiteral("cannot examine the lock file %1: %2").arg(path, ErrnoText(errno));
    } else if (!S_ISREG(info.st_mode)) {
        m_error = QStringLiteral("the lock file %1 is not a regular file").arg(path);
    } else if (info.st_uid != ::geteuid()) {
        m_error = QStringLiteral("the lock file %1 belongs to uid %2, not to this program's user")
                      .arg(path)
                      .arg(info.st_uid);
    } else if ((info.st_mode & 07777) != kLockFileMode && ::fchmod(fd, kLockFileMode) != 0) {
        m_error =
            QStringLiteral("cannot make the lock file %1 private: %2").arg(path, ErrnoText(errno));
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

FileLock::FileLock(const QString& path, int waitMs) {
    const QByteArray name = QFile::encodeName(path);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (m_fd < 0) {
            m_fd = OpenChecked(path);
            if (m_fd < 0) return;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            if (StillAt(m_fd, name)) {
                m_held = true;
                return;
            }
            // Locked a file that is no longer the lock file: the others lock the new one.
            ::close(m_fd);
            m_fd = -1;
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QStringLiteral("cannot lock %1: %2").arg(path, ErrnoText(errno));
            return;
        }
        if (waited.elapsed() >= waitMs) {
            m_error = QStringLiteral("another program has held the lock %1 for more than %2 ms")
                          .arg(path)
                          .arg(waitMs);
            return;
        }
        QThread::msleep(kRetryMs);
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
}
