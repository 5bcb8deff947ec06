/*
 * Keeps a folder open as a descriptor and works on its entries relative to it, so renaming or
 * replacing the folder at its path does not redirect later calls. OpenPath, OpenParentOf and
 * OpenFolder all end in Adopt, which puts the descriptor in a shared Open record that closes it
 * with its last user. Calls that take an entry name first require an open folder (else EBADF) and
 * a plain name (else EINVAL). The stored path is only text and does not follow a rename.
 */
#include "NetUtils/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    // Building the text may change errno, so the cause is put back last for callers that test
    // errno.
    errno = cause;
    return failed;
}

}  // namespace

// Owns the descriptor. It cannot be copied, since a second destructor would close the same number
// again, perhaps after it was reused for another file.
struct FolderHandle::Open {
    Open(int descriptor, QString name, Identity identity)
        : fd(descriptor), path(std::move(name)), id(identity) {}
    ~Open() { ::close(fd); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    const int fd;
    const QString path;
    const Identity id;
};

// Takes ownership of fd; a negative one gives a closed handle. When fstat fails the handle still
// works, but its identity stays the default one.
FolderHandle FolderHandle::Adopt(int fd, const QString& path) {
    FolderHandle handle;
    if (fd < 0) return handle;
    struct stat status {};
    Identity id;
    if (::fstat(fd, &status) == 0) id = Identity{status.st_dev, status.st_ino};
    handle.m_open = std::make_shared<const Open>(fd, path, id);
    return handle;
}

// Follows links in the path, unlike OpenFolder. cleanPath resolves ".." in the text before any
// link is looked at, so "/a/link/../b" opens "/a/b" wherever the link points.
FileResult FolderHandle::OpenPath(const QString& path, FolderHandle* out) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    const int fd =
        ::open(QFile::encodeName(absolute).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failed(QStringLiteral("cannot open the folder"), absolute, errno);
    *out = Adopt(fd, absolute);
    return FileResult::Success();
}

// The entry itself need not exist: "/srv/jobs/a.txt" opens "/srv/jobs" and gives "a.txt". The path
// "/" has no last name and fails with EINVAL.
FileResult FolderHandle::OpenParentOf(const QString& path, FolderHandle* out, QString* name) {
    const QFileInfo entry(QDir::cleanPath(QDir(path).absolutePath()));
    *name = entry.fileName();
    if (!IsPlainName(*name)) return Failed(QStringLiteral("cannot use the path"), path, EINVAL);
    return OpenPath(entry.path(), out);
}

FolderHandle::Identity FolderHandle::Id() const {
    return m_open ? m_open->id : Identity();
}

// A deleted folder lives on while a descriptor holds it, with a link count of zero. A closed
// handle or a failed fstat answers false, so false does not prove that the folder still exists.
bool FolderHandle::IsRemoved() const {
    struct stat status {};
    return Stat(&status) && status.st_nlink == 0;
}

int FolderHandle::Fd() const {
    return m_open ? m_open->fd : -1;
}

QString FolderHandle::Path() const {
    return m_open ? m_open->path : QString();
}

QString FolderHandle::PathOf(const QString& name) const {
    const QString folder = Path();
    // The root already ends in a slash: "/" and "tmp" give "/tmp", not "//tmp".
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

// Keeps a name inside the folder: a slash could lead elsewhere, and an absolute path makes the *at
// calls ignore the descriptor. A NUL would cut the C string short, so that "a", NUL, "b" would act
// on "a".
bool FolderHandle::IsPlainName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".") &&
           name != QLatin1String("..") && !name.contains(QChar(0));
}

// The caller owns the returned descriptor. A link at the name is refused with ELOOP, and mode
// counts only when flags create a file, less the umask.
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
    // EEXIST is no failure: an existing folder keeps its mode, and one made by another process in
    // the meantime is used. If the entry is a file, the open below fails.
    if (create && ::mkdirat(m_open->fd, entry.constData(), kPrivateFolderMode) != 0 &&
        errno != EEXIST) {
        return Failed(QStringLiteral("cannot create the folder"), path, errno);
    }
    // O_NOFOLLOW: a link in the folder's place fails with ELOOP instead of being followed, also
    // one put there between the mkdirat above and this open.
    const int fd =
        ::openat(m_open->fd, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The fstatat below may overwrite errno, so the cause of the failed open is kept first.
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

// Describes a link itself, not what it points to.
bool FolderHandle::StatEntry(const QString& name, struct stat* status) const {
    if (!m_open) {
        errno = EBADF;
        return false;
    }
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(m_open->fd, QFile::encodeName(name).constData(), status,
                     AT_SYMLINK_NOFOLLOW) == 0;
}

// A dangling link counts as present. Any failure gives false, not just a missing entry; errno
// tells them apart.
bool FolderHandle::Has(const QString& name) const {
    struct stat status {};
    return StatEntry(name, &status);
}

// A missing entry counts as removed, so cleanup can be repeated. The folder flag must match the
// entry's kind, and a folder must be empty.
FileResult FolderHandle::Remove(const QString& name, bool folder) const {
    const QString path = PathOf(name);
    if (!m_open) return Failed(QStringLiteral("cannot remove"), path, EBADF);
    if (!IsPlainName(name)) return Failed(QStringLiteral("cannot remove"), path, EINVAL);
    if (::unlinkat(m_open->fd, QFile::encodeName(name).constData(), folder ? AT_REMOVEDIR : 0) ==
            0 ||
        errno == ENOENT)
        return FileResult::Success();
    return Failed(QStringLiteral("cannot remove"), path, errno);
}

FileResult FolderHandle::Rename(const QString& from, const QString& to, bool noReplace) const {
    const QString what = QStringLiteral("%1 to %2").arg(PathOf(from), to);
    if (!m_open) return Failed(QStringLiteral("cannot rename"), what, EBADF);
    if (!IsPlainName(from) || !IsPlainName(to))
        return Failed(QStringLiteral("cannot rename"), what, EINVAL);
    // The kernel checks and renames in one step, so with noReplace a taken name gives EEXIST with
    // no gap for another process. Otherwise an existing target file is replaced atomically.
    if (::renameat2(m_open->fd, QFile::encodeName(from).constData(), m_open->fd,
                    QFile::encodeName(to).constData(), noReplace ? RENAME_NOREPLACE : 0) == 0)
        return FileResult::Success();
    return Failed(QStringLiteral("cannot rename"), what, errno);
}

FileResult FolderHandle::Sync() const {
    if (!m_open) return Failed(QStringLiteral("cannot flush the folder"), Path(), EBADF);
    // EINVAL means the file system cannot flush a folder, which is accepted as success.
    if (::fsync(m_open->fd) == 0 || errno == EINVAL) return FileResult::Success();
    // The entries are in place; only their durability across a power cut is in doubt, so the
    // caller hears about it as a failure it can log.
    return Failed(QStringLiteral("cannot flush the folder"), Path(), errno);
}

FileResult FolderHandle::List(QStringList* names) const {
    names->clear();
    if (!m_open) return Failed(QStringLiteral("cannot list the folder"), Path(), EBADF);
    // A descriptor of its own: reading a folder moves the descriptor's position.
    const int fd = ::openat(m_open->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    // Once fdopendir succeeds the stream owns fd and closedir closes it; on failure fd is still
    // ours to close.
    if (!dir) {
        const int cause = errno;
        if (fd >= 0) ::close(fd);
        return Failed(QStringLiteral("cannot list the folder"), Path(), cause);
    }
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call
        // tells them apart, since the calls in the loop body may set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names->append(QFile::decodeName(entry->d_name));
    }
    // Saved before closedir can change it. After a read error, names keeps the entries read so
    // far.
    const int cause = errno;
    ::closedir(dir);
    if (cause != 0) return Failed(QStringLiteral("cannot list the folder"), Path(), cause);
    return FileResult::Success();
}
