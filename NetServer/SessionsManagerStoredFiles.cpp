// Session store: data files opened for sending (resources, session data, task data).
//
// A connection sends such a file a piece at a time as its peer's socket takes it (FileReply),
// so only the opening happens here, below the session's folder and never through a link: the
// file is checked as a whole read checks it (a regular file of at most one packet's payload; a
// FIFO or device is refused without waiting on it), and its size is taken from the open
// descriptor, which then stands for the bytes to send.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/ReadRegularFile.h"
#include "fhnr/Payload.h"

namespace {

const QString kSource = QStringLiteral("SessionsManager");

}  // namespace

SessionsManager::StoredFile::~StoredFile() {
    if (m_fd >= 0) ::close(m_fd);
}

SessionsManager::StoredFile::StoredFile(StoredFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(std::exchange(other.m_size, 0)) {}

SessionsManager::StoredFile& SessionsManager::StoredFile::operator=(StoredFile&& other) noexcept {
    if (this == &other) return *this;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

int SessionsManager::StoredFile::Release() {
    m_size = 0;
    return std::exchange(m_fd, -1);
}

SessionsManager::StoredFile SessionsManager::OpenStoredFile(const fhnr::Uuid& sessionID,
                                                            const QString& name,
                                                            QString* refusal) const {
    refusal->clear();
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    if (!opened) {
        // A missing folder is a missing file; a link or a file in its place is refused.
        if (errno != ENOENT) *refusal = opened.error;
        return StoredFile();
    }
    FileRead read;
    qint64 size = 0;
    const int fd = OpenRegularFile(folder, name, fhnr::kMaxBytesPayload, &read, &size);
    if (fd < 0) {
        if (read.outcome != FileRead::Outcome::Missing) *refusal = read.error;
        return StoredFile();
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return StoredFile(fd, static_cast<std::uint64_t>(size));
}

SessionsManager::StoredFile SessionsManager::OpenDataFile(const fhnr::Uuid& sessionID,
                                                          const QString& name, const QString& what,
                                                          const fhnr::Uuid& taskID) const {
    QString refusal;
    StoredFile file = OpenStoredFile(sessionID, name, &refusal);
    if (!refusal.isEmpty()) {
        LogTaskMessage(LM_WARNING, kSource, sessionID, taskID,
                       QStringLiteral("%1 answered as missing: %2").arg(what, refusal));
    }
    return file;
}

SessionsManager::StoredFile SessionsManager::OpenResource(const fhnr::Uuid& sessionID,
                                                          const QString& name,
                                                          QString* missing) const {
    const QString file = ResourceFile(sessionID, name);
    if (file.isEmpty()) {
        *missing = QStringLiteral("the session has no resource of that name");
        return StoredFile();
    }
    StoredFile opened = OpenStoredFile(sessionID, file, missing);
    if (!opened.IsOpen() && missing->isEmpty())
        *missing = QStringLiteral("%1 does not exist")
                       .arg(SessionFolder(sessionID) + QLatin1Char('/') + file);
    return opened;
}

SessionsManager::StoredFile SessionsManager::OpenSessionData(const fhnr::Uuid& sessionID) const {
    return OpenDataFile(sessionID, QLatin1String(kSessionDataFile), QStringLiteral("Session data"),
                        fhnr::Uuid());
}

SessionsManager::StoredFile SessionsManager::OpenTaskData(const fhnr::Uuid& sessionID,
                                                          const fhnr::Uuid& taskID) const {
    return OpenDataFile(sessionID, TaskDataName(taskID), QStringLiteral("Task data"), taskID);
}
