#include "NetUtils/ReadRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>

#include "FileSteps.h"
#include "NetUtils/FolderHandle.h"

namespace {

using filesteps::ErrnoText;

// The first growth step when a file turns out longer than its size said (it grew meanwhile).
constexpr qint64 kGrowthStep = 64 * 1024;

FileRead Outcome(FileRead::Outcome outcome, const QString& error) {
    FileRead read;
    read.outcome = outcome;
    read.error = error;
    return read;
}

QString KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return QStringLiteral("a folder");
    if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
    if (S_ISCHR(mode)) return QStringLiteral("a character device");
    if (S_ISBLK(mode)) return QStringLiteral("a block device");
    if (S_ISSOCK(mode)) return QStringLiteral("a socket");
    return QStringLiteral("a special file");
}

FileRead NotRegular(const QString& path, mode_t mode) {
    return Outcome(FileRead::Outcome::NotRegular,
                   QStringLiteral("%1 is %2, not a regular file").arg(path, KindOf(mode)));
}

FileRead TooLarge(const QString& path, qint64 size, qint64 maxBytes) {
    return Outcome(FileRead::Outcome::TooLarge,
                   QStringLiteral("%1 holds %2 bytes or more, over the %3 bytes allowed")
                       .arg(path)
                       .arg(size)
                       .arg(maxBytes));
}

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Why opening an entry of a folder without following links failed: a link in its place is
// refused (it is not followed, whatever it leads to), a socket like the other non-files.
FileRead OpenFailureAt(const FolderHandle& folder, const QString& name, int err) {
    const QString path = folder.PathOf(name);
    struct stat st {};
    const bool there = folder.StatEntry(name, &st);
    if (there && S_ISLNK(st.st_mode)) {
        return Outcome(FileRead::Outcome::NotRegular,
                       QStringLiteral("%1 is a symbolic link, which is not followed").arg(path));
    }
    if (there && !S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
    if (err == ENOENT)
        return Outcome(FileRead::Outcome::Missing, QStringLiteral("%1 does not exist").arg(path));
    return Outcome(FileRead::Outcome::Failed,
                   QStringLiteral("cannot open %1: %2").arg(path, ErrnoText(err)));
}

// Why open(2) failed: a socket (which cannot be opened) is refused like the other non-files,
// and so is a loop of symbolic links, which no retry resolves. Missing means that nothing is
// there: a symbolic link whose target is gone only cannot be read now.
FileRead OpenFailure(const QString& path, const QByteArray& name, int err) {
    if (err == ELOOP) {
        return Outcome(
            FileRead::Outcome::NotRegular,
            QStringLiteral("%1 leads into a loop of symbolic links, not to a regular file")
                .arg(path));
    }
    struct stat st {};
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return NotRegular(path, st.st_mode);
    if (err == ENOENT && ::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Outcome(FileRead::Outcome::Failed,
                       QStringLiteral("%1 is a symbolic link to nothing").arg(path));
    }
    if (err == ENOENT)
        return Outcome(FileRead::Outcome::Missing, QStringLiteral("%1 does not exist").arg(path));
    return Outcome(FileRead::Outcome::Failed,
                   QStringLiteral("cannot open %1: %2").arg(path, ErrnoText(err)));
}

ssize_t ReadRetrying(int fd, char* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads fd to its end into *data, which starts at the size the file said it has (at most
// maxBytes). A file that turns out longer (it grew, or it is a /proc file) makes the buffer
// grow, never past maxBytes + 1 bytes; one of the size it said costs no more than that size.
// Returns the number of bytes read, or -1 with errno set.
qint64 ReadToEnd(int fd, qint64 expected, qint64 maxBytes, QByteArray* data) {
    data->resize(expected);
    qint64 done = 0;
    for (;;) {
        if (done == data->size()) {
            char next = 0;
            const ssize_t probe = ReadRetrying(fd, &next, 1);
            if (probe <= 0) return probe < 0 ? -1 : done;
            if (done + 1 > maxBytes) return done + 1;
            data->resize(std::min(maxBytes + 1, done + std::max(done, kGrowthStep)));
            (*data)[done++] = next;
            continue;
        }
        const ssize_t n =
            ReadRetrying(fd, data->data() + done, static_cast<std::size_t>(data->size() - done));
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    data->resize(done);
    return done;
}

// The checks of an opened file: a regular file of at most maxBytes; Read when it passes.
FileRead CheckOpened(int fd, const QString& path, qint64 maxBytes, qint64* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Outcome(FileRead::Outcome::Failed,
                       QStringLiteral("cannot read %1: %2").arg(path, ErrnoText(errno)));
    if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
    if (st.st_size > maxBytes) return TooLarge(path, st.st_size, maxBytes);
    *size = st.st_size;
    FileRead read;
    read.outcome = FileRead::Outcome::Read;
    return read;
}

// Reads the opened file whole (it stays open) after its checks.
FileRead ReadOpened(int fd, const QString& path, qint64 maxBytes, QByteArray* bytes) {
    qint64 size = 0;
    FileRead read = CheckOpened(fd, path, maxBytes, &size);
    if (!read) return read;
    QByteArray data;
    const qint64 done = ReadToEnd(fd, size, maxBytes, &data);
    if (done < 0)
        return Outcome(FileRead::Outcome::Failed,
                       QStringLiteral("cannot read %1: %2").arg(path, ErrnoText(errno)));
    if (done > maxBytes) return TooLarge(path, done, maxBytes);
    *bytes = std::move(data);
    return read;
}

}  // namespace

FileRead ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes) {
    bytes->clear();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), kOpenFlags);
    if (fd < 0) return OpenFailure(path, name, errno);
    const FileRead read = ReadOpened(fd, path, maxBytes, bytes);
    ::close(fd);
    return read;
}

int OpenRegularFile(const FolderHandle& folder, const QString& name, qint64 maxBytes,
                    FileRead* outcome, qint64* size) {
    const int fd = folder.OpenFile(name, kOpenFlags);
    if (fd < 0) {
        *outcome = OpenFailureAt(folder, name, errno);
        return -1;
    }
    *outcome = CheckOpened(fd, folder.PathOf(name), maxBytes, size);
    if (*outcome) return fd;
    ::close(fd);
    return -1;
}

FileRead ReadRegularFile(const FolderHandle& folder, const QString& name, qint64 maxBytes,
                         QByteArray* bytes) {
    bytes->clear();
    const int fd = folder.OpenFile(name, kOpenFlags);
    if (fd < 0) return OpenFailureAt(folder, name, errno);
    const FileRead read = ReadOpened(fd, folder.PathOf(name), maxBytes, bytes);
    ::close(fd);
    return read;
}
