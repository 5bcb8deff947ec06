// AtomicWrite: the one way every document and data file of the farm reaches the disk.
//
// The bytes go to a temporary file in the target's folder, which is flushed to the disk, then
// renamed over the target, and the folder is flushed. A reader therefore sees either the
// complete old file or the complete new one, also after a crash or a full disk; a failed
// write removes its temporary file and leaves the old file untouched. The flushes are done
// by the process's GroupCommit together with those of every other write staged meanwhile;
// these functions return once theirs is done.
//
// Each function comes in two forms: the target named by an opened folder and a plain entry
// name (FolderHandle), or by a path. The first makes, renames and removes everything below
// that folder's descriptor and never follows a link in an entry's place, so the write reaches
// the folder that was opened, whatever is put at its name or its entries' names meanwhile.
// The path form opens the target's folder as open(2) finds it, then does the same.
// Thread-safe; concurrent writers of one path each produce a complete file (last wins).
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>

class FolderHandle;

// Success or failure of a file operation; on failure `error` says what failed and why, in
// words an operator can act on ("cannot create temporary file in /x: No space left on device").
struct FileResult {
    bool ok = false;
    QString error;

    explicit operator bool() const { return ok; }
    static FileResult Success() { return {true, QString()}; }
    static FileResult Failure(const QString& why) { return {false, why}; }
};

// Replaces (or creates) the file at path with exactly `size` bytes from data. The folder must
// exist. A new file gets the mode 0666 minus the process umask; a replaced file keeps its mode,
// less what the umask takes away (under the server's umask an old 0644 file becomes 0600).
FileResult AtomicWrite(const QString& path, const char* data, std::size_t size);
FileResult AtomicWrite(const QString& path, const QByteArray& data);
FileResult AtomicWrite(const FolderHandle& folder, const QString& name, const char* data,
                       std::size_t size);
FileResult AtomicWrite(const FolderHandle& folder, const QString& name, const QByteArray& data);
// The same, the file getting exactly `mode` whatever mode it had and whatever the umask (0600:
// for its owner only, also when written by a program with a looser umask).
FileResult AtomicWriteWithMode(const QString& path, const QByteArray& data, mode_t mode);
FileResult AtomicWriteWithMode(const FolderHandle& folder, const QString& name,
                               const QByteArray& data, mode_t mode);

// The umask of the server's programs: what they create is for their own user only (files
// 0600, folders 0700), as PostgreSQL's server keeps its data.
constexpr mode_t kOwnerOnlyUmask = 077;
// Sets the process umask (umask(2)) and the modes AtomicWrite gives from now on. The umask is
// process-wide: call it first thing in main, before any thread starts.
void SetFileCreationMask(mode_t mask);

// Writes the bytes as a NEW file in folder under the first name of nameFor(1), nameFor(2), ...
// (at most maxAttempts) that is free, and returns that name in *chosen. The name appears with
// the complete content or not at all, and an existing file is never replaced, also when other
// threads or programs create files of the same names at the same time. Names must be plain
// file names (no separators); the folder must exist.
FileResult AtomicWriteNew(const QString& folder, const std::function<QString(int attempt)>& nameFor,
                          const char* data, std::size_t size, QString* chosen,
                          int maxAttempts = 100000);
FileResult AtomicWriteNew(const FolderHandle& folder,
                          const std::function<QString(int attempt)>& nameFor, const char* data,
                          std::size_t size, QString* chosen, int maxAttempts = 100000);

// Test seam: the write(2) call AtomicWrite uses for the data, so tests can simulate a short
// write or a full disk. Returns the previous function; pass nullptr to restore write(2).
using AtomicWriteSyscall = ssize_t (*)(int fd, const void* buffer, std::size_t count);
AtomicWriteSyscall SetAtomicWriteSyscallForTesting(AtomicWriteSyscall fn);
