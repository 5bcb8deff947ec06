// NetServerImpl: the session store as the message handlers and the task outcomes see it.
//
// Each call goes to the SessionsManager the server owns; the store takes the server lock for
// its indexes and writes files outside it, so none of these may be called with the server
// lock held when it stores bytes (session, task and resource data, results). The message
// handlers call them on their connection's store lane, never on the reactor thread.
#include "NetServer/NetServerImpl.h"

#include <algorithm>

#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/GroupCommit.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

void NetServerImpl::StoreCreateSession(const fhnr::Uuid& session, const QString& name) {
    m_sessionsManager->CreateSession(session, name);
}

void NetServerImpl::StoreSetSessionData(const fhnr::Uuid& session, const QByteArray& data,
                                        const QString& type) {
    // The length goes along with the pointer, so zero bytes inside the data don't cut it short.
    m_sessionsManager->SetSessionData(session, data.constData(), std::size_t(data.size()), type);
}

void NetServerImpl::StoreSetResourceData(const fhnr::Uuid& session, const QString& name,
                                         const QByteArray& data) {
    m_sessionsManager->SetResourceData(session, name, data.constData(), std::size_t(data.size()));
}

void NetServerImpl::StoreCreateTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                    const QString& description) {
    m_sessionsManager->CreateTask(session, task, description);
}

// Only stages the data. Whether it was stored is learned later in the callback, which notes a
// failure against the connection; StoreFlush then reports it to that connection.
void NetServerImpl::StoreSetTaskData(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                     const QByteArray& data, const QString& type,
                                     ClientService* connection) {
    std::weak_ptr<ClientService> owner;
    // A weak pointer lets the connection go away while its data is still waiting to be written.
    // With a null connection the owner stays empty, which counts as expired, so a failure is then
    // not recorded for anyone.
    if (connection) owner = connection->weak_from_this();
    // The callback uses this server object, which therefore has to exist until the staged write
    // has been settled.
    m_sessionsManager->StageTaskData(session, task, data, type, [this, owner](bool stored) {
        if (stored || owner.expired()) return;
        // The failure list has a mutex of its own, so noting a failure doesn't have to wait for
        // the server lock.
        std::lock_guard<std::mutex> guard(m_storeFailuresLock);
        m_storeFailures.push_back(owner);
    });
}

// Returns true only if no failed task write is on record for this connection and the queue's saves
// were flushed as well. A failure is reported once: it leaves the list as it is read, so a second
// flush doesn't see it again.
bool NetServerImpl::StoreFlush(ClientService* connection) {
    GroupCommit& commit = GroupCommit::Instance();
    // Waits for everything staged up to this moment, by other connections too; later writes aren't
    // waited for. It has to come before the list is read, or a write still under way could fail
    // unnoticed.
    commit.Wait(commit.LastStaged());
    bool ok = true;
    {
        std::lock_guard<std::mutex> guard(m_storeFailuresLock);
        auto& failures = m_storeFailures;
        // Sorts each entry into one of three cases: another live connection's failure stays, this
        // connection's is removed and turns the answer to false, and one whose connection is gone
        // is just removed. With the list A, B, gone, A and a flush for A, B alone remains and the
        // answer is false.
        const auto gone = std::remove_if(failures.begin(), failures.end(), [&](const auto& f) {
            // Holding the shared pointer keeps the connection alive during the comparison, so its
            // address can't be reused by a new one. If the caller passes null, no live entry
            // matches and all of those stay.
            const std::shared_ptr<ClientService> failed = f.lock();
            if (failed && failed.get() != connection) return false;
            if (failed) ok = false;
            return true;
        });
        // remove_if only moves the kept entries to the front; this call shortens the list.
        failures.erase(gone, failures.end());
    }
    // Runs even when a failure was found above, so the queue's saves are flushed in either case.
    // The failure list is no longer locked by then.
    if (m_serverQueue && !m_serverQueue->FlushSaves()) ok = false;
    return ok;
}

bool NetServerImpl::StoreReadResult(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                    unsigned index, QByteArray* data) {
    *data = m_sessionsManager->ReadResult(session, task, index);
    // An empty result counts as not read, so a result stored with no bytes can't be told from a
    // missing one. The caller's buffer is overwritten in both cases.
    return !data->isEmpty();
}

QByteArray NetServerImpl::StoreReadResource(const fhnr::Uuid& session, const QString& name) {
    // Unlike StoreReadResult there is no success flag; the caller has to judge by the bytes.
    return m_sessionsManager->ReadResource(session, name);
}

void NetServerImpl::StoreSendSessionResults(const fhnr::Uuid& session,
                                            const ClientServicePtr& connection) {
    // The store gets a raw pointer, here and in the calls below. It stays valid because the
    // caller's ClientServicePtr is held until the call returns.
    m_sessionsManager->SendSessionResults(session, connection.get());
}

void NetServerImpl::StoreSendSessionTasks(const fhnr::Uuid& session,
                                          const ClientServicePtr& connection) {
    m_sessionsManager->SendSessionTasks(session, connection.get());
}

void NetServerImpl::StoreSendSessionDetails(const ClientServicePtr& connection,
                                            const fhnr::Uuid& session) {
    m_sessionsManager->SendSessionDetails(connection.get(), session);
}

void NetServerImpl::StoreSendSessionList(const ClientServicePtr& connection) {
    m_sessionsManager->SendSessionList(connection.get());
}

void NetServerImpl::StoreSetRenderBinPath(const QString& folder) {
    m_sessionsManager->SetRenderBinPath(folder);
}

void NetServerImpl::RecordTaskError(const fhnr::Uuid&, const fhnr::Uuid& task, int code,
                                    const QString& message) {
    // The cast keeps the bits of a negative code: -1 is handed over as 4294967295.
    m_sessionsManager->SetTaskError(task, static_cast<std::uint32_t>(code), message);
}

bool NetServerImpl::IsKnownTask(const fhnr::Uuid& task) {
    ServerLockGuard guard(m_serverLock);
    SessionsManager::TaskRecord record;
    // The store is asked first; the queue is searched only for a task without a record, and a
    // missing queue simply means no.
    if (m_sessionsManager->GetTaskRecord(task, &record)) return true;
    return m_serverQueue &&
           (m_serverQueue->FindPendingJob(task) || m_serverQueue->FindActiveJob(task));
}

void NetServerImpl::SetAgentCommandLine(const QString& text) {
    ServerLockGuard guard(m_serverLock);
    m_agentCommandLine = text;
}

void NetServerImpl::DestroySession(const fhnr::Uuid& session) {
    {
        // The lock covers jobs, registries and store together, so other code that takes it never
        // sees the session half removed.
        ServerLockGuard guard(m_serverLock);
        // The session's jobs end first, so no agent keeps rendering from a removed folder.
        if (m_serverQueue) m_serverQueue->StopSessionJobs(session);
        m_registries.ReleaseSession(session);
        m_sessionsManager->DestroySession(session, true);
    }
    // Sent after the block has released the lock. The event concerns the whole session, so an
    // empty id takes the task's place.
    m_registries.Broadcast(fhnr::EVENT_SESSION_DESTROYED, session, fhnr::Uuid(), QByteArray(),
                           fhnr::kServerNotificationMask);
}

// --- task outcomes -----------------------------------------------------------------------

bool NetServerImpl::TaskResultReceived(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       unsigned resultIndex, const std::uint8_t* data,
                                       unsigned size, QString* error) {
    // A result that couldn't be stored isn't announced, and the caller learns of it by the return
    // value.
    if (!m_sessionsManager->StoreResult(sessionId, taskId, resultIndex, data, size, error))
        return false;
    m_registries.Broadcast(fhnr::STATUS_TASK_RESULTREADY, sessionId, taskId, QByteArray(),
                           fhnr::kTaskNotificationMask, resultIndex);
    return true;
}

void NetServerImpl::TaskFailureDecided(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       int code, const QString& message) {
    // Recorded first, then the session is released, and only then are clients told, so the event
    // describes a state already reached.
    RecordTaskError(sessionId, taskId, code, message);
    m_registries.ReleaseSession(sessionId);
    m_registries.Broadcast(fhnr::EVENT_TASK_FAILED, sessionId, taskId,
                           fhnr::EncodeText(message + QLatin1Char('|') + QString::number(code)),
                           fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskProgressUpdate(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       float progress) {
    m_sessionsManager->SetTaskProgress(taskId, progress);
    // The observer is optional. It is called directly on the thread that reports the progress, so
    // a slow one delays the broadcast below.
    if (fhnr::ITaskObserver* observer = m_taskObserver.load())
        observer->TaskProgress(sessionId, taskId, progress);
    m_registries.Broadcast(fhnr::STATUS_TASK_PROGRESS, sessionId, taskId,
                           fhnr::EncodeFloat(progress), fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskComplete(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                 unsigned renderTimeMs) {
    // Both values are set before the broadcast, which carries the render time too, so clients
    // needn't ask for it.
    m_sessionsManager->SetTaskState(taskId, SessionTaskState::Completed);
    m_sessionsManager->SetTaskRenderTime(taskId, renderTimeMs);
    m_registries.Broadcast(fhnr::STATUS_TASK_COMPLETED, sessionId, taskId,
                           fhnr::EncodeValue(renderTimeMs), fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskCancelled(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId) {
    m_sessionsManager->SetTaskState(taskId, SessionTaskState::Cancelled);
    m_registries.Broadcast(fhnr::EVENT_TASK_CANCELLED, sessionId, taskId, QByteArray(),
                           fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskFailed(const fhnr::Uuid&, const fhnr::Uuid& taskId) {
    // Changes the state only; recording the error and telling clients is done in
    // TaskFailureDecided.
    m_sessionsManager->SetTaskState(taskId, SessionTaskState::Failed);
}

void NetServerImpl::TaskWarning(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                unsigned level) {
    m_sessionsManager->SetTaskWarning(taskId, static_cast<std::int32_t>(level));
    // One load serves both the null check and the call, as for progress.
    if (fhnr::ITaskObserver* observer = m_taskObserver.load())
        observer->TaskWarning(sessionId, taskId, static_cast<int>(level));
    m_registries.Broadcast(fhnr::EVENT_TASK_WARNING, sessionId, taskId, fhnr::EncodeValue(level),
                           fhnr::kTaskNotificationMask);
}
