// SingleInstanceLock: "this name is taken" among the processes of one user, for the life of a
// process.
//
// An exclusive lock (flock) on the file "<name>.lock" in a folder that only this user may
// enter: $XDG_RUNTIME_DIR, else /run/user/<uid>, each used only when it is this user's own
// folder with no access for anyone else (mode 0700); else "Fernhollows/locks" in
// $XDG_STATE_HOME (~/.local/state), made with mode 0700, where the file name also carries the
// host name because a home folder may be shared between machines. No other user can create,
// replace or lock a file there, so no one else can hold this user's name (the abstract socket
// names used before were open to every user of the machine).
//
// The kernel drops the lock the moment the holder exits or is killed, so a crashed holder never
// blocks the next start; the holder removes the file before it lets go, and a taker checks
// that the file it locked is still the one in the folder. Opened close-on-exec, so programs
// the holder starts do not keep the name. Not copyable; not thread-safe (create and destroy it
// on one thread).
#pragma once

#include <QString>

class SingleInstanceLock {
public:
    enum class State {
        Held,           // this object holds the name
        HeldElsewhere,  // another process of this user holds it
        Failed,         // no lock could be taken: Problem() says why
    };

    // Tries to take the name at once; never waits.
    explicit SingleInstanceLock(const QString& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State Status() const { return m_state; }
    bool Held() const { return m_state == State::Held; }
    // errno of the failed step; 0 when held, EWOULDBLOCK when held elsewhere.
    int Error() const { return m_error; }
    // What failed, with the folder or file, when Failed.
    QString Problem() const { return m_problem; }
    // The lock file; empty when no folder qualified.
    QString Path() const { return m_path; }

    // The name a guard uses: $JOBHUB_GUARD_NAME when set and not empty (parallel tests give
    // each server its own), else defaultName.
    static QString NameFromEnvironment(const QString& defaultName);

    // The lock file for name in this user's lock folder (made when it is the state folder);
    // empty with *problem set when no folder qualifies.
    static QString LockFilePath(const QString& name, QString* problem);

private:
    void Take();

    State m_state = State::Failed;
    int m_error = 0;
    int m_fd = -1;
    QString m_path;
    QString m_problem;
};
