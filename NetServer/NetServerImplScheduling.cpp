// NetServerImpl: agent selection, scheduling moves and the task-flow operations, which
// delegate to the server's ServerQueue.
#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>

#include "NetServer/AgentTypeMatch.h"
#include "NetServer/ClientService.h"
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetUtils/GroupCommit.h"

namespace {
using RegistryGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

bool Idle(const ClientServicePtr& agent, const QString& type) {
    return agent->IsAgentEnabled() && agent->State() == Available &&
           AgentTypeMatches(agent->DataType(), type);
}
}  // namespace

ClientServicePtr NetServerImpl::FindIdleAgent(const fhnr::Uuid& session,
                                              const QString& requestedType) {
    RegistryGuard agentsGuard(m_agentsLock);
    RegistryGuard listenersGuard(m_listenersLock);
    auto holders = m_sessionListeners.find(session);
    if (holders != m_sessionListeners.end()) {
        for (const ClientServicePtr& agent : holders->second) {
            if (!Idle(agent, requestedType)) continue;
            agent->SetState(Working);
            LogMessage(LM_TRACE, agent->Name(),
                       QStringLiteral("Agent status changed to working (session already assigned)"));
            return agent;
        }
    }
    for (const ClientServicePtr& agent : m_agents) {
        if (Idle(agent, requestedType)) {
            agent->SetState(Working);
            LogMessage(LM_TRACE, agent->Name(),
                       QStringLiteral("Agent status changed to working (session not assigned)"));
            return agent;
        }
        if (agent->State() == Closed || !AgentTypeMatches(agent->DataType(), requestedType))
            continue;
        // Busy or disabled: make sure the connection is still there.
        ACE_INET_Addr address;
        if (agent->peer().get_remote_addr(address) == -1) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("%C died? %m\n"), agent->Name().toUtf8().constData()));
            agent->SetState(Closed);
        }
    }
    return nullptr;
}

bool NetServerImpl::IsAgentTypeConnected(const QString& requestedType) {
    RegistryGuard agentsGuard(m_agentsLock);
    for (const ClientServicePtr& agent : m_agents) {
        if (AgentTypeMatches(agent->DataType(), requestedType)) return true;
    }
    return false;
}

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
