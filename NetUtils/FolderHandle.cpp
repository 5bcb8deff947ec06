#include "NetUtils/FolderHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

QString ErrnoText(int cause) {
    return QString::fromLocal8Bit(std::strerror(cause));
}

FileResult Failed(const QString& what, const QString& path, int cause) {
    FileResult failed =
        FileResult::Failure(QStringLiteral("%1 %2: %3").arg(what, path, ErrnoText(cause)));
    errno = cause;
    return failed;
}

}  // namespace

struct FolderHandle::Open {
    Open(int descriptor, QString name) : fd(descriptor), path(std::move(name)) {}
    ~Open() { ::close(fd); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    const int fd;
    const QString path;
};

FolderHandle FolderHandle::Adopt(int fd, const QString& path) {
    FolderHandle handle;
    if (fd >= 0) handle.m_open = std::make_shared<const Open>(fd, path);
    return handle;
}

int FolderHandle::Fd() const {
    return m_open ? m_open->fd : -1;
}

QString FolderHandle::Path() const {
    return m_open ? m_open->path : QString();
}

QString FolderHandle::PathOf(const QString& name) const {
    const QString folder = Path();
    if (folder.endsWith(QLatin1Char('/'))) return folder + name;
    return folder + QLatin1Char('/') + name;
}

bool FolderHandle::Stat(struct stat* status) const {
    if (!m_open) {
        errno = EBADF;
        return false;
    }
    return ::fstat(m_open->fd, status) == 0;
}

bool FolderHandle::IsPlainName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..") && !name.contains(QChar(0));
}

int FolderHandle::OpenFile(const QString& name, int flags, mode_t mode) const {
    if (!m_open) {
        errno = EBADF;
        return -1;
    }
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(m_open->fd, QFile::encodeName(name).constData(),
                      flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileResult FolderHandle::OpenFolder(const QString& name, bool create, FolderHandle* out) const {
    const QString path = PathOf(name);
    if (!m_open) return Failed(QStringLiteral("cannot open the folder"), path, EBADF);
    if (!IsPlainName(name)) return Failed(QStringLiteral("cannot open the folder"), path, EINVAL);
    const QByteArray entry = QFile::encodeName(name);
    if (create && ::mkdirat(m_open->fd, entry.constData(), kPrivateFolderMode) != 0 &&
        errno != EEXIST) {
        return Failed(QStringLiteral("cannot create the folder"), path, errno);
    }
    // O_NOFOLLOW: a link in the folder's place fails with ELOOP instead of being followed, also
    // one put there between the mkdirat above and this open.
    const int fd =
        ::openat(m_open->fd, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int cause = errno;
        // With O_DIRECTORY a link reports ENOTDIR: tell it from a file by what is there.
        struct stat entryStatus {};
        if (cause == ENOTDIR &&
            ::fstatat(m_open->fd, entry.constData(), &entryStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entryStatus.st_mode))
            cause = ELOOP;
        if (cause == ELOOP) {
            FileResult refused = FileResult::Failure(
                QStringLiteral("%1 is a symbolic link where a folder belongs; it is not "
                               "followed")
                    .arg(path));
            errno = ELOOP;
            return refused;
        }
        return Failed(QStringLiteral("cannot open the folder"), path, cause);
    }
    *out = Adopt(fd, path);
    return FileResult::Success();
}
