// FileLock: an advisory lock (flock) on a lock file, held for the life of the object, so that
// programs which read a file, change it and write it back (the server and the console with the
// settings document) do so one after the other instead of losing each other's change.
//
// The lock file is created when missing with mode 0600 and is never removed (removing it would
// let two programs lock two different files). Only the user who owns it can open it, so no
// other local user can take the lock and hold the owner's programs back: a lock file that is a
// link, no regular file or another user's file is refused, and one whose mode lets others in is
// narrowed to 0600 first. A lock file replaced while this object waited for it is opened again.
// The lock file is named by an opened folder and an entry name (never reached through a link in
// its place, whatever is later put at the folder's name), or by a path, whose folder is opened
// as open(2) finds it.
//
// Taking it waits at most waitMs: a program that holds it longer (stopped, hung) delays the
// others by that much and never blocks them; the caller then goes on without it and says so.
// Only programs that use this class on the same file are held back; other readers and writers
// are not. Not copyable; the lock is released by the destructor. Thread-safe as separate
// objects: two objects of one process exclude each other like two programs do.
#pragma once

#include <QString>

#include "NetUtils/FolderHandle.h"

class FileLock {
public:
    FileLock(const FolderHandle& folder, const QString& name, int waitMs);
    FileLock(const QString& path, int waitMs);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return m_held; }
    // Why the lock is not held (the file cannot be opened or is refused, or the wait ended);
    // empty when it is.
    QString Error() const { return m_error; }

private:
    // Takes the lock (the constructors' work).
    void Take(int waitMs);
    // Opens (or creates) the lock file and checks it; -1 with m_error set when it is refused.
    int OpenChecked();
    // The folder entry still names the file behind the descriptor (nobody removed or replaced
    // it).
    bool StillThere() const;

    FolderHandle m_folder;
    QString m_name;
    QString m_path;  // for messages

    int m_fd = -1;
    bool m_held = false;
    QString m_error;
};
