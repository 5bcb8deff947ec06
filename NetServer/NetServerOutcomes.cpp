// NetServerImpl: the task outcomes (fhnr::ITaskMonitor) and the operations that span the
// store, the queues and the registries (destroying a session, knowing a task).
//
// The outcomes go to the SessionsManager the server owns; the store takes the server lock for
// its indexes and writes files outside it, so a result is never stored with the server lock
// held.
#include "NetServer/NetServerImpl.h"

#include "NetServer/FileRemovals.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

// A task counts as known if the store has a record of it or a job for it is pending or active. One
// lock spans the three lookups, so a job that moves from pending to active under that lock can't
// be missed between them.
bool NetServerImpl::IsKnownTask(const fhnr::Uuid& task) {
    ServerLockGuard guard(m_serverLock);
    SessionsManager::TaskRecord record;
    if (m_sessionsManager->GetTaskRecord(task, &record)) return true;
    return m_serverQueue &&
           (m_serverQueue->FindPendingJob(task) || m_serverQueue->FindActiveJob(task));
}

void NetServerImpl::SetAgentCommandLine(const QString& text) {
    ServerLockGuard guard(m_serverLock);
    m_agentCommandLine = text;
}

void NetServerImpl::DestroySession(const fhnr::Uuid& session) {
    // Declared outside the locked block because it has to outlive the guard: it is filled under
    // the lock and used after it.
    FileRemovals removals;
    {
        ServerLockGuard guard(m_serverLock);
        // The session's jobs end first, so no agent keeps rendering from a removed folder.
        if (m_serverQueue) m_serverQueue->StopSessionJobs(session);
        m_registries.ReleaseSession(session);
        m_sessionsManager->DestroySession(session, true, &removals);
    }
    // Deleting files can be slow, so it runs once the lock is released. It still precedes the
    // broadcast, so clients hear of the session's end after the removal has been run.
    removals.RemoveAll();
    m_registries.Broadcast(fhnr::EVENT_SESSION_DESTROYED, session, fhnr::Uuid(), QByteArray(),
                           fhnr::kServerNotificationMask);
}

// --- task outcomes -----------------------------------------------------------------------

bool NetServerImpl::TaskResultReceived(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       unsigned resultIndex, const std::uint8_t* data,
                                       unsigned size, QString* error) {
    // Store first, announce second: a client told that a result is ready may ask for it at once.
    // If storing fails nothing is announced, and the store gets the error pointer to explain why.
    if (!m_sessionsManager->StoreResult(sessionId, taskId, resultIndex, data, size, error))
        return false;
    AnnounceResult(sessionId, taskId, resultIndex);
    return true;
}

// Same order as the overload above, for bytes that already lie in a staged file. The file is taken
// by value and moved on to the store, so the caller gives it up.
bool NetServerImpl::TaskResultReceived(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       unsigned resultIndex, StagedFile data, QString* error) {
    if (!m_sessionsManager->StoreResult(sessionId, taskId, resultIndex, std::move(data), error))
        return false;
    AnnounceResult(sessionId, taskId, resultIndex);
    return true;
}

void NetServerImpl::AnnounceResult(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                   unsigned resultIndex) {
    // The payload is empty; the result's index travels as the last argument of the broadcast.
    m_registries.Broadcast(fhnr::STATUS_TASK_RESULTREADY, sessionId, taskId, QByteArray(),
                           fhnr::kTaskNotificationMask, resultIndex);
}

void NetServerImpl::TaskFailureDecided(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       int code, const QString& message) {
    // The error is recorded before the event goes out, so a client that reacts by asking for the
    // task finds it. The event's text is the message, a bar and the code: "no memory" with 12
    // becomes "no memory|12". A message may hold bars itself, so the code is what follows the last
    // one.
    m_sessionsManager->SetTaskError(taskId, static_cast<std::uint32_t>(code), message);
    m_registries.ReleaseSession(sessionId);
    m_registries.Broadcast(fhnr::EVENT_TASK_FAILED, sessionId, taskId,
                           fhnr::EncodeText(message + QLatin1Char('|') + QString::number(code)),
                           fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskProgressUpdate(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                       float progress) {
    m_sessionsManager->SetTaskProgress(taskId, progress);
    // Loaded once into a local, so the check and the call use the same pointer even if the
    // observer is exchanged in between.
    if (fhnr::ITaskObserver* observer = m_taskObserver.load())
        observer->TaskProgress(sessionId, taskId, progress);
    m_registries.Broadcast(fhnr::STATUS_TASK_PROGRESS, sessionId, taskId,
                           fhnr::EncodeFloat(progress), fhnr::kTaskNotificationMask);
}

void NetServerImpl::TaskComplete(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                 unsigned renderTimeMs) {
    // State and render time are both in the store before clients are told that the task is
    // complete.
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
    // Sends nothing to clients; the failure event with its message comes from TaskFailureDecided.
    m_sessionsManager->SetTaskState(taskId, SessionTaskState::Failed);
}

void NetServerImpl::TaskWarning(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                                unsigned level) {
    // The level is unsigned here but signed for the store and the observer; the broadcast below
    // sends it unconverted.
    m_sessionsManager->SetTaskWarning(taskId, static_cast<std::int32_t>(level));
    if (fhnr::ITaskObserver* observer = m_taskObserver.load())
        observer->TaskWarning(sessionId, taskId, static_cast<int>(level));
    m_registries.Broadcast(fhnr::EVENT_TASK_WARNING, sessionId, taskId, fhnr::EncodeValue(level),
                           fhnr::kTaskNotificationMask);
}
