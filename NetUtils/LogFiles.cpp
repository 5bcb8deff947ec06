/*
 * Opens a log for appending and hands back a descriptor only after the opened file itself has
 * passed the checks. OpenLogFile resolves a path to a folder handle and a name, OpenLogFileIn
 * opens and examines the entry there, and AppendToLogFile uses both for a single append. The
 * checks go through the descriptor, so replacing the name afterwards cannot change what was
 * examined. On success the caller owns the descriptor and must close it; on failure it is -1.
 */
#include "NetUtils/LogFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "NetUtils/Folders.h"

namespace {

constexpr mode_t kLogMode = 0600;
// O_NONBLOCK: a FIFO put where the log belongs fails the open (ENXIO) instead of holding the
// program until somebody reads it. O_NOFOLLOW and O_CLOEXEC come with FolderHandle::OpenFile.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK;

// The cause travels in errno beside the text, so a caller of OpenLogFileIn can tell failures apart
// without parsing the message.
FileResult Failed(const QString& why, int cause) {
    errno = cause;
    return FileResult::Failure(why);
}

QString NotRegular(const QString& path) {
    return QStringLiteral(
               "the log file %1 is not a regular file; remove what is there so that "
               "the log is made anew")
        .arg(path);
}

// Why the opened file is not this user's own log, or an empty text when it is.
QString Refusal(const QString& path, const struct stat& file) {
    // The effective user is compared because a file made by this process normally gets that owner.
    const uid_t self = ::geteuid();
    if (!S_ISREG(file.st_mode)) return NotRegular(path);
    if (file.st_uid != self) {
        return QStringLiteral(
                   "the log file %1 belongs to %2, not to %3, the user this program "
                   "runs as: that user could read what is logged, or make the log "
                   "another file. Remove it so that the log is made anew.")
            .arg(path, DescribeUser(file.st_uid), DescribeUser(self));
    }
    // A count of 0 is refused too: the name was removed between the open and fstat, and lines
    // written there would vanish with the descriptor.
    if (file.st_nlink != 1) {
        return QStringLiteral(
                   "the log file %1 has %2 names (hard links): it may be another file "
                   "under a second name. Remove this name so that the log is made "
                   "anew.")
            .arg(path)
            .arg(file.st_nlink);
    }
    return QString();
}

}  // namespace

FileResult OpenLogFileIn(const FolderHandle& folder, const QString& name, int* fd) {
    *fd = -1;
    const QString path = folder.PathOf(name);
    const int opened = folder.OpenFile(name, kOpenFlags, kLogMode);
    if (opened < 0) {
        // Saved at once, since the fstatat below may overwrite errno. That lookup only chooses the
        // message; the open has already failed.
        const int cause = errno;
        struct stat entry {};
        const bool found = ::fstatat(folder.Fd(), QFile::encodeName(name).constData(), &entry,
                                     AT_SYMLINK_NOFOLLOW) == 0;
        // ELOOP for a link; another user's link in a sticky folder gives EACCES instead.
        if (cause == ELOOP || (found && S_ISLNK(entry.st_mode))) {
            return Failed(QStringLiteral("the log file %1 is a symbolic link; a log is never "
                                         "written through a link. Remove the link so that the "
                                         "log is made anew.")
                              .arg(path),
                          cause);
        }
        if (found && !S_ISREG(entry.st_mode)) {
            // A FIFO without a reader (ENXIO), a folder (EISDIR), ...
            return Failed(NotRegular(path), cause);
        }
        return Failed(QStringLiteral("cannot open the log file %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(cause))),
                      cause);
    }
    struct stat file {};
    QString refusal;
    if (::fstat(opened, &file) != 0) {
        refusal = QStringLiteral("cannot examine the log file %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    } else {
        refusal = Refusal(path, file);
    }
    // An existing log keeps its old mode through O_CREAT, so 0644 is narrowed to 0600 here. This
    // runs only after Refusal has accepted the file, so a refused file's mode is left alone.
    if (refusal.isEmpty() && (file.st_mode & 07777) != kLogMode &&
        ::fchmod(opened, kLogMode) != 0) {
        refusal = QStringLiteral("cannot make the log file %1 its owner's only (mode %2): %3")
                      .arg(path)
                      .arg(file.st_mode & 07777, 4, 8, QLatin1Char('0'))
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // O_NONBLOCK was needed only for the open. F_SETFL replaces the whole set of status flags, so
    // the current ones are read first to keep O_APPEND.
    const int flags = ::fcntl(opened, F_GETFL);
    if (refusal.isEmpty() && (flags < 0 || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        refusal = QStringLiteral("cannot set up the log file %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!refusal.isEmpty()) {
        ::close(opened);
        // Every refusal after a successful open reports EACCES, whichever call failed. It is set
        // after close, which could change errno.
        return Failed(refusal, EACCES);
    }
    *fd = opened;
    return FileResult::Success();
}

FileResult OpenLogFile(const QString& path, bool createFolders, int* fd) {
    *fd = -1;
    FolderHandle folder;
    QString name;
    const FileResult found = OpenFolderOfOwnFile(path, createFolders, &folder, &name);
    if (!found) return found;
    return OpenLogFileIn(folder, name, fd);
}

FileResult AppendToLogFile(const QString& path, const QByteArray& bytes) {
    int fd = -1;
    const FileResult opened = OpenLogFile(path, false, &fd);
    if (!opened) return opened;
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4096 of 10000 bytes go, the next round starts at offset
        // 4096 with 5904 left.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    ::close(fd);
    return FileResult::Success();
}
