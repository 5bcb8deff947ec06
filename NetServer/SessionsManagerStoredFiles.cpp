// Session store: data files opened for sending (resources, session data, task data).
//
// A connection sends such a file a piece at a time as its peer's socket takes it (FileReply),
// so only the opening happens here: the file is checked as a whole read checks it (a regular
// file of at most one packet's payload; a FIFO or device is refused without waiting on it), and
// its size is taken from the open descriptor, which then stands for the bytes to send.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <utility>

#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "fhnr/Payload.h"

namespace {

const QString kSource = QStringLiteral("SessionsManager");

QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the file at path cannot be opened; empty when nothing is there.
QString OpenRefusal(const QString& path, const QByteArray& name, int error) {
    struct stat st {};
    if (error == ENOENT && ::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link to nothing").arg(path);
    if (error == ENOENT) return QString();
    if (error == ELOOP)
        return QStringLiteral("%1 leads into a loop of symbolic links, not to a regular file")
            .arg(path);
    return QStringLiteral("cannot open %1: %2").arg(path, ErrnoText(error));
}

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

SessionsManager::StoredFile SessionsManager::OpenPayloadFile(const QString& path,
                                                             QString* refusal) {
    refusal->clear();
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a FIFO nobody writes cannot hold the caller; the type is judged
    // from the descriptor itself.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *refusal = OpenRefusal(path, name, errno);
        return StoredFile();
    }
    StoredFile file(fd, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *refusal = QStringLiteral("cannot read %1: %2").arg(path, ErrnoText(errno));
    } else if (!S_ISREG(st.st_mode)) {
        *refusal = QStringLiteral("%1 is not a regular file").arg(path);
    } else if (st.st_size > static_cast<off_t>(fhnr::kMaxBytesPayload)) {
        *refusal = QStringLiteral("%1 holds %2 bytes, over the %3 bytes allowed")
                       .arg(path)
                       .arg(st.st_size)
                       .arg(fhnr::kMaxBytesPayload);
    } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return StoredFile(file.Release(), static_cast<std::uint64_t>(st.st_size));
    }
    return StoredFile();
}

SessionsManager::StoredFile SessionsManager::OpenDataFile(const QString& path, const QString& what,
                                                          const fhnr::Uuid& sessionID,
                                                          const fhnr::Uuid& taskID) const {
    QString refusal;
    StoredFile file = OpenPayloadFile(path, &refusal);
    if (!refusal.isEmpty()) {
        LogTaskMessage(LM_WARNING, kSource, sessionID, taskID,
                       QStringLiteral("%1 answered as missing: %2").arg(what, refusal));
    }
    return file;
}

SessionsManager::StoredFile SessionsManager::OpenResource(const fhnr::Uuid& sessionID,
                                                          const QString& name,
                                                          QString* missing) const {
    const QString path = ResourcePath(sessionID, name);
    if (path.isEmpty()) {
        *missing = QStringLiteral("the session has no resource of that name");
        return StoredFile();
    }
    StoredFile file = OpenPayloadFile(path, missing);
    if (!file.IsOpen() && missing->isEmpty())
        *missing = QStringLiteral("%1 does not exist").arg(path);
    return file;
}

SessionsManager::StoredFile SessionsManager::OpenSessionData(const fhnr::Uuid& sessionID) const {
    return OpenDataFile(
        SessionFolder(sessionID) + QLatin1Char('/') + QLatin1String(kSessionDataFile),
        QStringLiteral("Session data"), sessionID, fhnr::Uuid());
}

SessionsManager::StoredFile SessionsManager::OpenTaskData(const fhnr::Uuid& sessionID,
                                                          const fhnr::Uuid& taskID) const {
    return OpenDataFile(TaskDataPath(sessionID, taskID), QStringLiteral("Task data"), sessionID,
                        taskID);
}
