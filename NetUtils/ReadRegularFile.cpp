#include "NetUtils/ReadRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>

#include "FileSteps.h"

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

}  // namespace

FileRead ReadRegularFile(const QString& path, qint64 maxBytes, QByteArray* bytes) {
    bytes->clear();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return OpenFailure(path, name, errno);

    FileRead read;
    struct stat st {};
    QByteArray data;
    if (::fstat(fd, &st) != 0) {
        read = Outcome(FileRead::Outcome::Failed,
                       QStringLiteral("cannot read %1: %2").arg(path, ErrnoText(errno)));
    } else if (!S_ISREG(st.st_mode)) {
        read = NotRegular(path, st.st_mode);
    } else if (st.st_size > maxBytes) {
        read = TooLarge(path, st.st_size, maxBytes);
    } else {
        const qint64 done = ReadToEnd(fd, st.st_size, maxBytes, &data);
        if (done < 0) {
            read = Outcome(FileRead::Outcome::Failed,
                           QStringLiteral("cannot read %1: %2").arg(path, ErrnoText(errno)));
        } else if (done > maxBytes) {
            read = TooLarge(path, done, maxBytes);
        } else {
            read.outcome = FileRead::Outcome::Read;
        }
    }
    ::close(fd);
    if (read) *bytes = std::move(data);
    return read;
}
