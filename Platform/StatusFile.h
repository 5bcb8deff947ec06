// Private helpers of the service layer: the atomically written status file and the advisory
// lock that makes "read, decide, write" on it one step between the starter and the service.
#pragma once

#include <QByteArray>
#include <QString>

#include "Platform/ServiceTypes.h"

namespace platform {

// Writes bytes to a temporary file beside path, fsyncs it, renames it over path and fsyncs
// the folder. On failure *error says what failed; the old file is untouched.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, QString* error);

// Holds flock(LOCK_EX) on "<statusPath>.lock" for its lifetime. Blocks until granted.
class StatusFileLock {
public:
    explicit StatusFileLock(const QString& statusPath);
    ~StatusFileLock();
    StatusFileLock(const StatusFileLock&) = delete;
    StatusFileLock& operator=(const StatusFileLock&) = delete;
    bool Locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Reads the status file; false when it is missing or holds no state. Caller holds the lock
// when the answer feeds a write.
bool ReadStatusFile(const QString& path, ServiceStatus* status);

// Writes the status file atomically. Caller holds the lock.
bool WriteStatusFile(const QString& path, const ServiceStatus& status, QString* error);

}  // namespace platform
