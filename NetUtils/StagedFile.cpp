#include "NetUtils/StagedFile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "FileSteps.h"

namespace {

// How much one copy call moves at most (copy_file_range and sendfile take a count each).
constexpr std::size_t kCopyStep = std::size_t(64) << 20;

// A file written a piece at a time has the disk start on every this many bytes while the rest
// still arrives, so the commit's flush at the end waits only for the last of them.
constexpr std::size_t kWritebackStep = std::size_t(8) << 20;

// A temporary file is made with O_EXCL under a random name; a name that is taken (by another
// writer, or by anything else in the folder) is tried again with another, this many times.
constexpr int kTemporaryNameTries = 100;
constexpr int kRandomCharacters = 6;
constexpr mode_t kTemporaryMode = 0600;

QByteArray RandomSuffix() {
    static const char kCharacters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(kRandomCharacters, '\0');
    for (char& c : suffix)
        c = kCharacters[QRandomGenerator::global()->bounded(int(sizeof kCharacters - 1))];
    return suffix;
}

}  // namespace

StagedFile::~StagedFile() {
    Discard();
}

StagedFile::StagedFile(StagedFile&& other) noexcept {
    *this = std::move(other);
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this == &other) return *this;
    Discard();
    m_folder = std::exchange(other.m_folder, FolderHandle());
    m_tempName = std::exchange(other.m_tempName, QByteArray());
    m_tempId = std::exchange(other.m_tempId, FolderHandle::Identity());
    m_name = std::move(other.m_name);
    m_fd = std::exchange(other.m_fd, -1);
    m_parked = std::exchange(other.m_parked, false);
    m_size = std::exchange(other.m_size, 0);
    m_writebackFrom = std::exchange(other.m_writebackFrom, 0);
    m_status = std::exchange(other.m_status, FileResult::Failure(QStringLiteral("nothing staged")));
    return *this;
}

StagedFile StagedFile::Open(const FolderHandle& folder, const QString& forName) {
    StagedFile file;
    file.m_name = folder.PathOf(forName);
    const QByteArray prefix = "." + QFile::encodeName(forName) + ".tmp-";
    int error = EEXIST;
    for (int attempt = 0; attempt < kTemporaryNameTries && error == EEXIST; ++attempt) {
        const QByteArray name = prefix + RandomSuffix();
        file.m_fd =
            folder.OpenFile(QFile::decodeName(name), O_RDWR | O_CREAT | O_EXCL, kTemporaryMode);
        if (file.m_fd >= 0) {
            file.m_folder = folder;
            file.m_tempName = name;
            struct stat made {};
            if (::fstat(file.m_fd, &made) != 0) {
                file.Fail(QStringLiteral("examine the temporary file for"), errno);
                return file;
            }
            file.m_tempId = FolderHandle::Identity{made.st_dev, made.st_ino};
            file.m_status = FileResult::Success();
            return file;
        }
        error = errno;
    }
    file.m_status = FileResult::Failure(QStringLiteral("cannot create a temporary file in %1: %2")
                                            .arg(folder.Path(), filesteps::ErrnoText(error)));
    return file;
}

StagedFile StagedFile::Open(const QString& folder, const QString& forName) {
    FolderHandle opened;
    const FileResult found = FolderHandle::OpenPath(folder, &opened);
    if (!found) {
        return Failed(FileResult::Failure(
            QStringLiteral("cannot create a temporary file in %1: %2").arg(folder, found.error)));
    }
    return Open(opened, forName);
}

StagedFile StagedFile::Write(const FolderHandle& folder, const QString& forName, const char* data,
                             std::size_t size) {
    StagedFile file = Open(folder, forName);
    file.Append(data, size);
    file.Close();
    return file;
}

StagedFile StagedFile::Write(const QString& folder, const QString& forName, const char* data,
                             std::size_t size) {
    StagedFile file = Open(folder, forName);
    file.Append(data, size);
    file.Close();
    return file;
}

StagedFile StagedFile::Copy(const QString& folder, const QString& forName, int sourceFd) {
    FolderHandle opened;
    const FileResult found = FolderHandle::OpenPath(folder, &opened);
    if (!found) {
        return Failed(FileResult::Failure(
            QStringLiteral("cannot create a temporary file in %1: %2").arg(folder, found.error)));
    }
    return Copy(opened, forName, sourceFd);
}

StagedFile StagedFile::Copy(const FolderHandle& folder, const QString& forName, int sourceFd) {
    StagedFile file = Open(folder, forName);
    off_t from = 0;
    while (file.m_status) {
        // Within one file system the kernel copies without the bytes passing through here;
        // across file systems sendfile still keeps them out of this process's memory.
        ssize_t n = ::copy_file_range(sourceFd, &from, file.m_fd, nullptr, kCopyStep, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            n = ::sendfile(file.m_fd, sourceFd, &from, kCopyStep);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.Fail(QStringLiteral("copy into"), errno);
            break;
        }
        file.m_size += static_cast<std::size_t>(n);
    }
    file.Close();
    return file;
}

StagedFile StagedFile::Failed(const FileResult& why) {
    StagedFile file;
    file.m_status = why;
    return file;
}

const FileResult& StagedFile::Append(const char* data, std::size_t size) {
    if (m_parked && m_status) {
        m_parked = false;
        m_fd = filesteps::OpenWritten(m_folder, m_tempName, m_tempId, O_WRONLY | O_APPEND);
        if (m_fd < 0) Fail(QStringLiteral("open again"), errno);
    }
    std::size_t done = 0;
    while (m_status && done < size) {
        const ssize_t n = filesteps::WriteSome(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a full device.
        if (n <= 0) {
            Fail(QStringLiteral("write"), n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<std::size_t>(n);
        m_size += static_cast<std::size_t>(n);
    }
    if (m_status && m_size - m_writebackFrom >= kWritebackStep) StartWriteback();
    return m_status;
}

void StagedFile::StartWriteback() {
    // Only a hint: it queues the written pages for the disk without waiting for them. A file
    // system that cannot take it loses nothing, and a failing disk is reported by the flush.
    ::sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom),
                      static_cast<off_t>(m_size - m_writebackFrom), SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_size;
}

void StagedFile::Park() {
    if (m_fd < 0 || !m_status) return;
    if (::close(std::exchange(m_fd, -1)) != 0) {
        Fail(QStringLiteral("close"), errno);
        return;
    }
    m_parked = true;
}

const FileResult& StagedFile::Close() {
    m_parked = false;
    if (m_fd < 0) return m_status;
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && m_status) Fail(QStringLiteral("close"), errno);
    return m_status;
}

const FileResult& StagedFile::SetMode(mode_t mode) {
    if (!m_status) return m_status;
    const int fd = m_fd >= 0 ? m_fd : OpenForReading();
    if (fd < 0 || ::fchmod(fd, mode) != 0) {
        const int error = errno;
        if (fd >= 0 && fd != m_fd) ::close(fd);
        Fail(QStringLiteral("set the mode of the temporary file for"), error);
        return m_status;
    }
    if (fd != m_fd) ::close(fd);
    return m_status;
}

int StagedFile::OpenForReading() const {
    if (m_tempName.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    return filesteps::OpenWritten(m_folder, m_tempName, m_tempId, O_RDONLY);
}

QByteArray StagedFile::Path() const {
    if (m_tempName.isEmpty()) return QByteArray();
    return QFile::encodeName(m_folder.PathOf(QFile::decodeName(m_tempName)));
}

StagedFile::Temporary StagedFile::Release() {
    Close();
    Temporary handed{m_folder, std::exchange(m_tempName, QByteArray()), m_tempId};
    m_folder = FolderHandle();
    return handed;
}

void StagedFile::Fail(const QString& step, int error) {
    m_status = FileResult::Failure(
        QStringLiteral("cannot %1 %2: %3").arg(step, m_name, filesteps::WrittenErrorText(error)));
    Discard();
}

void StagedFile::Discard() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    if (!m_tempName.isEmpty())
        m_folder.Remove(QFile::decodeName(std::exchange(m_tempName, QByteArray())));
}
