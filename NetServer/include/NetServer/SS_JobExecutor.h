// SS_JobExecutor: one thread per running task.
//
// Makes the job the agent's active job, waits until the task's queueing and data are on disk
// (a task whose latest data could not be stored fails there, unsent), runs Job::Execute,
// frees the agent and moves the job
// by its final status: Pending back to the head of the pending queue, Completed, Cancelled
// and Failed to the completed queue, Dropped out of every queue (deleted).
//
// Ownership: the executor holds a reference to the agent connection for the whole run and
// deletes itself when its detached thread ends (close). The queue counts running executors,
// so its owner can wait for them before it goes away.
#pragma once

#include <ace/Task.h>

#include "NetServer/IJobServer.h"

class Job;
class ServerQueue;

class SS_JobExecutor : public ACE_Task_Base {
public:
    // Starts an executor on its own detached thread. False (and nothing started) when the
    // thread cannot be created.
    static bool Start(ServerQueue* queue, const ClientServicePtr& agent, Job* job);

    int svc() override;
    // Called when the thread ends: deletes the executor.
    int close(u_long flags) override;

private:
    SS_JobExecutor(ServerQueue* queue, const ClientServicePtr& agent, Job* job);
    void WaitUntilStored();
    // The task's latest data failed to store: the job fails with the reason (Job::DataNotStored)
    // and Execute then sends nothing.
    void FailUnlessDataStored();

    ServerQueue* m_queue;
    ClientServicePtr m_agent;
    Job* m_job;
};
