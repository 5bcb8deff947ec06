// The write steps (temporary file, flushes) shared with GroupCommit, which does the writes:
// the temporary file is created with O_EXCL (mkostemp) next to the target so the rename
// never crosses a file system. Every step that fails names the step and errno in the
// returned error and removes the temporary file.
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

#include "FileSteps.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/StagedFile.h"

namespace {

std::atomic<AtomicWriteSyscall> g_writeSyscall{nullptr};

constexpr int kUmaskUnknown = -1;
// The process umask as last read or set; kUmaskUnknown until the first file is written.
std::atomic<int> g_umask{kUmaskUnknown};

// The process umask without changing it (umask(2) would race with other threads).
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

// Read once: the programs of the farm change their umask only first thing in main
// (SetFileCreationMask), which also records it here.
mode_t CurrentUmask() {
    int mask = g_umask.load();
    if (mask != kUmaskUnknown) return mode_t(mask);
    int unknown = kUmaskUnknown;
    g_umask.compare_exchange_strong(unknown, int(ReadUmask()));
    return mode_t(g_umask.load());
}

}  // namespace

namespace filesteps {

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

mode_t NewFileMode() {
    return 0666 & ~CurrentUmask();
}

mode_t ModeFor(const FolderHandle& folder, const QString& name) {
    struct stat existing {};
    if (!folder.StatEntry(name, &existing) || !S_ISREG(existing.st_mode)) return NewFileMode();
    return existing.st_mode & 07777 & ~CurrentUmask();
}

ssize_t WriteSome(int fd, const void* buffer, std::size_t count) {
    AtomicWriteSyscall fn = g_writeSyscall.load();
    return fn ? fn(fd, buffer, count) : ::write(fd, buffer, count);
}

FileResult Adopt(StagedFile file, mode_t mode, StagedFile::Temporary* temp) {
    // The mode while the file is still open (no second open for it); then closed, since a
    // file handed over still open may fail only at its close.
    FileResult result = file.SetMode(mode);
    if (result) result = file.Close();
    // A failed file is removed with the StagedFile.
    if (result) *temp = file.Release();
    return result;
}

FileResult WriteTemporary(const FolderHandle& folder, const QString& forName, mode_t mode,
                          const char* data, std::size_t size, bool sync,
                          StagedFile::Temporary* temp) {
    StagedFile::Temporary written;
    FileResult result = Adopt(StagedFile::Write(folder, forName, data, size), mode, &written);
    if (result && sync) result = FlushFile(written);
    if (result) {
        *temp = written;
    } else {
        DropTemporary(&written);
    }
    return result;
}

int OpenWritten(const FolderHandle& folder, const QByteArray& name,
                const FolderHandle::Identity& file, int flags) {
    const int fd = folder.OpenFile(QFile::decodeName(name), flags | O_NONBLOCK);
    // What the written file (a regular file) never gives: a link, a FIFO without a reader (or a
    // device), a folder.
    if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) errno = ESTALE;
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && FolderHandle::Identity{opened.st_dev, opened.st_ino} == file)
        return fd;
    ::close(fd);
    errno = ESTALE;
    return -1;
}

QString WrittenErrorText(int err) {
    if (err == ESTALE) return QStringLiteral("something else has taken its place");
    return ErrnoText(err);
}

void DropTemporary(StagedFile::Temporary* temp) {
    if (temp->name.isEmpty()) return;
    temp->folder.Remove(QFile::decodeName(temp->name));
    temp->name.clear();
}

namespace {
int OpenTemporary(const StagedFile::Temporary& temp) {
    return OpenWritten(temp.folder, temp.name, temp.file, O_RDONLY);
}
}  // namespace

void StartWriteback(const StagedFile::Temporary& temp) {
    const int fd = OpenTemporary(temp);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

FileResult FlushFile(const StagedFile::Temporary& temp) {
    const int fd = OpenTemporary(temp);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (::fdatasync(fd) != 0) err = errno;
        ::close(fd);
    }
    if (err == 0) return FileResult::Success();
    return FileResult::Failure(
        QStringLiteral("cannot flush %1: %2").arg(temp.Path(), WrittenErrorText(err)));
}

}  // namespace filesteps

AtomicWriteSyscall SetAtomicWriteSyscallForTesting(AtomicWriteSyscall fn) {
    return g_writeSyscall.exchange(fn);
}

FileResult AtomicWrite(const QString& path, const QByteArray& data) {
    return AtomicWrite(path, data.constData(), static_cast<std::size_t>(data.size()));
}

FileResult AtomicWrite(const QString& path, const char* data, std::size_t size) {
    if (path.isEmpty()) return FileResult::Failure(QStringLiteral("no file name given"));
    return GroupCommit::Instance().Replace(path, data, size);
}

FileResult AtomicWrite(const FolderHandle& folder, const QString& name, const char* data,
                       std::size_t size) {
    return GroupCommit::Instance().Replace(folder, name, data, size);
}

FileResult AtomicWrite(const FolderHandle& folder, const QString& name, const QByteArray& data) {
    return AtomicWrite(folder, name, data.constData(), static_cast<std::size_t>(data.size()));
}

FileResult AtomicWriteWithMode(const QString& path, const QByteArray& data, mode_t mode) {
    if (path.isEmpty()) return FileResult::Failure(QStringLiteral("no file name given"));
    return GroupCommit::Instance().Replace(path, data.constData(),
                                           static_cast<std::size_t>(data.size()), mode);
}

FileResult AtomicWriteWithMode(const FolderHandle& folder, const QString& name,
                               const QByteArray& data, mode_t mode) {
    return GroupCommit::Instance().Replace(folder, name, data.constData(),
                                           static_cast<std::size_t>(data.size()), mode);
}

void SetFileCreationMask(mode_t mask) {
    ::umask(mask);
    g_umask.store(int(mask & 0777));
}

FileResult AtomicWriteNew(const QString& folder, const std::function<QString(int attempt)>& nameFor,
                          const char* data, std::size_t size, QString* chosen, int maxAttempts) {
    return GroupCommit::Instance().CreateNew(folder, nameFor, data, size, maxAttempts, chosen);
}

FileResult AtomicWriteNew(const FolderHandle& folder,
                          const std::function<QString(int attempt)>& nameFor, const char* data,
                          std::size_t size, QString* chosen, int maxAttempts) {
    return GroupCommit::Instance().CreateNew(folder, nameFor, data, size, maxAttempts, chosen);
}
