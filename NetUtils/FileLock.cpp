/*
 * Holds an exclusive flock on a named file for as long as the object lives. Both constructors
 * settle the folder and entry name, then Take repeats opening, locking and checking until the lock
 * is held, a step fails or the wait runs out. Nothing is thrown: m_held is set only on success,
 * and a failure leaves its reason in m_error.
 */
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
// OpenChecked also applies this to an existing file, since the mode given to open counts only on
// creation.
constexpr mode_t kLockFileMode = 0600;

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}
}  // namespace

// Compares device and inode, because a file removed or replaced between open and flock would let
// two processes each lock a different file under one name. A failed stat counts as gone.
bool FileLock::StillThere() const {
    struct stat opened {};
    struct stat named {};
    return ::fstat(m_fd, &opened) == 0 && m_folder.StatEntry(m_name, &named) &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int FileLock::OpenChecked() {
    const QString& path = m_path;
    // O_NONBLOCK: a fifo put in its place must not hold the open.
    const int fd = m_folder.OpenFile(m_name, O_RDWR | O_CREAT | O_NONBLOCK, kLockFileMode);
    if (fd < 0) {
        m_error =
            errno == ELOOP
                ? QStringLiteral("the lock file %1 is a symbolic link").arg(path)
                : QStringLiteral("cannot open the lock file %1: %2").arg(path, ErrnoText(errno));
        return -1;
    }
    // Examined through the descriptor, not the name, so the checks hold for the very file that
    // gets locked.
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

FileLock::FileLock(const FolderHandle& folder, const QString& name, int waitMs)
    : m_folder(folder), m_name(name), m_path(folder.PathOf(name)) {
    Take(waitMs);
}

FileLock::FileLock(const QString& path, int waitMs) : m_path(path) {
    const FileResult opened = FolderHandle::OpenParentOf(path, &m_folder, &m_name);
    if (!opened) {
        m_error = QStringLiteral("cannot open the lock file %1: %2").arg(path, opened.error);
        return;
    }
    Take(waitMs);
}

// With waitMs 12 the tries fall at about 0, 5, 10 and 15 ms, and the last gives up; waitMs 0 tries
// once.
void FileLock::Take(int waitMs) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (m_fd < 0) {
            m_fd = OpenChecked();
            if (m_fd < 0) return;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            if (StillThere()) {
                m_held = true;
                return;
            }
            // Locked a file that is no longer the lock file: the others lock the new one.
            ::close(m_fd);
            m_fd = -1;
            // Reopens at once, without a pause or a look at the time limit.
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, ErrnoText(errno));
            return;
        }
        if (waited.elapsed() >= waitMs) {
            m_error = QStringLiteral("another program has held the lock %1 for more than %2 ms")
                          .arg(m_path)
                          .arg(waitMs);
            // The descriptor stays open without the lock until the destructor closes it.
            return;
        }
        QThread::msleep(kRetryMs);
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
}
