// FolderLock: an advisory lock (flock) on a folder, held for the life of the object, so that
// programs which read a file of that folder, change it and write it back (the server and the
// console with the settings document) do so one after the other instead of losing each
// other's change.
//
// The lock is the folder itself, so no lock file is left behind. Taking it waits at most
// waitMs: a program that holds it longer (stopped, hung) delays the others by that much and
// never blocks them; the caller then goes on without it and says so. Only programs that use
// this class on the same folder are held back; other readers and writers are not. Not
// copyable; the lock is released by the destructor. Thread-safe as separate objects: two
// objects of one process exclude each other like two programs do.
#pragma once

#include <QString>

class FolderLock {
public:
    FolderLock(const QString& folder, int waitMs);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool Held() const { return m_held; }
    // Why the lock is not held (the folder cannot be opened, or the wait ended); empty when it is.
    QString Error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_held = false;
    QString m_error;
};
