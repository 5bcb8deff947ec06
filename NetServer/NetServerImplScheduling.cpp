// NetServerImpl: the two task-flow entries that are more than the queue's own operations:
// queueing a task (with the commit that covers its data) and waking the scheduler.
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerQueue.h"
#include "NetUtils/GroupCommit.h"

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
