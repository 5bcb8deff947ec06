// SingleInstanceSocket: a machine-wide "this name is taken" marker for the life of a process.
//
// An abstract Unix socket (no file on disk) bound to the name: the kernel lets one socket
// hold a name at a time and frees it the moment the holder exits, is killed or closes it,
// so a crashed server never leaves a stale lock behind. Opened close-on-exec, so programs the
// holder starts do not keep the name alive. Not copyable; not thread-safe (create and destroy
// it on one thread).
#pragma once

#include <QString>

class SingleInstanceSocket {
public:
    // Tries to bind the name at once; see Held() and Error().
    explicit SingleInstanceSocket(const QString& name);
    ~SingleInstanceSocket();
    SingleInstanceSocket(const SingleInstanceSocket&) = delete;
    SingleInstanceSocket& operator=(const SingleInstanceSocket&) = delete;

    // True when this object holds the name.
    bool Held() const { return m_fd >= 0; }
    // errno of the failed socket or bind call, 0 when held. EADDRINUSE: another process
    // holds the name.
    int Error() const { return m_error; }

    // The name a guard uses: $JOBHUB_GUARD_NAME when set and not empty (parallel tests give
    // each server its own), else defaultName.
    static QString NameFromEnvironment(const QString& defaultName);

private:
    int m_fd = -1;
    int m_error = 0;
};
