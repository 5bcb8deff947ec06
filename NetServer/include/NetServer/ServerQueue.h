// ServerQueue: the server's three job queues and the task flow over them.
//
// Queues: active (jobs running on an agent), pending (Pending or Paused jobs waiting for an
// agent, in scheduling order) and completed (Completed, Cancelled or Failed). The server lock
// (the owner's, recursive) guards all three; every operation below takes it itself.
//
// Their documents ("Server_Active_Queue.fhx", "Server_Completed_Queue.fhx") are kept by a
// QueueDocuments: every change counts itself there under the server lock and returns; the
// documents' saver writes it soon after, outside the lock. Whatever tells a client about a
// queued task waits until it is on disk first: the task details (GetTaskDetails,
// TakeTaskList), the start of a task on an agent (WaitSaved), and Save. Nothing is
// counted while the owner's save flag is off (testing mode, loading).
//
// Ended runs: a job whose run ended (Completed, Cancelled, Failed) stays in the active queue
// until its executor takes the server lock to move it. Every command that looks a task up
// hands such a job over first (moves it to the completed queue itself, under the server lock),
// so a command that comes in that moment acts on the finished task as it would a moment later.
//
// Ownership: the queues own their jobs; moves hand them over; Drop deletes. A job an executor
// still holds (Job::m_withExecutor) is never deleted under it: when it leaves every queue
// meanwhile, its executor deletes it. The owner (the server object, through IJobServer)
// outlives this object.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "NetServer/IJobServer.h"
#include "NetServer/JobQueue.h"
#include "NetServer/JobValues.h"
#include "NetServer/QueueDocuments.h"
#include "NetServer/TaskDetails.h"
#include "NetServer/TaskListSnapshot.h"
#include "fhnr/Uuid.h"

class FileRemovals;
class Job;

class ServerQueue {
public:
    static constexpr const char* kActiveDocument = QueueDocuments::kActiveDocument;
    static constexpr const char* kActiveBackup = QueueDocuments::kActiveBackup;
    static constexpr const char* kCompletedDocument = QueueDocuments::kCompletedDocument;
    static constexpr const char* kCompletedBackup = QueueDocuments::kCompletedBackup;
    enum Document {
        ActiveDocument = QueueDocuments::ActiveDocument,
        CompletedDocument = QueueDocuments::CompletedDocument
    };

    enum class ExecuteResult {
        Queued,     // the job is queued; its document is written by the saver
        Duplicate,  // the task already has a pending or active job; nothing changed
    };

    // owner must outlive the queue (the server object hands in its NetServerJobHost).
    explicit ServerQueue(IJobServer* owner);
    // Waits for running executors, saves both documents, stops their saver thread, then
    // deletes the queues (and their jobs). Call it without holding the server lock: the
    // saver may need it to finish its last save.
    ~ServerQueue();

    ServerQueue(const ServerQueue&) = delete;
    ServerQueue& operator=(const ServerQueue&) = delete;

    IJobServer* Owner() const { return m_owner; }

    // --- documents ------------------------------------------------------------------------
    // Writes the document (0 active, 1 completed) as the queues are now and returns once it
    // is on disk; false when a write failed. Does nothing (true) while saving is off.
    bool Save(int which);
    // Restores both documents; once, while the server object is built. Sessions and tasks
    // are recreated in the store; active and pending jobs come back Paused.
    void Load();
    // Returns once every change marked so far is on disk (writing it when no save covers it
    // yet); false when a write failed. Safe with or without the server lock held.
    bool FlushSaves();
    // Returns once the changes up to the given change count are on disk.
    bool WaitSaved(std::uint64_t change);
    // The document texts as they would be written now (server lock taken).
    QByteArray BuildActiveDocument();
    QByteArray BuildCompletedDocument();

    // --- queue views (caller holds the server lock) ---------------------------------------
    std::size_t CollectActiveTasks(std::vector<TaskDetails>& list);
    std::size_t CollectPendingTasks(std::vector<TaskDetails>& list);
    std::size_t CollectCompletedTasks(std::vector<TaskDetails>& list);
    // The session store changed the type it gives for the task: its jobs take it over (the
    // store's change observer; server lock held).
    void TaskTypeChanged(const fhnr::Uuid& taskID);
    JobQueue& ActiveQueue() { return m_active; }
    JobQueue& PendingQueue() { return m_pending; }
    JobQueue& CompletedQueue() { return m_completed; }

    // --- queue operations (each takes the server lock) ------------------------------------
    void AddCompleted(Job* job);
    // True when both were pending at different places and changed places.
    bool SwapJobs(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB);
    // True when a pending job of the task changed between Paused and Pending.
    bool PauseJob(const fhnr::Uuid& taskID, bool paused);
    Job* RemovePending(const fhnr::Uuid& taskID);
    // Also destroys the session in the store when no queue holds a job of it any more.
    Job* RemoveCompleted(const fhnr::Uuid& taskID);
    bool HasSession(const fhnr::Uuid& sessionID);
    Job* FindPendingJob(const fhnr::Uuid& taskID);
    Job* FindActiveJob(const fhnr::Uuid& taskID);
    // The first pending job whose status is Pending (Paused ones are passed over).
    Job* NextPendingJob();

    // Taking a running task back: the job stays in the active queue and its executor moves
    // it by its new status. Each returns false when no active job of the task changed.
    bool CancelActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    bool ReturnActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    bool DropActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);

    // --- task flow (the server object's operations) ---------------------------------------
    ExecuteResult ExecuteTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                              bool startPaused, const QString& options);
    Job* RestoreCompletedJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                             const TaskDetails& details);
    // Each returns whether something changed; the list forms return the ids that changed.
    // Logged through LogTaskChanges: a record per task that changed, one count for the rest.
    bool DestroyTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    std::vector<fhnr::Uuid> DestroyTasks(const fhnr::Uuid& sessionID,
                                         std::vector<fhnr::Uuid> taskIDs);
    bool CancelTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    std::vector<fhnr::Uuid> CancelTasks(const fhnr::Uuid& sessionID,
                                        const std::vector<fhnr::Uuid>& taskIDs);
    // Pause or resume a pending task; STATUS_TASK_PAUSED only when it changed.
    bool PauseTask(const fhnr::Uuid& taskID, bool pause);
    // Swap two pending tasks; EVENT_TASK_ORDERSWAPPED only when they changed places.
    bool SwapTasks(const fhnr::Uuid& taskID, const fhnr::Uuid& otherID);
    // Cancels the session's pending jobs and drops its running ones (before the session is
    // destroyed). Returns how many jobs changed.
    std::size_t StopSessionJobs(const fhnr::Uuid& sessionID);
    // The running job of the task, or null.
    Job* FindJob(const fhnr::Uuid& taskID);
    // The details of one task; returns once what they say is on disk.
    bool GetTaskDetails(const fhnr::Uuid& taskID, TaskDetails* details);
    // The full task list: taken under the server lock (one shared copy of values per job),
    // returned once everything it holds is on disk. Made into records by the caller.
    std::shared_ptr<const TaskListSnapshot> TakeTaskList();
    // TakeTaskList, every record made.
    std::size_t GetAllTaskDetails(std::vector<TaskDetails>* list);

    // --- scheduling moves (each takes the server lock) ------------------------------------
    // Resubmit, Complete and Drop end a job's run: called by its executor's end (through
    // FinishExecution) or in its place.
    void ActivateJob(Job* job);
    void ResubmitJob(Job* job);
    void CompleteJob(Job* job);
    // The task's files go once the lock is released: with later, the caller removes them
    // (it holds the server lock itself); without, before this returns.
    void DropJob(Job* job, FileRemovals* later = nullptr);
    // No agent of the requested type is connected: the job fails and is completed.
    void FailUnschedulable(Job* job, const QString& requestedType);
    // After an executor's run (or instead of it, when it could not start): moves the job by
    // its final status (a dropped job's files are added to later, as DropJob says), unless a
    // command handed it over already; deletes it when it was taken out of every queue
    // meanwhile. The executor's last touch of the job.
    void FinishExecution(Job* job, FileRemovals* later = nullptr);
    // Executor thread, no lock held: the job's run ended (Job::Execute returned); the executor
    // is about to take the server lock and call FinishExecution. Runs the test seam.
    void RunEnded(Job* job);
    // Test seam: called by RunEnded, on the executor's thread; it may block to hold the ended
    // job in the active queue. Null (the default): nothing is called.
    void SetRunEndedHookForTesting(std::function<void(Job*)> hook);

    // --- scheduler wake-ups and executor bookkeeping ---------------------------------------
    // Wakes the scheduler: a job was queued or resumed, an agent became available.
    void WakeScheduler();
    std::uint64_t WakeCount() const;
    // Waits until the wake count differs from seen, or timeoutMs passed.
    void WaitForWake(std::uint64_t seen, int timeoutMs);
    void ExecutorStarted();
    void ExecutorEnded();
    // Waits until no executor runs, at most timeoutMs; true when none runs.
    bool WaitForExecutors(int timeoutMs);

    // Timings given to every job that starts running; tests shorten them.
    void SetJobTimings(int startWaitMs, int pollMs);
    // The shortest pause between rewrites of the completed document (QueueDocuments).
    void SetCompletedSaveInterval(int ms);

private:
    // Both constructors: the documents over the queues' records.
    void StartDocuments();
    // Server lock held: counts a change for the documents (unless saving is off).
    void MarkDirty();
    // Server lock held. A picture of the queue: every job's values, in queue order.
    static void Place(const JobQueue& queue, JobPlace place, std::vector<PlacedJob>* out);
    // Server lock held. The finished jobs whose stamp is above after (all with 0).
    void PlaceFinished(std::uint64_t after, std::vector<PlacedJob>* out);
    // Server lock held. Appends the job to the completed queue with the next stamp.
    void PushCompletedLocked(Job* job);
    // Server lock held. The job as the task list shows it (with the store's progress and
    // warning when it runs).
    TaskListSnapshot::Entry ListEntry(PlacedJob job);
    std::size_t Collect(const JobQueue& queue, JobPlace place, std::vector<TaskDetails>& list);
    TaskDetails TaskDetailsLocked(const fhnr::Uuid& taskID);
    // What the session store records of the task, status Pending.
    static TaskDetails StoredTaskDetails(const IJobServer::StoredTask& stored);

    // Server lock held. A job in the active queue whose run ended with a finished status
    // (Completed, Cancelled, Failed) goes to the completed queue now, as its executor would
    // move it a moment later; the executor then finds it handed over. A dropped job stays for
    // its executor, which removes the task with its files.
    void HandOverEndedRunLocked(const fhnr::Uuid& taskID);
    void HandOverEndedRunsLocked();
    // Server lock held. The task's job in the active queue, after an ended run was handed over
    // (so null for a task whose run ended finished).
    Job* ActiveJobLocked(const fhnr::Uuid& taskID);
    // Server lock held. The job has left every queue: deleted now, or by its executor when one
    // still holds it.
    static void DisposeLocked(Job* job);
    // Server lock held. The moves of FinishExecution by the job's status.
    void MoveEndedLocked(Job* job, FileRemovals* removals);

    // Server lock held. The operations without their own locking, saving and log records;
    // files to remove are added to removals.
    bool DestroyTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                           FileRemovals* removals);
    bool CancelTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    Job* RemoveCompletedLocked(const fhnr::Uuid& taskID, FileRemovals* removals);
    // Destroy and cancel of one task or a list, logged as the command (see LogTaskChanges);
    // each returns the ids that changed.
    std::vector<fhnr::Uuid> DestroyAndLog(const fhnr::Uuid& sessionID,
                                          const std::vector<fhnr::Uuid>& taskIDs,
                                          const QString& command);
    std::vector<fhnr::Uuid> CancelAndLog(const fhnr::Uuid& sessionID,
                                         const std::vector<fhnr::Uuid>& taskIDs,
                                         const QString& command);
    // One LM_TRACE record per task (after the server lock is released).
    static void LogEachTask(const fhnr::Uuid& sessionID, const std::vector<fhnr::Uuid>& taskIDs,
                            const QString& message);
    // The records of a destroy or cancel command (named by command, "Destroy tasks"): message
    // for each task that changed, and one record with the count of the ids that changed
    // nothing (no such task, or nothing left to change), so a list costs the log records for
    // the tasks it changed and one more, however many ids it names.
    static void LogTaskChanges(const fhnr::Uuid& sessionID, const std::vector<fhnr::Uuid>& taskIDs,
                               const std::vector<fhnr::Uuid>& changed, const QString& message,
                               const QString& command);
    // Sends AGENT_CMD_CANCELTASK to the agent (read before the job's status changed) and
    // releases its sessions.
    void RecallFromAgentLocked(ClientService* agent, const fhnr::Uuid& sessionID,
                               const fhnr::Uuid& taskID);

    IJobServer* m_owner;
    JobQueue m_active;
    JobQueue m_pending;
    JobQueue m_completed;

    // Jobs appended to the completed queue so far (server lock): the last one's stamp.
    std::uint64_t m_completedAppends = 0;
    // Writes the documents; created by the constructors, deleted before the queues.
    std::unique_ptr<QueueDocuments> m_documents;

    // Scheduler wake-ups and running executors.
    mutable std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::uint64_t m_wakeCount = 0;
    int m_executors = 0;
    std::condition_variable m_executorsDone;

    std::function<void(Job*)> m_runEndedHook;  // guarded by m_wakeMutex

    std::atomic<int> m_startWaitMs;
    std::atomic<int> m_pollMs;
};
