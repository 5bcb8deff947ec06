/*
 * Takes an exclusive flock on a folder for the lifetime of the object, waiting a limited time for
 * it. A constructor that gives up leaves m_held unset and the reason in m_error. The lock belongs
 * to this open of the folder, so two objects in one process also exclude each other.
 */
#include "NetUtils/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstring>

namespace {
// flock has no timed form: the wait polls the non-blocking form at this interval.
constexpr unsigned long kRetryMs = 5;

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}
}  // namespace

FolderLock::FolderLock(const QString& folder, int waitMs) {
    m_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = QStringLiteral("cannot open %1 to lock it: %2").arg(folder, ErrnoText(errno));
        return;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QStringLiteral("cannot lock %1: %2").arg(folder, ErrnoText(errno));
            return;
        }
        // Checked after an attempt, so waitMs 0 still tries once. With 12, attempts come at about
        // 0, 5, 10 and 15 ms, and the last gives up.
        if (waited.elapsed() >= waitMs) {
            m_error = QStringLiteral("another program has held the lock on %1 for more than %2 ms")
                          .arg(folder)
                          .arg(waitMs);
            return;
        }
        QThread::msleep(kRetryMs);
    }
}

FolderLock::~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
}
