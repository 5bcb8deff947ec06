/*
 * Writes received data either to a path, through a temporary file renamed over the target by
 * Commit, or to a duplicate of a descriptor the caller supplies. An empty target_ marks the
 * descriptor case. The first error sticks: later writes fail at once and Commit discards the
 * temporary file, leaving the old target in place. Destroying the object without a Commit does the
 * same.
 */
#include "ResourceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fhnr {

ResourceFile ResourceFile::ForPath(const QString& path) {
    ResourceFile file;
    file.target_ = path;
    // Created beside the target, because rename() can't cross file systems. mkostemp fills in the
    // X characters in place, so pattern then holds the real name.
    QByteArray pattern = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        file.Fail(QStringLiteral("cannot create a temporary file beside %1").arg(path), errno);
        return file;
    }
    file.fd_ = fd;
    file.ownsFd_ = true;
    file.temporary_ = QFile::decodeName(pattern);
    return file;
}

ResourceFile ResourceFile::ForDescriptor(int fd) {
    ResourceFile file;
    if (fd < 0) {
        file.error_ = QStringLiteral("no file to write to");
        return file;
    }
    // A copy of our own: the requester may close its descriptor as it stops waiting while a
    // write is under way here, and its number may then name another file.
    file.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file.fd_ < 0) {
        file.Fail(QStringLiteral("cannot take the file to write to"), errno);
        return file;
    }
    file.ownsFd_ = true;
    return file;
}

ResourceFile::ResourceFile(ResourceFile&& other) noexcept {
    *this = std::move(other);
}

ResourceFile& ResourceFile::operator=(ResourceFile&& other) noexcept {
    if (this == &other) return *this;
    // Drops this object's own unfinished file first. The source then gives up its descriptor and
    // temporary name, or its destructor would close and unlink what now belongs here.
    Discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, QString());
    fd_ = std::exchange(other.fd_, -1);
    ownsFd_ = std::exchange(other.ownsFd_, false);
    written_ = other.written_;
    error_ = std::move(other.error_);
    return *this;
}

ResourceFile::~ResourceFile() {
    Discard();
}

void ResourceFile::Fail(const QString& what, int error) {
    if (Failed()) return;
    error_ = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

bool ResourceFile::Write(const char* data, std::size_t size) {
    if (Failed()) return false;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        // An interrupted write is retried; a short one continues with the bytes that are left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Fail(QStringLiteral("cannot write %1")
                     .arg(target_.isEmpty() ? QStringLiteral("the file") : temporary_),
                 n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void ResourceFile::CloseOwnDescriptor() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    if (ownsFd_) fd_ = -1;
    ownsFd_ = false;
}

bool ResourceFile::Commit() {
    if (Failed()) {
        Discard();
        return false;
    }
    // The bytes went straight to the caller's file, so there is nothing to rename.
    if (target_.isEmpty()) {
        CloseOwnDescriptor();
        return true;
    }
    // close() reports write-back errors some file systems defer to it.
    const bool closed = !ownsFd_ || ::close(fd_) == 0;
    const int closeError = errno;
    // Forgotten even when close() failed: the number may already be reused, and a second close
    // could hit another file.
    ownsFd_ = false;
    fd_ = -1;
    if (!closed) {
        Fail(QStringLiteral("cannot write %1").arg(temporary_), closeError);
        Discard();
        return false;
    }
    if (::rename(QFile::encodeName(temporary_).constData(),
                 QFile::encodeName(target_).constData()) != 0) {
        Fail(QStringLiteral("cannot replace %1").arg(target_), errno);
        Discard();
        return false;
    }
    // Cleared so that the destructor has nothing to unlink.
    temporary_.clear();
    return true;
}

// Can be called repeatedly. In the descriptor case it only closes the duplicate; bytes already
// written stay in the file.
void ResourceFile::Discard() {
    CloseOwnDescriptor();
    if (temporary_.isEmpty()) return;
    ::unlink(QFile::encodeName(temporary_).constData());
    temporary_.clear();
}

}  // namespace fhnr
