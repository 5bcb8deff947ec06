// FolderHandle: a folder opened once, through whose descriptor a program makes, opens and
// renames what it keeps there (openat, mkdirat, renameat with O_NOFOLLOW), so that what it
// does reaches that folder whatever is put at the folder's name later, and a link put in the
// place of an entry below it is never followed.
//
// Copies share one descriptor (closed with the last copy); the path is the name the folder was
// opened by, for messages only. A handle is made by OpenOwnFolder (Folders.h), which checks
// the whole path first, or by OpenFolder below another handle. Thread-safe: a handle is
// immutable once made, and the calls below only read it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QString>
#include <memory>

#include "NetUtils/AtomicWrite.h"

class FolderHandle {
public:
    FolderHandle() = default;
    // Takes fd (an open folder, opened close-on-exec) over; path names it in messages.
    static FolderHandle Adopt(int fd, const QString& path);

    bool IsOpen() const { return m_open != nullptr; }
    // The descriptor (-1 when not open); it stays this handle's.
    int Fd() const;
    // The path the folder was opened by (empty when not open).
    QString Path() const;
    // The path of an entry of the folder, for messages.
    QString PathOf(const QString& name) const;
    // fstat of the folder itself.
    bool Stat(struct stat* status) const;

    // The folder's entry `name` (one plain name, no separator, not "." or ".."), opened as a
    // folder without following a link; with create it is made (mode 0700) when missing. A
    // link, or anything but a folder, in its place is refused (ELOOP / ENOTDIR). On failure
    // the error names the entry and why, errno says the cause, and *out is left as it was.
    FileResult OpenFolder(const QString& name, bool create, FolderHandle* out) const;
    // open(2) of the entry `name` (one plain name) below this folder, never through a link in
    // its place (O_NOFOLLOW and O_CLOEXEC are added to flags). Returns the descriptor, or -1
    // with errno set (ELOOP for a link, EINVAL for a name that is not plain).
    int OpenFile(const QString& name, int flags, mode_t mode = 0600) const;

    // True when name is one plain entry name: not empty, no '/', not "." or "..".
    static bool IsPlainName(const QString& name);

private:
    struct Open;
    std::shared_ptr<const Open> m_open;
};
