#include "NetServer/SS_JobExecutor.h"

#include <ace/Guard_T.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "NetServer/FileRemovals.h"
#include "NetServer/Job.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetUtils/GroupCommit.h"

SS_JobExecutor::SS_JobExecutor(ServerQueue* queue, const ClientServicePtr& agent, Job* job)
    : m_queue(queue), m_agent(agent), m_job(job) {}

bool SS_JobExecutor::Start(ServerQueue* queue, const ClientServicePtr& agent, Job* job) {
    auto* executor = new SS_JobExecutor(queue, agent, job);
    queue->ExecutorStarted();
    if (executor->activate(THR_NEW_LWP | THR_DETACHED, 1) != 0) {
        delete executor;
        queue->ExecutorEnded();
        return false;
    }
    return true;
}

int SS_JobExecutor::svc() {
    IJobServer* server = m_queue->Owner();
    ClientService* agent = m_agent.get();
    server->SetAgentActiveJob(agent, m_job);
    server->InstallLogCallback();
    WaitUntilStored();
    FailUnlessDataStored();
    const QString source = QStringLiteral("Server");
    LogTaskMessage(LM_TRACE, source, m_job->m_sessionID, m_job->m_taskID,
                   QStringLiteral("Execute task on agent '%1'").arg(server->AgentName(agent)));
    if (m_job->Execute(m_agent, server) != 0) {
        LogTaskMessage(LM_DEBUG, source, m_job->m_sessionID, m_job->m_taskID,
                       QStringLiteral("Task failed to complete"));
    }
    m_queue->RunEnded(m_job);
    FileRemovals removals;  // a dropped job's files, removed after the lock
    {
        // One step for the scheduler, which picks under the same lock: the agent is free only
        // once the job is back in its queue, so a returned job is at the head before the
        // agent can be given another one. A command may have moved a finished job already.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(server->ServerLock());
        server->ClearAgentActiveJob(agent, m_job);
        m_queue->FinishExecution(m_job, &removals);  // last touch: the job may be deleted here
    }
    removals.RemoveAll();
    m_job = nullptr;
    m_agent.reset();
    // Last touch of the queue: its owner may go away once no executor runs.
    ServerQueue* queue = m_queue;
    m_queue = nullptr;
    queue->ExecutorEnded();
    return 0;
}

void SS_JobExecutor::WaitUntilStored() {
    std::uint64_t change = 0;
    GroupCommit::Ticket ticket = 0;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(m_queue->Owner()->ServerLock());
        change = m_job->m_queuedAtChange;
        ticket = m_job->m_storeTicket;
    }
    // Monitors hear of the start only once the task's queueing is on disk, and the agent
    // reads the task's data only once its commit is done.
    m_queue->WaitSaved(change);
    GroupCommit::Instance().Wait(ticket);
}

void SS_JobExecutor::FailUnlessDataStored() {
    IJobServer* server = m_queue->Owner();
    const QString error = server->TaskDataNotStored(m_job->m_sessionID, m_job->m_taskID);
    if (error.isEmpty()) return;
    // Under the server lock, as every outcome of a job in the active queue: a command sees the
    // job either before it failed or failed.
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(server->ServerLock());
    m_job->DataNotStored(error);
}

int SS_JobExecutor::close(u_long) {
    delete this;
    return 0;
}
