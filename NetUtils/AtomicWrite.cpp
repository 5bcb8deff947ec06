// Temporary file + fsync + rename + fsync of the folder. The temporary file is created with
// O_EXCL (mkostemp) next to the target so the rename never crosses a file system. Every step
// that fails names the step and errno in the returned error and removes the temporary file.
#include "NetUtils/AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<AtomicWriteSyscall> g_writeSyscall{nullptr};

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// The process umask without changing it (umask(2) would race with other threads). Read once:
// the programs of the farm never change their umask after start.
mode_t ReadUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok) return static_cast<mode_t>(mask);
        }
    }
    return 022;
}

mode_t CurrentUmask() {
    static const mode_t mask = ReadUmask();
    return mask;
}

ssize_t WriteOnce(int fd, const void* buffer, std::size_t count) {
    AtomicWriteSyscall fn = g_writeSyscall.load();
    return fn ? fn(fd, buffer, count) : ::write(fd, buffer, count);
}

bool WriteAll(int fd, const char* data, std::size_t size, int* err) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = WriteOnce(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        if (n == 0) {  // a write that makes no progress: treat as a full device
            *err = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFolder(const QByteArray& folder, int* err) {
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *err = errno;
        return false;
    }
    const bool ok = ::fsync(dirFd) == 0 || errno == EINVAL;  // some file systems refuse
    if (!ok) *err = errno;
    ::close(dirFd);
    return ok;
}

}  // namespace

AtomicWriteSyscall SetAtomicWriteSyscallForTesting(AtomicWriteSyscall fn) {
    return g_writeSyscall.exchange(fn);
}

FileResult AtomicWrite(const QString& path, const QByteArray& data) {
    return AtomicWrite(path, data.constData(), static_cast<std::size_t>(data.size()));
}

namespace {

// Writes the bytes to a new temporary file in folder and flushes it to the disk. On success
// *temp names the closed file; on failure nothing is left behind.
FileResult WriteTemporary(const QString& folder, const QString& forName, mode_t mode,
                          const char* data, std::size_t size, QByteArray* temp) {
    *temp = QFile::encodeName(folder) + "/." + QFile::encodeName(forName) + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp->data(), O_CLOEXEC);
    if (fd < 0) {
        return FileResult::Failure(QStringLiteral("cannot create a temporary file in %1: %2")
                                       .arg(folder, ErrnoText(errno)));
    }
    int err = 0;
    QString step;
    if (::fchmod(fd, mode) != 0) {
        err = errno;
        step = QStringLiteral("set the mode of");
    } else if (!WriteAll(fd, data, size, &err)) {
        step = QStringLiteral("write");
    } else if (::fsync(fd) != 0) {
        err = errno;
        step = QStringLiteral("flush");
    }
    if (::close(fd) != 0 && step.isEmpty()) {
        err = errno;
        step = QStringLiteral("close");
    }
    if (step.isEmpty()) return FileResult::Success();
    ::unlink(temp->constData());
    return FileResult::Failure(QStringLiteral("cannot %1 %2: %3")
                                   .arg(step, folder + QLatin1Char('/') + forName, ErrnoText(err)));
}

FileResult FolderSynced(const QString& folder) {
    int err = 0;
    if (SyncFolder(QFile::encodeName(folder), &err)) return FileResult::Success();
    // The file itself is complete and in place; only its durability across a power cut is
    // in doubt, so the caller hears about it as a failure it can log.
    return FileResult::Failure(
        QStringLiteral("cannot flush the folder %1: %2").arg(folder, ErrnoText(err)));
}

}  // namespace

FileResult AtomicWrite(const QString& path, const char* data, std::size_t size) {
    if (path.isEmpty()) return FileResult::Failure(QStringLiteral("no file name given"));
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());

    struct stat existing {};
    const mode_t mode = ::stat(target.constData(), &existing) == 0 ? (existing.st_mode & 07777)
                                                                   : (0666 & ~CurrentUmask());
    QByteArray temp;
    const FileResult written = WriteTemporary(folder, info.fileName(), mode, data, size, &temp);
    if (!written) return written;
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return FileResult::Failure(QStringLiteral("cannot rename the temporary file over %1: %2")
                                       .arg(info.absoluteFilePath(), ErrnoText(err)));
    }
    return FolderSynced(folder);
}

FileResult AtomicWriteNew(const QString& folder, const std::function<QString(int attempt)>& nameFor,
                          const char* data, std::size_t size, QString* chosen, int maxAttempts) {
    const QString absoluteFolder = QFileInfo(folder).absoluteFilePath();
    const QString firstName = nameFor(1);
    QByteArray temp;
    const FileResult written =
        WriteTemporary(absoluteFolder, firstName, 0666 & ~CurrentUmask(), data, size, &temp);
    if (!written) return written;

    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const QString name = attempt == 1 ? firstName : nameFor(attempt);
        const QByteArray target = QFile::encodeName(absoluteFolder + QLatin1Char('/') + name);
        // Moves the finished file to the name only when the name is free: atomic with respect
        // to every other creator of that name.
        int rc =
            ::renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // File systems without RENAME_NOREPLACE: link() also refuses an existing name.
            rc = ::link(temp.constData(), target.constData());
            if (rc == 0) ::unlink(temp.constData());
        }
        if (rc == 0) {
            if (chosen) *chosen = name;
            return FolderSynced(absoluteFolder);
        }
        if (errno != EEXIST) {
            const int err = errno;
            ::unlink(temp.constData());
            return FileResult::Failure(QStringLiteral("cannot create %1/%2: %3")
                                           .arg(absoluteFolder, name, ErrnoText(err)));
        }
    }
    ::unlink(temp.constData());
    return FileResult::Failure(
        QStringLiteral("no free file name for %1 in %2").arg(firstName, absoluteFolder));
}
