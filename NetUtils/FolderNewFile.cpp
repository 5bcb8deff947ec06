#include "NetUtils/FolderNewFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <QFile>
#include <QRandomGenerator>
#include <cerrno>
#include <utility>

#include "FileSteps.h"

namespace {

constexpr mode_t kNewFileMode = 0600;
// Temporary names tried before the folder counts as unusable (each is random, so a clash
// means somebody keeps taking them).
constexpr int kTemporaryAttempts = 100;
// Characters of the target's name kept in the temporary name, so that it stays within the
// file system's limit on a name (255 bytes) whatever the target's length.
constexpr int kNameCharactersKept = 64;
constexpr int kRandomCharacters = 6;
// How much one copy call moves at most (copy_file_range and sendfile take a count each).
constexpr std::size_t kCopyStep = std::size_t(64) << 20;

QByteArray TemporaryName(const QString& forName) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(kRandomCharacters, 'x');
    for (char& c : suffix)
        c = kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet - 1))];
    return "." + QFile::encodeName(forName.left(kNameCharactersKept)) + ".tmp-" + suffix;
}

}  // namespace

FolderNewFile::~FolderNewFile() {
    Discard();
}

FolderNewFile::FolderNewFile(FolderNewFile&& other) noexcept {
    *this = std::move(other);
}

FolderNewFile& FolderNewFile::operator=(FolderNewFile&& other) noexcept {
    if (this == &other) return *this;
    Discard();
    m_folder = std::move(other.m_folder);
    m_temporary = std::exchange(other.m_temporary, QByteArray());
    m_forName = std::move(other.m_forName);
    m_fd = std::exchange(other.m_fd, -1);
    m_status = std::exchange(other.m_status, FileResult::Failure(QStringLiteral("nothing staged")));
    return *this;
}

FolderNewFile FolderNewFile::Open(const FolderHandle& folder, const QString& forName) {
    FolderNewFile file;
    file.m_folder = folder;
    file.m_forName = forName;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const QByteArray name = TemporaryName(forName);
        const int fd =
            folder.OpenFile(QFile::decodeName(name), O_WRONLY | O_CREAT | O_EXCL, kNewFileMode);
        if (fd >= 0) {
            file.m_fd = fd;
            file.m_temporary = name;
            file.m_status = FileResult::Success();
            return file;
        }
        if (errno != EEXIST) break;
    }
    file.m_status = FileResult::Failure(QStringLiteral("cannot create a temporary file in %1: %2")
                                            .arg(folder.Path(), filesteps::ErrnoText(errno)));
    return file;
}

const FileResult& FolderNewFile::Append(const char* data, std::size_t size) {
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
    }
    return m_status;
}

const FileResult& FolderNewFile::CopyFrom(int sourceFd) {
    off_t from = 0;
    while (m_status) {
        // Within one file system the kernel copies without the bytes passing through here;
        // across file systems sendfile still keeps them out of this process's memory.
        ssize_t n = ::copy_file_range(sourceFd, &from, m_fd, nullptr, kCopyStep, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            n = ::sendfile(m_fd, sourceFd, &from, kCopyStep);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(QStringLiteral("copy into"), errno);
    }
    return m_status;
}

int FolderNewFile::TakeName(const QByteArray& name) {
    const int folder = m_folder.Fd();
    if (::renameat2(folder, m_temporary.constData(), folder, name.constData(), RENAME_NOREPLACE) ==
        0)
        return 0;
    if (errno != EINVAL) return -1;
    // File systems without RENAME_NOREPLACE: a link also refuses a name that is taken.
    if (::linkat(folder, m_temporary.constData(), folder, name.constData(), 0) != 0) return -1;
    ::unlinkat(folder, m_temporary.constData(), 0);
    return 0;
}

FileResult FolderNewFile::Publish(const std::function<QString(int)>& nameFor, int maxAttempts,
                                  QString* chosen) {
    if (m_status && ::fdatasync(m_fd) != 0) Fail(QStringLiteral("flush"), errno);
    if (m_status && ::close(std::exchange(m_fd, -1)) != 0) Fail(QStringLiteral("close"), errno);
    if (!m_status) return m_status;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const QString name = nameFor(attempt);
        if (!FolderHandle::IsPlainName(name)) {
            Fail(QStringLiteral("name"), EINVAL);
            return m_status;
        }
        if (TakeName(QFile::encodeName(name)) != 0) {
            if (errno == EEXIST) continue;
            m_status =
                FileResult::Failure(QStringLiteral("cannot create %1: %2")
                                        .arg(m_folder.PathOf(name), filesteps::ErrnoText(errno)));
            Discard();
            return m_status;
        }
        m_temporary.clear();
        // The file is complete and in place; only its durability across a power cut is in
        // doubt when the folder cannot be flushed, and the caller hears of that as a failure.
        if (::fsync(m_folder.Fd()) != 0 && errno != EINVAL) {
            m_status = FileResult::Failure(QStringLiteral("cannot flush the folder %1: %2")
                                               .arg(m_folder.Path(), filesteps::ErrnoText(errno)));
        }
        if (chosen) *chosen = name;
        return m_status;
    }
    m_status = FileResult::Failure(
        QStringLiteral("no free file name for %1 in %2").arg(m_forName, m_folder.Path()));
    Discard();
    return m_status;
}

void FolderNewFile::Fail(const QString& step, int error) {
    m_status = FileResult::Failure(
        QStringLiteral("cannot %1 %2: %3")
            .arg(step, m_folder.PathOf(m_forName), filesteps::ErrnoText(error)));
    Discard();
}

void FolderNewFile::Discard() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    if (m_temporary.isEmpty()) return;
    // By name in the folder's descriptor: whatever is at that name now is removed, never
    // followed, and it can only be in this folder.
    ::unlinkat(m_folder.Fd(), std::exchange(m_temporary, QByteArray()).constData(), 0);
}
