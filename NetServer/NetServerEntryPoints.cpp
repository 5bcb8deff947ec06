// NetServerImpl's queue and store operations under their documented names: each hands the
// call to the part that does the work. The server's own code calls the parts directly.
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"

// Shutdown sets m_serverQueue to null, so a call after it gets null here and the job is not
// restored.
Job* NetServerImpl::RestoreCompletedJob(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                        const TaskDetails& details) {
    return m_serverQueue ? m_serverQueue->RestoreCompletedJob(session, task, details) : nullptr;
}

// False also covers a server whose queue is gone, so it does not prove that the task is unknown.
bool NetServerImpl::DestroyTask(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    return m_serverQueue && m_serverQueue->DestroyTask(session, task);
}

// Without a queue the list is empty, which reads as no task destroyed.
std::vector<fhnr::Uuid> NetServerImpl::DestroyTasks(const fhnr::Uuid& session,
                                                    const std::vector<fhnr::Uuid>& tasks) {
    return m_serverQueue ? m_serverQueue->DestroyTasks(session, tasks) : std::vector<fhnr::Uuid>();
}

bool NetServerImpl::CancelTask(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    return m_serverQueue && m_serverQueue->CancelTask(session, task);
}

std::vector<fhnr::Uuid> NetServerImpl::CancelTasks(const fhnr::Uuid& session,
                                                   const std::vector<fhnr::Uuid>& tasks) {
    return m_serverQueue ? m_serverQueue->CancelTasks(session, tasks) : std::vector<fhnr::Uuid>();
}

// The flag is handed on unchanged, and one call serves both values.
bool NetServerImpl::PauseTask(const fhnr::Uuid& task, bool pause) {
    return m_serverQueue && m_serverQueue->PauseTask(task, pause);
}

bool NetServerImpl::SwapTasks(const fhnr::Uuid& task, const fhnr::Uuid& other) {
    return m_serverQueue && m_serverQueue->SwapTasks(task, other);
}

// The caller gets a plain pointer and no lock with it.
Job* NetServerImpl::FindJob(const fhnr::Uuid& task) {
    return m_serverQueue ? m_serverQueue->FindJob(task) : nullptr;
}

// Without a queue the record is left untouched, so test the result before reading it.
bool NetServerImpl::GetTaskDetails(const fhnr::Uuid& task, TaskDetails* details) {
    return m_serverQueue && m_serverQueue->GetTaskDetails(task, details);
}

// A return of 0 for a missing queue leaves the list as it was, with any entries it already held.
std::size_t NetServerImpl::GetAllTaskDetails(std::vector<TaskDetails>* list) {
    return m_serverQueue ? m_serverQueue->GetAllTaskDetails(list) : 0;
}

Job* NetServerImpl::NextPendingJob() {
    return m_serverQueue ? m_serverQueue->NextPendingJob() : nullptr;
}

// With no queue the call does nothing and the caller is not told; ResubmitJob, CompleteJob and
// DropJob behave the same way.
void NetServerImpl::ActivateJob(Job* job) {
    if (m_serverQueue) m_serverQueue->ActivateJob(job);
}

void NetServerImpl::ResubmitJob(Job* job) {
    if (m_serverQueue) m_serverQueue->ResubmitJob(job);
}

void NetServerImpl::CompleteJob(Job* job) {
    if (m_serverQueue) m_serverQueue->CompleteJob(job);
}

void NetServerImpl::DropJob(Job* job) {
    if (m_serverQueue) m_serverQueue->DropJob(job);
}

// This one goes to the sessions manager and not to the queue, so it tests its own pointer, which
// Shutdown also clears.
void NetServerImpl::SetTaskAgent(const fhnr::Uuid& task, const QString& agentName) {
    if (m_sessionsManager) m_sessionsManager->SetTaskAgent(task, agentName);
}
