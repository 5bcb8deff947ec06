#include "NetServer/SS_Scheduler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "NetServer/AgentTypeMatch.h"
#include "NetServer/Job.h"
#include "NetServer/SS_JobExecutor.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"

SS_Scheduler::SS_Scheduler(ServerQueue* queue) : m_queue(queue) {}

void SS_Scheduler::Stop() {
    m_stop.store(true);
    m_queue->WakeScheduler();
}

int SS_Scheduler::svc() {
    m_queue->Owner()->InstallLogCallback();
    while (!m_stop.load()) {
        // Read before the pass, so a wake-up during the pass is not slept through.
        const std::uint64_t seen = m_queue->WakeCount();
        if (RunPass()) continue;
        if (m_stop.load()) break;
        m_queue->WaitForWake(seen, m_pollMs);
    }
    LogMessage(LM_TRACE, QStringLiteral("Server"), QStringLiteral("Scheduler event loop terminated"));
    return 0;
}

bool SS_Scheduler::RunPass() {
    IJobServer* server = m_queue->Owner();
    ClientServicePtr agent;
    Job* job = nullptr;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(server->ServerLock());
        job = m_queue->NextPendingJob();
        if (!job) return false;
        const QString type = RequestedAgentType(job->Options());
        agent = server->FindIdleAgent(job->m_sessionID, type);
        if (!agent) {
            if (server->IsAgentTypeConnected(type)) return false;
            m_queue->FailUnschedulable(job, type);
            return true;
        }
        m_queue->ActivateJob(job);
    }
    // The executor waits until the task's queueing and data are on disk before it starts it,
    // so the scheduler goes on with the next job meanwhile.
    if (!SS_JobExecutor::Start(m_queue, agent, job)) {
        LogTaskMessage(LM_ERROR, QStringLiteral("Server"), job->m_sessionID, job->m_taskID,
                       QStringLiteral("Cannot start a thread to execute the task"));
        server->SetAgentAvailable(agent.get());
        m_queue->FinishExecution(job);  // back at the head, unless a command ended it meanwhile
        return false;
    }
    return true;
}
