// fhnr::SessionOutput: result collection for one session owned by the console's user.
//
// Counting follows the server's announcements: a task counts as expected once its output file
// is known, a result counts as received once its bytes arrived (written or not), and the
// session is destroyed on the server when nothing is expected or outstanding any more.
// Destinations come from the network (task descriptions), so every write is checked against
// the allowed folders first and goes through AtomicWrite.
#include "NetMonitor/SessionOutput.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "NetMonitor/ServerEventLog.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/NameCharacters.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace fhnr {

namespace {

// Whether path lies strictly below root (both cleaned, absolute).
bool IsBelow(const QString& path, const QString& root) {
    if (root == QLatin1String("/")) return path.size() > 1;
    return path.startsWith(root + QLatin1Char('/')) && path.size() > root.size() + 1;
}

bool CheckBelowRoot(const QString& path, const QString& root, QString* why) {
    // Every component below the root must be a real folder (no link), and the target, when
    // it exists, a regular file that is not a link.
    const QStringList parts =
        path.mid(root == QLatin1String("/") ? 1 : root.size() + 1).split(QLatin1Char('/'));
    QString current = root == QLatin1String("/") ? QString() : root;
    for (int i = 0; i < parts.size(); ++i) {
        current += QLatin1Char('/') + parts[i];
        const QFileInfo info(current);
        const bool last = i == parts.size() - 1;
        if (info.isSymLink()) {
            *why = QStringLiteral("%1 is a symbolic link").arg(current);
            return false;
        }
        if (!last && !info.isDir()) {
            *why = QStringLiteral("folder %1 does not exist").arg(current);
            return false;
        }
        if (last && info.exists() && !info.isFile()) {
            *why = QStringLiteral("%1 is not a regular file").arg(current);
            return false;
        }
    }
    return true;
}

}  // namespace

SessionOutput::SessionOutput(Connection* connection, const Uuid& sessionID,
                             const QString& outputFolder)
    : m_outputFolder(outputFolder) {
    qDebug().noquote() << "Creating SessionOutput object, session ID = " << sessionID.toWString();
    Q_ASSERT(connection);
    if (!connection) return;  // stays passive
    std::unique_ptr<ServerSession> session(connection->GetSession(sessionID));
    if (!session) return;
    m_sessionID = sessionID;
    ServerSession* proxy = session.get();
    {
        std::lock_guard<std::mutex> lock(m_sessionLock);
        m_session = std::move(session);
    }
    proxy->SetMonitor(this);
}

SessionOutput::~SessionOutput() {
    // Waits for a running callback of this collector unless the completion check already
    // gave the proxy up (then that callback no longer touches this object).
    if (std::unique_ptr<ServerSession> session = TakeSession()) session->SetMonitor(nullptr);
}

std::unique_ptr<ServerSession> SessionOutput::TakeSession() {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    return std::move(m_session);
}

bool SessionOutput::IsCollecting() const {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    return m_session != nullptr;
}

Uuid SessionOutput::SessionID() const {
    return IsCollecting() ? m_sessionID : Uuid();
}

QString SessionOutput::OutputFileOf(const Uuid& taskID) const {
    const auto it = m_outputFiles.find(taskID);
    return it == m_outputFiles.end() ? QString() : it->second;
}

void SessionOutput::SetTaskResultOutput(const Uuid& taskID, const QString& fileName) {
    qCDebug(lcServerEvents).noquote()
        << "SessionOutput<" << SessionID().toWString() << ">::SetTaskResultOutput :";
    qCDebug(lcServerEvents).noquote() << "    task id       : " << taskID.toWString();
    qCDebug(lcServerEvents).noquote() << "    filename      : " << fileName;
    if (m_outputFiles.find(taskID) == m_outputFiles.end())
        ++m_resultsExpected;
    else
        qCDebug(lcServerEvents).noquote() << "    *** ALREADY KNOWN ABOUT *** ";
    qCDebug(lcServerEvents).noquote()
        << "    results received  : " << m_resultsReceived << " /  " << m_resultsExpected;
    m_outputFiles[taskID] = fileName;
}

void SessionOutput::TaskDescription(const Uuid& taskID, const QString& description) {
    const QStringList fields = description.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() < 3) {
        qWarning().noquote() << "SessionOutput::TaskDescription - unable to parse description";
        qWarning().noquote() << "        " << taskID.toWString();
        qWarning().noquote() << "        " << description;
        return;
    }
    SetTaskResultOutput(taskID, fields[2]);
}

int SessionOutput::TaskResultReady(ServerSession& session, ServerTask& task,
                                   unsigned resultNumber) {
    qCDebug(lcServerEvents).noquote()
        << "SessionOutput<" << session.GetID().toWString()
        << ">::TaskResultReady : " << task.GetID().toWString() << " / " << resultNumber;
    m_requestedTasks.insert(task.GetID());
    return task.RequestResult(resultNumber);
}

void SessionOutput::TaskResult(ServerSession& session, ServerTask& task, unsigned resultNumber,
                               const void* data, unsigned size) {
    qCDebug(lcServerEvents).noquote()
        << "SessionOutput<" << session.GetID().toWString() << ">::TaskResult :";
    qCDebug(lcServerEvents).noquote() << "    task id       : " << task.GetID().toWString();
    qCDebug(lcServerEvents).noquote() << "    result number : " << resultNumber;
    qCDebug(lcServerEvents).noquote() << "    data size     : " << size;
    const auto it = m_outputFiles.find(task.GetID());
    if (it == m_outputFiles.end()) {
        qCDebug(lcServerEvents).noquote() << "    filename      : not found";
        return;
    }
    const QString fileName = it->second;
    qCDebug(lcServerEvents).noquote() << "    filename      : " << fileName;
    if (size != 0) {
        QString why;
        if (!IsAllowedDestination(fileName, m_outputFolder, &why)) {
            qWarning().noquote() << "    result not written, destination refused : " << why;
        } else if (const FileResult written =
                       AtomicWrite(fileName, static_cast<const char*>(data), size);
                   !written) {
            qWarning().noquote() << "SessionOutput: result" << resultNumber << "of task"
                                 << task.GetID().toWString() << "not written to" << fileName << ":"
                                 << written.error;
        } else {
            qCDebug(lcServerEvents).noquote() << "    result written to file";
        }
    }
    ++m_resultsReceived;
    m_requestedTasks.erase(task.GetID());
    qCDebug(lcServerEvents).noquote()
        << "    results received  : " << m_resultsReceived << " / " << m_resultsExpected;
    qCDebug(lcServerEvents).noquote() << "    results requested : " << m_requestedTasks.size();
    CheckCompletion();
}

void SessionOutput::TaskCompleted(ServerSession&, ServerTask&) {}

void SessionOutput::TaskCancelled(ServerSession& session, ServerTask& task) {
    qCDebug(lcServerEvents).noquote()
        << "SessionOutput<" << session.GetID().toWString() << ">::TaskCancelled :";
    qCDebug(lcServerEvents).noquote() << "    task id       : " << task.GetID().toWString();
    const auto it = m_outputFiles.find(task.GetID());
    if (it == m_outputFiles.end()) return;
    m_outputFiles.erase(it);
    --m_resultsExpected;
    qCDebug(lcServerEvents).noquote()
        << "    results received  : " << m_resultsReceived << " /  " << m_resultsExpected;
    qCDebug(lcServerEvents).noquote() << "    results requested : " << m_requestedTasks.size();
    CheckCompletion();
}

void SessionOutput::CheckCompletion() {
    if (m_resultsReceived < m_resultsExpected || !m_requestedTasks.empty()) return;
    // The last use of this object's members in the callback: once the proxy is taken, a
    // destructor running on another thread no longer waits for us.
    std::unique_ptr<ServerSession> session = TakeSession();
    if (!session) return;
    qDebug().noquote() << "    All results received, destroying session "
                       << session->GetID().toWString();
    // Called from this collector's own callback: detaching and freeing the proxy are safe here.
    session->SetMonitor(nullptr);
    session->Destroy();
}

bool SessionOutput::IsAllowedDestination(const QString& path, const QString& outputFolder,
                                         QString* why) {
    QString reason;
    if (!why) why = &reason;
    const QString unsafe = UnsafeCharacterIn(path);
    if (!unsafe.isEmpty()) {
        *why = QStringLiteral("'%1' holds %2").arg(WithUnsafeCharactersShown(path), unsafe);
        return false;
    }
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) {
        *why = QStringLiteral("'%1' is not an absolute path").arg(path);
        return false;
    }
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String("..")) {
            *why = QStringLiteral("'%1' contains a '.' or '..' component").arg(path);
            return false;
        }
    }
    if (path.endsWith(QLatin1Char('/'))) {
        *why = QStringLiteral("'%1' names a folder").arg(path);
        return false;
    }
    const QString target = QDir::cleanPath(path);
    QStringList roots{QDir::homePath()};
    if (!outputFolder.isEmpty()) roots << outputFolder;
    *why = QStringLiteral("'%1' is outside the home folder and the output folder").arg(path);
    for (const QString& rootText : roots) {
        if (!QDir::isAbsolutePath(rootText)) continue;
        const QString root = QDir::cleanPath(rootText);
        if (IsBelow(target, root) && CheckBelowRoot(target, root, why)) {
            why->clear();
            return true;
        }
    }
    return false;
}

}  // namespace fhnr
