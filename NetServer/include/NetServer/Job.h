// Job: one task a client asked the server to execute.
//
// A job waits in the pending queue, runs on an agent while it is in the active queue and
// ends in the completed queue; the queue it is in owns it. It holds the task's state as the
// server sees it, drives the conversation with its agent (Execute, on the task's executor
// thread) and reports every outcome to its listener (the server's ITaskMonitor side).
//
// Status rules: Pending <-> Paused; Pending -> Active (Execute); Active -> Pending (the task
// was returned), and any non-terminal status -> Completed, Cancelled, Failed or Dropped. A
// terminal status is set once; later reports are ignored. The listener hears each outcome at
// most once, and never while the job's lock is held.
//
// Threads: the readers may be called from any thread. Status changes come from the reactor
// thread (agent reports, client commands), the scheduler and the executor; every change wakes
// Execute's waits at once.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "NetServer/IJobServer.h"
#include "NetServer/JobStatus.h"
#include "NetServer/JobValues.h"
#include "NetServer/TaskDetails.h"
#include "fhnr/Uuid.h"

namespace fhnr {
class ITaskMonitor;
}

class Job {
public:
    static constexpr int kStartWaitMs = 120000;  // the agent must report the start by then
    static constexpr int kPollMs = 1000;         // upper bound of one wait step
    static constexpr int kResultNotStoredCode = -1;  // error code of a result not stored
    static constexpr int kDataNotStoredCode = -1;    // error code of task data not stored

    Job(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, fhnr::ITaskMonitor* listener,
        const QString& options = QString());
    ~Job();

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    JobStatus Status() const { return m_status.load(); }
    ClientService* AgentConnection() const;
    QString StartTime() const;
    QString AgentName() const;
    int ErrorCode() const;
    QString ErrorMessage() const;
    int RenderTime() const;
    // The options text ({agent type}[|{further text}]); empty when there is none.
    QString Options() const;
    bool Started() const { return m_started.load(); }
    // What the lists and documents show of the job: the same copy until a value changes.
    std::shared_ptr<const JobValues> Values() const;
    // The task's type as the session store gives it; the queues keep it up to date.
    void SetType(const QString& type);

    // Sets the status and logs "Set job status %1". Returns false (and changes nothing) when
    // the job already has a terminal status or a terminal outcome is being reported.
    bool SetStatus(JobStatus status);
    // The agent reported that it started the task; ends the start wait.
    void SetStarted();
    // Set when the job is taken back before its run began (shutdown): Execute then sends
    // nothing and leaves it Pending, so the executor puts it back in the pending queue.
    // Cleared when the job is activated for a new run.
    void SetReturnBeforeRun(bool returned);

    // Outcomes. Each reports to the listener (without the job's lock), then sets the status.
    // Ignored once the job has another terminal status; a status already set to the same
    // value by SetStatus is reported once.
    void Complete(unsigned unused = 0);
    void SetCancelled();
    // An empty message keeps the one set by an earlier failure.
    void SetFailed(int errorCode, const QString& message);
    // Hands a result to the listener, which stores it and, once it is on disk, announces it.
    // A result that cannot be stored fails the task (kResultNotStoredCode, with the reason):
    // the job is the one place that decides a task's outcome. Ignored once the job has a
    // terminal status. Returns whether the result was stored.
    bool AddResult(unsigned index, const QByteArray& data);
    // The outcome of a result whose storing (done by the caller through the listener, outside
    // the server lock) failed: the task fails with "Result <index> could not be stored on the
    // server: <error>". Ignored once the job has a terminal status.
    void ResultNotStored(unsigned index, const QString& error);
    // The task's latest data could not be stored (error: why): the job fails before it is
    // sent to an agent, with "Task data could not be stored on the server: <error>", so no
    // agent renders data the client did not send. Ignored once the job has a terminal status.
    void DataNotStored(const QString& error);

    // Recreates a finished job from a completed queue document record.
    void Restore(const TaskDetails& details);

    // Runs the job on the agent (executor thread; the agent's active job is this one).
    // Returns 0 when the job ended Completed or Cancelled, else -1. Holds no lock while it
    // waits for the agent.
    int Execute(const ClientServicePtr& agent, IJobServer* server);

    // Timings; tests shorten them. Set before Execute.
    void SetTimings(int startWaitMs, int pollMs);

    // Read directly by the queues; Restore sets them before the job is shared.
    fhnr::Uuid m_taskID;
    fhnr::Uuid m_sessionID;
    // The queue's change count when the job was queued (server lock): the job may start
    // once the documents are saved up to it. 0 for a job that came from a document.
    std::uint64_t m_queuedAtChange = 0;
    // The group-commit ticket covering the task's data when it was queued (server lock): the
    // job starts on an agent only once that commit is done. 0: nothing to wait for.
    std::uint64_t m_storeTicket = 0;
    // Its place in the order jobs joined the completed queue (server lock): 0 while it has not.
    std::uint64_t m_finishedStamp = 0;
    // An executor holds the job, from its activation to the move that ends its run (server
    // lock; FinishExecution, or a move called in its place): until then nobody else deletes
    // it.
    bool m_withExecutor = false;
    // Its run ended and a command moved it out of the active queue before its executor did
    // (server lock): the executor then moves nothing.
    bool m_handedOver = false;
    // Taken out of every queue while its executor still held it (server lock): the executor
    // deletes it at its last step.
    bool m_discarded = false;

private:
    // Claims the right to report an outcome (job lock held). False when the job already has
    // another terminal status, or this one was reported.
    bool ClaimOutcomeLocked(JobStatus status);
    void FinishOutcome(JobStatus status);
    // A failure decided by the server (something it could not store): logged at LM_ERROR,
    // reported as the task's outcome and to every monitor (TaskFailureDecided).
    void FailOnServer(int errorCode, const QString& message);
    void SetStatusLocked(JobStatus status);
    void WaitWhile(const std::function<bool()>& keepWaiting, int timeoutMs);
    // Failure while sending to the agent (server and job locks held by the caller).
    int FailSendLocked(ClientService* agent, IJobServer* server);

    mutable std::recursive_mutex m_lock;
    std::condition_variable_any m_changed;
    std::atomic<JobStatus> m_status{JobStatus::Pending};
    bool m_outcomeClaimed = false;   // a terminal outcome is being or was reported
    ClientService* m_agent = nullptr;
    fhnr::ITaskMonitor* m_listener;
    QString m_options;
    QString m_startTime;
    int m_errorCode = 0;
    QString m_errorMessage;
    QString m_agentName;
    QString m_type;
    // The copy Values hands out; reset by every change of a value it holds (m_lock held).
    mutable std::shared_ptr<const JobValues> m_values;
    std::unique_ptr<QElapsedTimer> m_timer;
    int m_renderTime = 0;
    std::atomic<bool> m_started{false};
    bool m_returnBeforeRun = false;  // guarded by m_lock
    int m_startWaitMs = kStartWaitMs;
    int m_pollMs = kPollMs;
};
