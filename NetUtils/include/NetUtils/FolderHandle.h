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
#include <QStringList>
#include <memory>

#include "NetUtils/AtomicWrite.h"

class FolderHandle {
public:
    FolderHandle() = default;
    // Takes fd (an open folder, opened close-on-exec) over; path names it in messages.
    static FolderHandle Adopt(int fd, const QString& path);
    // The folder at path opened as open(2) finds it (a link on the way or at its end is
    // followed): the form for callers that name a folder by its path and have checked it, or
    // need not. The error names the folder and why; errno says the cause.
    static FileResult OpenPath(const QString& path, FolderHandle* out);
    // The folder that holds the entry at path, opened as OpenPath does, and the entry's name
    // in it (*name): how the path forms of the file functions reach their descriptor forms.
    static FileResult OpenParentOf(const QString& path, FolderHandle* out, QString* name);

    bool IsOpen() const { return m_open != nullptr; }
    // The descriptor (-1 when not open); it stays this handle's.
    int Fd() const;
    // The path the folder was opened by (empty when not open).
    QString Path() const;
    // The path of an entry of the folder, for messages.
    QString PathOf(const QString& name) const;
    // fstat of the folder itself.
    bool Stat(struct stat* status) const;
    // Device and inode of the folder as it was opened: equal for two handles of one folder.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator<(const Identity& other) const {
            return device != other.device ? device < other.device : inode < other.inode;
        }
        bool operator==(const Identity& other) const {
            return device == other.device && inode == other.inode;
        }
    };
    Identity Id() const;
    // True when the folder has been removed since it was opened (it has no name left).
    bool IsRemoved() const;

    // The folder's entry `name` (one plain name, no separator, not "." or ".."), opened as a
    // folder without following a link; with create it is made (mode 0700) when missing. A
    // link, or anything but a folder, in its place is refused (ELOOP / ENOTDIR). On failure
    // the error names the entry and why, errno says the cause, and *out is left as it was.
    FileResult OpenFolder(const QString& name, bool create, FolderHandle* out) const;
    // open(2) of the entry `name` (one plain name) below this folder, never through a link in
    // its place (O_NOFOLLOW and O_CLOEXEC are added to flags). Returns the descriptor, or -1
    // with errno set (ELOOP for a link, EINVAL for a name that is not plain).
    int OpenFile(const QString& name, int flags, mode_t mode = 0600) const;
    // fstatat of the entry `name` itself (a link is not followed); false with errno set.
    bool StatEntry(const QString& name, struct stat* status) const;
    // Whether anything (a link too, whatever it leads to) is at the entry `name`.
    bool Has(const QString& name) const;
    // unlinkat of the entry `name` (a file or a link; with folder set, an empty folder). A
    // missing entry counts as removed. The error names the entry and why.
    FileResult Remove(const QString& name, bool folder = false) const;
    // renameat of the entry `from` to `to` in this folder (what is at `from` is moved as it is,
    // a link too; what is at `to` is replaced unless noReplace). The error names both.
    FileResult Rename(const QString& from, const QString& to, bool noReplace = false) const;
    // fsync of the folder, so that the entries made, renamed and removed in it are on disk
    // (file systems that refuse to sync a folder count as done).
    FileResult Sync() const;
    // The names of the folder's entries (without "." and ".."), in no particular order; the
    // error says why they cannot be listed.
    FileResult List(QStringList* names) const;

    // True when name is one plain entry name: not empty, no '/', not "." or "..".
    static bool IsPlainName(const QString& name);

private:
    struct Open;
    std::shared_ptr<const Open> m_open;
};
