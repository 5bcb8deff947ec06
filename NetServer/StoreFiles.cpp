/*
 * Sizes, reads, writes and deletes the store's files, by path or below an open folder handle, and
 * checks names. Payload reads go through ReadRegularFile with the packet limit and can report a
 * refusal as text, while reads into a caller's fixed buffer give only a byte count. Deletion goes
 * through folder descriptors, entry by entry, so a link inside the tree is unlinked and not
 * followed. An entry that is already gone counts as removed.
 */
#include "NetServer/StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "NetUtils/NameCharacters.h"
#include "NetUtils/ReadRegularFile.h"
#include "fhnr/Payload.h"

std::size_t FileSizeOf(const QString& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file yields its target's size. Zero stands for an
    // empty file, a missing one and a non-regular one alike.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::size_t>(st.st_size);
}

std::size_t FileSizeOf(const FolderHandle& folder, const QString& name) {
    struct stat st {};
    if (!folder.StatEntry(name, &st) || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::size_t>(st.st_size);
}

namespace {

// Missing and refused both return false, but only a refusal leaves text, which is how a caller
// tells them apart. A null refusal is allowed.
bool TakeRead(const FileRead& read, QString* refusal) {
    const bool absent = read.outcome == FileRead::Outcome::Missing;
    if (refusal) *refusal = read || absent ? QString() : read.error;
    return static_cast<bool>(read);
}

// Reads at most capacity bytes of the open file into buffer; closes it.
std::size_t ReadInto(int fd, void* buffer, std::size_t capacity) {
    if (fd < 0) return 0;
    char* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // One read may return less than was asked: with room for 10 bytes, reads of 6 and then 4 fill
    // it. A longer file is cut at capacity without notice.
    while (done < capacity) {
        const ssize_t n = ::read(fd, out + done, capacity - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // An error part way drops the count, so the caller doesn't take a fragment for the
            // content.
            done = 0;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done;
}

}  // namespace

// Every data file holds one packet's payload, so none can be larger than a packet carries.
bool ReadPayloadFile(const QString& path, QByteArray* buffer, QString* refusal) {
    return TakeRead(ReadRegularFile(path, fhnr::kMaxBytesPayload, buffer), refusal);
}

bool ReadPayloadFile(const FolderHandle& folder, const QString& name, QByteArray* buffer,
                     QString* refusal) {
    return TakeRead(ReadRegularFile(folder, name, fhnr::kMaxBytesPayload, buffer), refusal);
}

std::size_t ReadWholeFile(const QString& path, QByteArray* buffer) {
    ReadPayloadFile(path, buffer, nullptr);
    return static_cast<std::size_t>(buffer->size());
}

std::size_t ReadWholeFile(const QString& path, void* buffer, std::size_t capacity) {
    // A null buffer asks for the size alone, so a caller can allocate before reading.
    if (!buffer) return FileSizeOf(path);
    return ReadInto(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC), buffer,
                    capacity);
}

std::size_t ReadWholeFile(const FolderHandle& folder, const QString& name, void* buffer,
                          std::size_t capacity) {
    if (!buffer) return FileSizeOf(folder, name);
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer.
    return ReadInto(folder.OpenFile(name, O_RDONLY | O_NONBLOCK), buffer, capacity);
}

FileResult WriteWholeFile(const QString& path, const void* data, std::size_t size) {
    return AtomicWrite(path, static_cast<const char*>(data), size);
}

bool IsSafeFileName(const QString& name, QString* problem) {
    QString reason;
    if (!problem) problem = &reason;
    if (name.isEmpty()) {
        *problem = QStringLiteral("the name is empty");
    } else if (name == QLatin1String(".") || name == QLatin1String("..")) {
        *problem = QStringLiteral("the name is '.' or '..'");
    } else if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        *problem = QStringLiteral("the name holds a path separator");
    } else {
        const QString unsafe = UnsafeCharacterIn(name);
        if (unsafe.isEmpty()) return true;
        *problem = QStringLiteral("the name holds ") + unsafe;
    }
    return false;
}

namespace {

// Empties the folder open as dirFd (which it closes); never follows a link.
bool RemoveContents(int dirFd) {
    // On success the stream owns dirFd, and closedir closes it; until then the descriptor still
    // serves the calls relative to it. On failure it must be closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only errno tells which, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since it was listed is no failure; any other error ends the
            // loop through ok.
            ok = errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child =
                ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The child must be emptied before it can be removed. RemoveContents closes the
            // child's descriptor, and one stays open per level of nesting.
            ok = child >= 0 && RemoveContents(child) && ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
        } else {
            ok = ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

bool RemoveFolder(const QString& path) {
    FolderHandle parent;
    QString name;
    if (!FolderHandle::OpenParentOf(path, &parent, &name)) return errno == ENOENT;
    return RemoveFolder(parent, name);
}

bool RemoveFolder(const FolderHandle& parent, const QString& name) {
    struct stat st {};
    if (!parent.StatEntry(name, &st)) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    // What was examined may have been swapped for a link since: O_NOFOLLOW refuses it.
    const int fd = parent.OpenFile(name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    if (!RemoveContents(fd)) return false;
    return parent.Remove(name, true).ok;
}

bool RemoveEntry(const FolderHandle& parent, const QString& name) {
    struct stat st {};
    if (!parent.StatEntry(name, &st)) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return RemoveFolder(parent, name);
    return parent.Remove(name).ok;
}
