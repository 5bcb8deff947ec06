// NetServerImpl: scheduling moves and the task-flow operations, which delegate to the
// server's ServerQueue.
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/GroupCommit.h"

Job* NetServerImpl::NextPendingJob() {
    return m_serverQueue ? m_serverQueue->NextPendingJob() : nullptr;
}

void NetServerImpl::ActivateJob(Job* job) { m_serverQueue->ActivateJob(job); }

void NetServerImpl::ResubmitJob(Job* job) { m_serverQueue->ResubmitJob(job); }

void NetServerImpl::CompleteJob(Job* job) { m_serverQueue->CompleteJob(job); }

void NetServerImpl::DropJob(Job* job) { m_serverQueue->DropJob(job); }

void NetServerImpl::WakeScheduler() {
    if (m_serverQueue) m_serverQueue->WakeScheduler();
}

bool NetServerImpl::ExecuteTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                bool startPaused, const QString& options) {
    // Everything staged before this request (the task's and session's data from the same
    // connection, whose lane stages in order) is covered by this ticket.
    const GroupCommit::Ticket ticket = GroupCommit::Instance().LastStaged();
    ServerLockGuard guard(m_serverLock);
    if (m_serverQueue->ExecuteTask(session, task, startPaused, options) ==
        ServerQueue::ExecuteResult::Duplicate)
        return false;
    if (Job* job = m_serverQueue->FindPendingJob(task)) job->m_storeTicket = ticket;
    return true;
}

void NetServerImpl::RestoreCompletedJob(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                        const TaskDetails& details) {
    m_serverQueue->RestoreCompletedJob(session, task, details);
}

bool NetServerImpl::DestroyTask(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    return m_serverQueue->DestroyTask(session, task);
}

std::vector<fhnr::Uuid> NetServerImpl::DestroyTasks(const fhnr::Uuid& session,
                                                    const std::vector<fhnr::Uuid>& tasks) {
    return m_serverQueue->DestroyTasks(session, tasks);
}

bool NetServerImpl::CancelTask(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    return m_serverQueue->CancelTask(session, task);
}

std::vector<fhnr::Uuid> NetServerImpl::CancelTasks(const fhnr::Uuid& session,
                                                   const std::vector<fhnr::Uuid>& tasks) {
    return m_serverQueue->CancelTasks(session, tasks);
}

bool NetServerImpl::PauseTask(const fhnr::Uuid& task, bool pause) {
    return m_serverQueue->PauseTask(task, pause);
}

bool NetServerImpl::SwapTasks(const fhnr::Uuid& task, const fhnr::Uuid& other) {
    return m_serverQueue->SwapTasks(task, other);
}

Job* NetServerImpl::FindJob(const fhnr::Uuid& task) {
    return m_serverQueue ? m_serverQueue->FindJob(task) : nullptr;
}

bool NetServerImpl::GetTaskDetails(const fhnr::Uuid& task, TaskDetails* details) {
    return m_serverQueue->GetTaskDetails(task, details);
}

std::size_t NetServerImpl::GetAllTaskDetails(std::vector<TaskDetails>* list) {
    return m_serverQueue->GetAllTaskDetails(list);
}

void NetServerImpl::SetTaskAgent(const fhnr::Uuid& task, const QString& agentName) {
    if (m_sessionsManager) m_sessionsManager->SetTaskAgent(task, agentName);
}
