/*
 * Replaces whole files so that a reader sees either the old or the new content, and stores service
 * status records on top of that. New bytes go to a temporary neighbour, which is flushed and then
 * renamed over the target. The rename does not protect a read followed by a dependent write, so
 * such callers hold a StatusFileLock across both; the read and write functions take no lock
 * themselves.
 */
#include "StatusFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

QString Errno(const char* what, const QString& path) {
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(strerror(errno)));
}

// A write may be partial: if 4 of 10 bytes go out, the loop continues with the other 6.
bool WriteAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

bool WriteFileAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    const QByteArray target = QFile::encodeName(path);
    // Staying in the target's folder keeps the rename within one file system. mkostemp fills in
    // the X characters in place.
    QByteArray temp = target + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = Errno("cannot create a temporary file for", path);
        return false;
    }
    ::fchmod(fd, 0644);
    const bool written = WriteAll(fd, bytes.constData(), bytes.size()) && ::fsync(fd) == 0;
    // Saved at once, since close and unlink may overwrite errno before the message is built.
    int failure = written ? 0 : errno;
    ::close(fd);
    if (written && ::rename(temp.constData(), target.constData()) != 0) failure = errno;
    if (!written || failure != 0) {
        ::unlink(temp.constData());
        errno = failure;
        if (error) *error = Errno("cannot write", path);
        return false;
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Flushing the folder makes the rename durable; failure here is ignored because the new file
    // is already in place.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Locks a separate file because each write replaces the status file itself, and a lock on the old
// one would no longer exclude anybody.
StatusFileLock::StatusFileLock(const QString& statusPath) {
    const QByteArray lockPath = QFile::encodeName(statusPath + QStringLiteral(".lock"));
    m_fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(m_fd);
        m_fd = -1;
        return;
    }
}

StatusFileLock::~StatusFileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

bool ReadStatusFile(const QString& path, ServiceStatus* status) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return ParseServiceStatus(file.read(64 * 1024), status);
}

bool WriteStatusFile(const QString& path, const ServiceStatus& status, QString* error) {
    return WriteFileAtomically(path, FormatServiceStatus(status), error);
}

}  // namespace platform
