// ServerQueue: queue operations and the task flow. The documents are QueueDocuments' work;
// every change here only counts itself there (MarkDirty) under the server lock.
#include "NetServer/ServerQueue.h"

#include <ace/Guard_T.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <chrono>
#include <unordered_set>

#include "NetServer/FileRemovals.h"
#include "NetServer/Job.h"
#include "NetServer/ServerLog.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

using ServerGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

const QString kServerSource = QStringLiteral("Server");
// Limit of the destructor's wait for running executors, 30 seconds; past it the destructor logs an
// error and goes on.
constexpr int kExecutorsWaitMs = 30000;
constexpr std::uint32_t kMaskTasks = 3;
constexpr std::uint32_t kMaskServer = 2;

// The statuses that send a job to the completed queue when its run ends.
bool IsFinishedStatus(JobStatus status) {
    // Dropped is left out on purpose: such a job goes to DropJob, which deletes it instead of
    // keeping it as a finished run.
    return status == JobStatus::Completed || status == JobStatus::Cancelled ||
           status == JobStatus::Failed;
}

}  // namespace

// --- construction ---------------------------------------------------------------------------

ServerQueue::ServerQueue(IJobServer* owner)
    : m_owner(owner), m_startWaitMs(Job::kStartWaitMs), m_pollMs(Job::kPollMs) {
    StartDocuments();
}

// QueueDocuments gets its view of the queues through this callback: active and pending jobs share
// one list, finished ones come separately and only from beyond the given stamp. The returned
// m_completedAppends tells how far the picture reaches. With finishedAfter 5 and a counter of 8,
// the jobs stamped 6 to 8 that are still queued are given and 8 is returned.
void ServerQueue::StartDocuments() {
    m_documents = std::make_unique<QueueDocuments>(
        m_owner, [this](std::vector<PlacedJob>* active, std::vector<PlacedJob>* completed,
                        std::uint64_t finishedAfter) {
            Place(m_active, JobPlace::Active, active);
            Place(m_pending, JobPlace::Pending, active);
            PlaceFinished(finishedAfter, completed);
            return m_completedAppends;
        });
    m_owner->ObserveStoreChanges(
        [this](const fhnr::Uuid& sessionID) { m_documents->SessionChanged(sessionID); },
        [this](const fhnr::Uuid& taskID) { TaskTypeChanged(taskID); });
}

ServerQueue::~ServerQueue() {
    // Executors hold a plain pointer to this queue and touch it until ExecutorEnded, so they are
    // waited for before anything is taken apart. Waiting first also lets the saves below include
    // the outcome of those last runs.
    if (!WaitForExecutors(kExecutorsWaitMs)) {
        LogMessage(LM_ERROR, kServerSource,
                   QStringLiteral("Job executors still running while the queues are deleted"));
    }
    Save(ActiveDocument);
    Save(CompletedDocument);
    // The observers capture this queue and use m_documents, so they are unhooked before
    // m_documents is destroyed.
    m_owner->ObserveStoreChanges(nullptr, nullptr);
    m_documents.reset();  // its saver reads the queues: it stops first
}

// New timings reach a job when ActivateJob hands them over, so a run that has already been
// activated keeps the values it got.
void ServerQueue::SetJobTimings(int startWaitMs, int pollMs) {
    m_startWaitMs.store(startWaitMs);
    m_pollMs.store(pollMs);
}

// --- documents --------------------------------------------------------------------------------

void ServerQueue::MarkDirty() {
    // While Load has saving switched off, the jobs it puts back are not counted as changes, so
    // reading the documents does not by itself ask for them to be written again.
    if (m_owner->SaveQueuesEnabled()) m_documents->MarkChanged();
}

bool ServerQueue::WaitSaved(std::uint64_t change) { return m_documents->WaitSaved(change); }

// The argument only separates known documents from unknown values: the change count and the flush
// take no document, so either known value does the same work. An unknown value reports success
// without saving.
bool ServerQueue::Save(int which) {
    if (which != ActiveDocument && which != CompletedDocument) return true;
    MarkDirty();
    return FlushSaves();
}

bool ServerQueue::FlushSaves() { return m_documents->Flush(); }

void ServerQueue::SetCompletedSaveInterval(int ms) { m_documents->SetCompletedSaveInterval(ms); }

QByteArray ServerQueue::BuildActiveDocument() { return m_documents->Build(ActiveDocument); }

QByteArray ServerQueue::BuildCompletedDocument() {
    return m_documents->Build(CompletedDocument);
}

void ServerQueue::Load() {
    const bool saving = m_owner->SaveQueuesEnabled();
    m_owner->SetSaveQueues(false);
    const QueueDocuments::Contents documents[2] = {m_documents->Read(ActiveDocument),
                                                   m_documents->Read(CompletedDocument)};

    // A task found in both documents keeps its completed entry; the active document gives a
    // task once. The completed document lists a task once per finished run: each comes back.
    std::unordered_set<fhnr::Uuid> finished;
    // The finished ids are gathered before any job is restored, because the active document is
    // restored first and its entries must already be checked against them. If the completed
    // document lists a task twice and the active one lists it once, both completed runs come back
    // and the active entry is skipped.
    for (const QueueDocuments::Entry& job : documents[CompletedDocument].jobs)
        finished.insert(job.details.taskID);
    std::unordered_set<fhnr::Uuid> fromActiveDocument;

    // The sessions of both documents come back before the first job, since each RestoreTask call
    // names the session its task belongs to.
    for (int which : {ActiveDocument, CompletedDocument}) {
        for (const QueueDocuments::Session& session : documents[which].sessions)
            m_owner->RestoreSession(session.id, session.name, session.dataType);
    }
    // Queued jobs first, then the completed document, then the jobs that finished after the
    // completed document was last written (the active one carried them): the completed queue
    // keeps the order in which the jobs finished.
    auto restore = [this, &finished, &fromActiveDocument](const QueueDocuments::Entry& job,
                                                          bool fromActive) {
        const TaskDetails& details = job.details;
        if (fromActive && finished.count(details.taskID)) return;
        if (fromActive && !fromActiveDocument.insert(details.taskID).second) {
            LogMessage(LM_WARNING, kServerSource,
                       QStringLiteral("Queue documents list task %1 twice; the later entry is "
                                      "skipped")
                           .arg(details.taskID.toString()));
            return;
        }
        m_owner->RestoreTask(details.sessionID, details.taskID, details.description, job.type);
        // An unfinished job is queued paused whatever its saved status was, also one that was
        // running, so the scheduler passes over it until PauseTask resumes it. RestoreTask comes
        // first because both paths below ask the owner for the task's type.
        if (fromActive && !job.finished)
            ExecuteTask(details.sessionID, details.taskID, true, details.description);
        else
            RestoreCompletedJob(details.sessionID, details.taskID, details);
    };
    for (const QueueDocuments::Entry& job : documents[ActiveDocument].jobs)
        if (!job.finished) restore(job, true);
    for (const QueueDocuments::Entry& job : documents[CompletedDocument].jobs) restore(job, false);
    for (const QueueDocuments::Entry& job : documents[ActiveDocument].jobs)
        if (job.finished) restore(job, true);

    // The former setting is put back before the Save below, whose MarkDirty would otherwise count
    // nothing.
    m_owner->SetSaveQueues(saving);
    if (saving && (documents[0].backupFound || documents[1].backupFound)) {
        // An interrupted save: write what was loaded at once, which also removes the backup.
        m_documents->ForgetWritten();
        Save(ActiveDocument);
    }
}

// --- pictures of the queues (server lock held by the caller) ----------------------------------

void ServerQueue::Place(const JobQueue& queue, JobPlace place, std::vector<PlacedJob>* out) {
    const std::vector<Job*> jobs = queue.Jobs();
    // Entries are added behind what the list already holds, because StartDocuments and
    // TakeTaskList gather several queues in one list.
    out->reserve(out->size() + jobs.size());
    for (Job* job : jobs) out->push_back({job->Values(), place});
}

// A stamp of 0 asks for the whole queue. Otherwise the result depends on stamps rising from front
// to back: with 38, 39, 41 and 42 in the queue and a stamp of 40, the tail gives 41 and 42, and
// the gap left by a removed job does no harm.
void ServerQueue::PlaceFinished(std::uint64_t after, std::vector<PlacedJob>* out) {
    if (after == 0) return Place(m_completed, JobPlace::Completed, out);
    // Jobs join the completed queue at its back: those that joined after the stamp are the
    // last ones, found without walking the whole queue.
    const std::vector<Job*> jobs =
        m_completed.Tail([after](Job* job) { return job->m_finishedStamp > after; });
    out->reserve(out->size() + jobs.size());
    for (Job* job : jobs) out->push_back({job->Values(), JobPlace::Completed});
}

// The one place here that appends to m_completed. Stamp and append form one step under the
// caller's server lock, which keeps the stamps in queue order as PlaceFinished needs. The counter
// only rises, so a removed job's stamp is not given out again.
void ServerQueue::PushCompletedLocked(Job* job) {
    job->m_finishedStamp = ++m_completedAppends;
    m_completed.PushBack(job);
}

TaskListSnapshot::Entry ServerQueue::ListEntry(PlacedJob job) {
    TaskListSnapshot::Entry entry{std::move(job), 0.0f, 0};
    // Only running jobs show the store's progress and warning: a few look-ups.
    IJobServer::StoredTask stored;
    // The place is tested first, so the store is asked about active jobs alone. Other jobs, and
    // active ones the store does not know, keep progress 0 and warning 0.
    if (entry.job.place == JobPlace::Active &&
        m_owner->GetStoredTask(entry.job.values->taskID, &stored)) {
        entry.progress = stored.progress;
        entry.warning = stored.warning;
    }
    return entry;
}

std::size_t ServerQueue::Collect(const JobQueue& queue, JobPlace place,
                                 std::vector<TaskDetails>& list) {
    std::vector<PlacedJob> placed;
    Place(queue, place, &placed);
    for (PlacedJob& job : placed)
        list.push_back(TaskListSnapshot::DetailsOf(ListEntry(std::move(job))));
    // The number of jobs from this queue, not the length of the list: three jobs added to a list
    // of two return 3 and leave five entries.
    return placed.size();
}

std::size_t ServerQueue::CollectActiveTasks(std::vector<TaskDetails>& list) {
    return Collect(m_active, JobPlace::Active, list);
}

std::size_t ServerQueue::CollectPendingTasks(std::vector<TaskDetails>& list) {
    return Collect(m_pending, JobPlace::Pending, list);
}

std::size_t ServerQueue::CollectCompletedTasks(std::vector<TaskDetails>& list) {
    return Collect(m_completed, JobPlace::Completed, list);
}

void ServerQueue::TaskTypeChanged(const fhnr::Uuid& taskID) {
    // One task can have several jobs, for example finished runs beside a newly queued one, so each
    // queue is searched for all of them and not just the first.
    for (const JobQueue* queue : {&m_active, &m_pending, &m_completed}) {
        for (Job* job : queue->FindAll(taskID))
            job->SetType(m_owner->GetTaskType(job->m_sessionID, taskID));
    }
}

// --- queue operations ------------------------------------------------------------------------

void ServerQueue::AddCompleted(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        PushCompletedLocked(job);
        MarkDirty();
    }
}

// A task cannot be swapped with itself. Runs that have ended are handed over first, so the command
// acts on queues in which finished jobs no longer stand as active; the swap itself concerns
// m_pending alone.
bool ServerQueue::SwapJobs(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB) {
    if (taskA == taskB) return false;
    bool swapped;
    {
        ServerGuard guard(m_owner->ServerLock());
        HandOverEndedRunLocked(taskA);
        HandOverEndedRunLocked(taskB);
        swapped = m_pending.Swap(taskA, taskB);
        if (swapped) MarkDirty();
    }
    return swapped;
}

bool ServerQueue::PauseJob(const fhnr::Uuid& taskID, bool paused) {
    bool changed = false;
    {
        ServerGuard guard(m_owner->ServerLock());
        HandOverEndedRunLocked(taskID);
        Job* job = m_pending.Find(taskID);
        // The change must start from the opposite state: pausing needs Pending, resuming needs
        // Paused. Pausing a paused job therefore returns false, and PauseTask then broadcasts
        // nothing. A running job is not in m_pending and cannot be paused.
        const JobStatus from = paused ? JobStatus::Pending : JobStatus::Paused;
        if (job && job->Status() == from)
            changed = job->SetStatus(paused ? JobStatus::Paused : JobStatus::Pending);
        if (changed) MarkDirty();
    }
    return changed;
}

// The job leaves the queue without being deleted, so the caller has to take it over. Null means
// the task was not waiting.
Job* ServerQueue::RemovePending(const fhnr::Uuid& taskID) {
    Job* job;
    {
        ServerGuard guard(m_owner->ServerLock());
        job = m_pending.Remove(taskID);
        if (job) MarkDirty();
    }
    return job;
}

// Takes out one finished run per call and leaves deleting the job to the caller. The job must be
// out of the queue before HasSession is asked, or it would itself keep its session alive; when it
// was the session's last job in the three queues, the stored session goes too. File removals are
// only collected here, for the caller to carry out after the lock.
Job* ServerQueue::RemoveCompletedLocked(const fhnr::Uuid& taskID, FileRemovals* removals) {
    Job* job = m_completed.Remove(taskID);
    if (!job) return nullptr;
    if (!HasSession(job->m_sessionID)) m_owner->DestroyStoredSession(job->m_sessionID, removals);
    MarkDirty();
    return job;
}

Job* ServerQueue::RemoveCompleted(const fhnr::Uuid& taskID) {
    Job* job;
    FileRemovals removals;
    {
        ServerGuard guard(m_owner->ServerLock());
        job = RemoveCompletedLocked(taskID, &removals);
    }
    removals.RemoveAll();
    return job;
}

// Callers such as RemoveCompletedLocked already hold the server lock, so this relies on that mutex
// being recursive.
bool ServerQueue::HasSession(const fhnr::Uuid& sessionID) {
    ServerGuard guard(m_owner->ServerLock());
    return m_active.HasSession(sessionID) || m_pending.HasSession(sessionID) ||
           m_completed.HasSession(sessionID);
}

Job* ServerQueue::FindPendingJob(const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    return m_pending.Find(taskID);
}

// This look-up can change the queues: a run that has ended moves to the completed queue first, and
// the search of the active queue then does not find that job.
Job* ServerQueue::FindActiveJob(const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    return ActiveJobLocked(taskID);
}

// Searches the active queue only, so a task that is merely pending or completed gives null.
Job* ServerQueue::FindJob(const fhnr::Uuid& taskID) { return FindActiveJob(taskID); }

// Paused jobs are passed over but keep their place: with a paused job ahead of a pending one, the
// second is returned. The job stays queued until ActivateJob, so the scheduler holds the server
// lock across both calls to keep others from taking it in between.
Job* ServerQueue::NextPendingJob() {
    ServerGuard guard(m_owner->ServerLock());
    return m_pending.FindFirst([](Job* job) { return job->Status() == JobStatus::Pending; });
}

// --- ended runs --------------------------------------------------------------------------------

void ServerQueue::HandOverEndedRunLocked(const fhnr::Uuid& taskID) {
    // A job gets its final status before its executor reaches FinishExecution. In that gap a
    // command moves the job itself, so the task already counts as finished. m_handedOver tells
    // FinishExecution not to move it a second time, while m_withExecutor stays set, because the
    // executor still uses the job.
    Job* job = m_active.Find(taskID);
    if (!job || !IsFinishedStatus(job->Status())) return;
    m_active.RemoveJob(job);
    PushCompletedLocked(job);
    job->m_handedOver = true;
    MarkDirty();
}

// Done for the whole active queue before a list is taken, so a run that has just ended is shown as
// completed and not as active.
void ServerQueue::HandOverEndedRunsLocked() {
    for (Job* job : m_active.Jobs()) {
        if (IsFinishedStatus(job->Status())) HandOverEndedRunLocked(job->m_taskID);
    }
}

// A job returned from here is not completed, cancelled or failed, but it may be Dropped and still
// waiting for its executor, which is why callers check the status again before they act on it.
Job* ServerQueue::ActiveJobLocked(const fhnr::Uuid& taskID) {
    HandOverEndedRunLocked(taskID);
    return m_active.Find(taskID);
}

// The job must already be out of its queue. While an executor still holds the pointer, deleting
// would leave that thread with freed memory, so the job is only marked and FinishExecution deletes
// it.
void ServerQueue::DisposeLocked(Job* job) {
    if (job->m_withExecutor)
        job->m_discarded = true;
    else
        delete job;
}

// --- taking a running task back ----------------------------------------------------------------

void ServerQueue::RecallFromAgentLocked(ClientService* agent, const fhnr::Uuid& sessionID,
                                        const fhnr::Uuid& taskID) {
    // No agent means the run has not reached one or has let go of it, so there is nobody to tell.
    if (!agent) return;
    m_owner->SendToAgent(agent, fhnr::AGENT_CMD_CANCELTASK, sessionID, taskID, QByteArray());
    m_owner->ReleaseAgentSessions(agent);
}

bool ServerQueue::CancelActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = ActiveJobLocked(taskID);
    if (!job || IsTerminalJobStatus(job->Status())) return false;
    // The agent is read before the status changes: the change wakes the executor, which
    // lets go of its agent, and the agent must still be told to stop.
    ClientService* agent = job->AgentConnection();
    // Reported as an outcome, so the store and the monitors know the task is cancelled even
    // when the agent never answers.
    job->SetCancelled();
    // The status is read back because SetCancelled may not have taken effect. If it did not, the
    // agent is left alone and the command reports no change.
    if (job->Status() != JobStatus::Cancelled) return false;
    RecallFromAgentLocked(agent, sessionID, taskID);
    return true;
}

// Only the status goes back to Pending here; the job itself stays in the active queue until its
// executor ends. FinishExecution then finds a status that is no outcome, and ResubmitJob puts the
// job at the head of the pending queue.
bool ServerQueue::ReturnActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = ActiveJobLocked(taskID);
    if (!job) return false;
    ClientService* agent = job->AgentConnection();  // before the change wakes the executor
    // A job whose run has not begun yet must not begin it now.
    if (!agent) job->SetReturnBeforeRun(true);
    if (!job->SetStatus(JobStatus::Pending)) return false;
    RecallFromAgentLocked(agent, sessionID, taskID);
    return true;
}

// Marks the run instead of deleting it, because its executor still uses the job; the stored task
// and the job go in DropJob once the run has ended. The agent is recalled before the status
// changes, since that change wakes the executor, which lets go of its agent.
bool ServerQueue::DropActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = ActiveJobLocked(taskID);
    if (!job || IsTerminalJobStatus(job->Status())) return false;
    RecallFromAgentLocked(job->AgentConnection(), sessionID, taskID);
    return job->SetStatus(JobStatus::Dropped);
}

// --- task flow -----------------------------------------------------------------------------

ServerQueue::ExecuteResult ServerQueue::ExecuteTask(const fhnr::Uuid& sessionID,
                                                    const fhnr::Uuid& taskID, bool startPaused,
                                                    const QString& options) {
    {
        // The check for a duplicate and the queueing share one hold of the lock, so two requests
        // cannot both pass. A run that has ended does not block a new one: ActiveJobLocked hands
        // it over first, even while its executor is still winding down.
        ServerGuard guard(m_owner->ServerLock());
        // A task never runs twice at once.
        if (m_pending.Find(taskID) || ActiveJobLocked(taskID)) {
            LogTaskMessage(LM_WARNING, kServerSource, sessionID, taskID,
                           QStringLiteral("Task is already queued - execute request refused"));
            return ExecuteResult::Duplicate;
        }
        Job* job = new Job(sessionID, taskID, m_owner->TaskMonitor(), options);
        job->SetType(m_owner->GetTaskType(sessionID, taskID));
        m_owner->SetTaskQueued(sessionID, taskID);
        if (startPaused) job->SetStatus(JobStatus::Paused);
        m_pending.PushBack(job);
        MarkDirty();
        // Read after MarkDirty and under the same lock, so with saving on the number covers this
        // queueing. The executor waits for that change to be saved before it starts the task.
        job->m_queuedAtChange = m_documents->ChangeCount();
    }
    // A paused job gives the scheduler nothing to start; PauseTask wakes it when the job is
    // resumed.
    if (!startPaused) WakeScheduler();
    return ExecuteResult::Queued;
}

// The job belongs to the completed queue, and the returned pointer is only for looking at it.
// AddCompleted gives it a new stamp, so the order of these calls becomes the order of the queue;
// Load calls it in the order in which the jobs finished.
Job* ServerQueue::RestoreCompletedJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                      const TaskDetails& details) {
    Job* job = new Job(sessionID, taskID, m_owner->TaskMonitor());
    job->Restore(details);
    job->SetType(m_owner->GetTaskType(sessionID, taskID));
    AddCompleted(job);
    return job;
}

bool ServerQueue::DestroyTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                    FileRemovals* removals) {
    // The queues are tried in turn: an ended run is moved first so that it is found among the
    // completed jobs, then pending and completed are searched, and only what is left can be a
    // running job.
    HandOverEndedRunLocked(taskID);
    Job* job = m_pending.Remove(taskID);
    if (job)
        MarkDirty();
    else
        job = RemoveCompletedLocked(taskID, removals);
    // A running task is only marked as dropped at this point. Its stored data stays until DropJob,
    // so the work below is not done for it here.
    if (!job) return DropActiveJob(sessionID, taskID);
    DisposeLocked(job);
    m_owner->DestroyStoredTask(sessionID, taskID, removals);
    return true;
}

bool ServerQueue::DestroyTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    return !DestroyAndLog(sessionID, {taskID}, QStringLiteral("Destroy task")).empty();
}

std::vector<fhnr::Uuid> ServerQueue::DestroyTasks(const fhnr::Uuid& sessionID,
                                                  std::vector<fhnr::Uuid> taskIDs) {
    return DestroyAndLog(sessionID, taskIDs, QStringLiteral("Destroy tasks"));
}

std::vector<fhnr::Uuid> ServerQueue::DestroyAndLog(const fhnr::Uuid& sessionID,
                                                   const std::vector<fhnr::Uuid>& taskIDs,
                                                   const QString& command) {
    std::vector<fhnr::Uuid> changed;
    FileRemovals removals;
    {
        // One hold of the lock covers the whole list, so the scheduler cannot start a later task
        // of the list while earlier ones are being destroyed.
        ServerGuard guard(m_owner->ServerLock());
        for (const fhnr::Uuid& taskID : taskIDs) {
            if (DestroyTaskLocked(sessionID, taskID, &removals)) changed.push_back(taskID);
        }
    }
    // The disk and the log take their time per task; nobody waits for the lock meanwhile.
    removals.RemoveAll();
    LogTaskChanges(sessionID, taskIDs, changed, QStringLiteral("Task was destroyed"), command);
    return changed;
}

void ServerQueue::LogEachTask(const fhnr::Uuid& sessionID, const std::vector<fhnr::Uuid>& taskIDs,
                              const QString& message) {
    for (const fhnr::Uuid& taskID : taskIDs)
        LogTaskMessage(LM_TRACE, kServerSource, sessionID, taskID, message);
}

void ServerQueue::LogTaskChanges(const fhnr::Uuid& sessionID,
                                 const std::vector<fhnr::Uuid>& taskIDs,
                                 const std::vector<fhnr::Uuid>& changed, const QString& message,
                                 const QString& command) {
    LogEachTask(sessionID, changed, message);
    // The changed ids are a subset of the requested ones, so this cannot go below zero. Of five
    // ids with three changed, three get a record each and one more record says that 2 of 5 changed
    // no task.
    const std::size_t unchanged = taskIDs.size() - changed.size();
    if (unchanged == 0) return;
    // A list may name any number of ids that match nothing: one record says how many.
    const fhnr::Uuid onlyID = taskIDs.size() == 1 ? taskIDs.front() : fhnr::Uuid();
    LogTaskMessage(LM_TRACE, kServerSource, sessionID, onlyID,
                   QStringLiteral("%1: %2 of %3 task ids changed no task")
                       .arg(command)
                       .arg(unchanged)
                       .arg(taskIDs.size()));
}

bool ServerQueue::CancelTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    // A running job is cancelled in place and moves to the completed queue later, through its
    // executor or the next hand-over. A pending job has no executor to do that, so the lines below
    // move it at once.
    if (ActiveJobLocked(taskID)) return CancelActiveJob(sessionID, taskID);
    Job* job = m_pending.Remove(taskID);
    if (!job) return false;
    MarkDirty();
    job->SetCancelled();
    PushCompletedLocked(job);
    return true;
}

bool ServerQueue::CancelTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    return !CancelAndLog(sessionID, {taskID}, QStringLiteral("Cancel task")).empty();
}

std::vector<fhnr::Uuid> ServerQueue::CancelTasks(const fhnr::Uuid& sessionID,
                                                 const std::vector<fhnr::Uuid>& taskIDs) {
    return CancelAndLog(sessionID, taskIDs, QStringLiteral("Cancel tasks"));
}

std::vector<fhnr::Uuid> ServerQueue::CancelAndLog(const fhnr::Uuid& sessionID,
                                                  const std::vector<fhnr::Uuid>& taskIDs,
                                                  const QString& command) {
    std::vector<fhnr::Uuid> changed;
    {
        ServerGuard guard(m_owner->ServerLock());
        for (const fhnr::Uuid& taskID : taskIDs) {
            if (CancelTaskLocked(sessionID, taskID)) changed.push_back(taskID);
        }
    }
    LogTaskChanges(sessionID, taskIDs, changed, QStringLiteral("Task was cancelled"), command);
    return changed;
}

bool ServerQueue::PauseTask(const fhnr::Uuid& taskID, bool pause) {
    if (!PauseJob(taskID, pause)) return false;
    m_owner->Broadcast(fhnr::STATUS_TASK_PAUSED, fhnr::Uuid(), taskID,
                       fhnr::EncodeValue(pause ? 1u : 0u), kMaskServer);
    // A resumed job may be able to start right away, so the scheduler is woken instead of sleeping
    // out its poll time.
    if (!pause) WakeScheduler();
    return true;
}

bool ServerQueue::SwapTasks(const fhnr::Uuid& taskID, const fhnr::Uuid& otherID) {
    const bool swapped = SwapJobs(taskID, otherID);
    // The store swaps its two tasks even when the pending queue could not, but the event goes out
    // only for a change of the queue.
    if (taskID != otherID) m_owner->SwapStoredTasks(taskID, otherID);
    if (swapped) {
        m_owner->Broadcast(fhnr::EVENT_TASK_ORDERSWAPPED, fhnr::Uuid(), taskID,
                           fhnr::EncodeIdentifier(otherID), kMaskServer);
    }
    return swapped;
}

std::size_t ServerQueue::StopSessionJobs(const fhnr::Uuid& sessionID) {
    std::size_t changed = 0;
    std::vector<fhnr::Uuid> cancelled;
    {
        // Both loops run under one lock, so no waiting job of the session can become active
        // between them and escape. Pending jobs are cancelled and stay listed as completed, while
        // active ones are dropped, which removes them and their stored data when their runs end.
        ServerGuard guard(m_owner->ServerLock());
        auto ofSession = [&sessionID](Job* job) { return job->m_sessionID == sessionID; };
        for (Job* job : m_pending.Jobs()) {
            if (!ofSession(job)) continue;
            cancelled.push_back(job->m_taskID);
            if (CancelTaskLocked(sessionID, job->m_taskID)) ++changed;
        }
        for (Job* job : m_active.Jobs()) {
            if (ofSession(job) && DropActiveJob(sessionID, job->m_taskID)) ++changed;
        }
    }
    LogEachTask(sessionID, cancelled, QStringLiteral("Task was cancelled"));
    return changed;
}

// The result is true for an unknown task as well: its details then carry just the id and the
// status Failed.
bool ServerQueue::GetTaskDetails(const fhnr::Uuid& taskID, TaskDetails* details) {
    {
        ServerGuard guard(m_owner->ServerLock());
        *details = TaskDetailsLocked(taskID);
    }
    // What a client is told about a task is on disk first.
    FlushSaves();
    return true;
}

TaskDetails ServerQueue::TaskDetailsLocked(const fhnr::Uuid& taskID) {
    TaskDetails result;
    result.taskID = taskID;
    IJobServer::StoredTask stored;
    const bool known = m_owner->GetStoredTask(taskID, &stored);
    if (known) result = StoredTaskDetails(stored);
    // A final state in the store wins over the queues. A task the store does not know is treated
    // as created, so the queues are still asked: an active job counts as Active only while it has
    // an agent and as Pending before that. A task found in neither place ends up as Failed.
    const IJobServer::StoredTask::State state =
        known ? stored.state : IJobServer::StoredTask::Created;
    if (state == IJobServer::StoredTask::Completed) {
        result.status = TaskDetails::Completed;
    } else if (state == IJobServer::StoredTask::Failed) {
        result.status = TaskDetails::Failed;
    } else if (state == IJobServer::StoredTask::Cancelled) {
        result.status = TaskDetails::Cancelled;
    } else if (Job* job = ActiveJobLocked(taskID)) {
        if (ClientService* agent = job->AgentConnection()) {
            result.status = TaskDetails::Active;
            result.agent = m_owner->AgentName(agent);
        } else {
            result.status = TaskDetails::Pending;
        }
    } else if (Job* job = m_pending.Find(taskID)) {
        result.status =
            job->Status() == JobStatus::Paused ? TaskDetails::Paused : TaskDetails::Pending;
        result.description = job->Options();
    } else {
        result.status = TaskDetails::Failed;
    }
    return result;
}

std::shared_ptr<const TaskListSnapshot> ServerQueue::TakeTaskList() {
    std::vector<TaskListSnapshot::Entry> jobs;
    std::vector<TaskDetails> created;
    {
        // The three queues are read under one lock, so a job that is moving between them appears
        // once. The flush waits until the lock is released.
        ServerGuard guard(m_owner->ServerLock());
        HandOverEndedRunsLocked();
        std::vector<PlacedJob> placed;
        Place(m_pending, JobPlace::Pending, &placed);
        Place(m_active, JobPlace::Active, &placed);
        Place(m_completed, JobPlace::Completed, &placed);
        jobs.reserve(placed.size());
        for (PlacedJob& job : placed) jobs.push_back(ListEntry(std::move(job)));
        for (const IJobServer::StoredTask& stored : m_owner->CreatedTasks())
            created.push_back(StoredTaskDetails(stored));
    }
    // What a client is told about a task is on disk first: every change the picture holds.
    FlushSaves();
    return std::make_shared<const TaskListSnapshot>(std::move(jobs), std::move(created));
}

TaskDetails ServerQueue::StoredTaskDetails(const IJobServer::StoredTask& stored) {
    TaskDetails details;
    details.taskID = stored.taskID;
    details.sessionID = stored.sessionID;
    details.description = stored.description;
    details.progress = stored.progress;
    details.warning = stored.warning;
    details.errorCode = stored.errorCode;
    details.errorMessage = stored.errorMessage;
    // Pending is only a starting value, right for the tasks TakeTaskList reads from CreatedTasks;
    // TaskDetailsLocked sets the status anew in each of its branches.
    details.status = TaskDetails::Pending;
    return details;
}

std::size_t ServerQueue::GetAllTaskDetails(std::vector<TaskDetails>* list) {
    const std::shared_ptr<const TaskListSnapshot> tasks = TakeTaskList();
    list->reserve(list->size() + tasks->Size());
    for (std::size_t i = 0; i < tasks->Size(); ++i) list->push_back(tasks->At(i));
    // The whole length of the list, including entries the caller had put in before, unlike the
    // count Collect returns.
    return list->size();
}

// --- scheduling moves ----------------------------------------------------------------------

void ServerQueue::ActivateJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_pending.RemoveJob(job);
        m_active.PushBack(job);
        // Set before the executor's thread exists, so from here on DisposeLocked marks the job
        // instead of deleting it under the executor.
        job->m_withExecutor = true;
        job->SetTimings(m_startWaitMs.load(), m_pollMs.load());
        // Clears what ReturnActiveJob may have left from an earlier run; otherwise the new run
        // would be told to turn back before it begins.
        job->SetReturnBeforeRun(false);
        MarkDirty();
    }
}

void ServerQueue::ResubmitJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        LogTaskMessage(LM_TRACE, kServerSource, job->m_sessionID, job->m_taskID,
                       QStringLiteral("Resubmitting task to head of queue"));
        m_active.RemoveJob(job);
        // At the front, so a task that was taken back or did not finish goes ahead of those
        // already waiting.
        m_pending.PushFront(job);
        job->m_withExecutor = false;
        MarkDirty();
        m_owner->Broadcast(fhnr::STATUS_TASK_ASSIGNED, job->m_sessionID, job->m_taskID,
                           fhnr::EncodeText(QString()), kMaskTasks);
    }
    WakeScheduler();
}

void ServerQueue::CompleteJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_active.RemoveJob(job);
        PushCompletedLocked(job);
        job->m_withExecutor = false;
        MarkDirty();
    }
}

// With a list in later, the files are left to the caller, who may still hold the server lock, and
// now stays empty. Without one they are removed at the end, after the lock taken here. The job is
// deleted last because the calls before it still read its ids.
void ServerQueue::DropJob(Job* job, FileRemovals* later) {
    FileRemovals now;
    FileRemovals* removals = later ? later : &now;
    {
        ServerGuard guard(m_owner->ServerLock());
        m_active.RemoveJob(job);
        m_pending.RemoveJob(job);
        // Earlier runs of the destroyed task go with it.
        while (Job* earlier = RemoveCompletedLocked(job->m_taskID, removals))
            DisposeLocked(earlier);
        m_owner->DestroyStoredTask(job->m_sessionID, job->m_taskID, removals);
        MarkDirty();
        delete job;  // its run is over: whoever drops it is its executor's end
    }
    now.RemoveAll();
}

void ServerQueue::FailUnschedulable(Job* job, const QString& requestedType) {
    {
        ServerGuard guard(m_owner->ServerLock());
        LogTaskMessage(
            LM_WARNING, kServerSource, job->m_sessionID, job->m_taskID,
            QStringLiteral("No agent of type '%1' connected - unable to process task")
                .arg(requestedType));
        const QString message = QStringLiteral("No agent of type %1 connected").arg(requestedType);
        // No executor holds this job, so it goes straight from the pending to the completed queue
        // without FinishExecution.
        m_pending.RemoveJob(job);
        job->SetFailed(0, message);
        PushCompletedLocked(job);
        MarkDirty();
        m_owner->Broadcast(fhnr::EVENT_TASK_FAILED, job->m_sessionID, job->m_taskID,
                           fhnr::EncodeText(message + QStringLiteral("|0")), kMaskServer);
    }
}

void ServerQueue::FinishExecution(Job* job, FileRemovals* later) {
    FileRemovals now;
    {
        ServerGuard guard(m_owner->ServerLock());
        // The executor's claim ends here, so a later DisposeLocked may delete the job directly. A
        // discarded job is already out of the queues and is deleted, a handed-over one already
        // stands in the completed queue and stays there, and the rest move by status. The executor
        // must not use the job after this call.
        job->m_withExecutor = false;
        if (job->m_discarded)
            delete job;
        else if (!job->m_handedOver)
            MoveEndedLocked(job, later ? later : &now);
    }
    now.RemoveAll();
}

void ServerQueue::MoveEndedLocked(Job* job, FileRemovals* removals) {
    // The three moves lock again, which the recursive server lock allows. The default covers a job
    // set back to Pending as well as a run that ended without any outcome; both are queued again.
    switch (job->Status()) {
    case JobStatus::Completed:
    case JobStatus::Cancelled:
    case JobStatus::Failed: CompleteJob(job); break;
    case JobStatus::Dropped: DropJob(job, removals); break;
    default: ResubmitJob(job); break;
    }
}

void ServerQueue::RunEnded(Job* job) {
    std::function<void(Job*)> hook;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        hook = m_runEndedHook;
    }
    // Called on a copy and outside m_wakeMutex, which is not recursive, so the hook can use
    // WakeScheduler and the other calls that lock it.
    if (hook) hook(job);
}

void ServerQueue::SetRunEndedHookForTesting(std::function<void(Job*)> hook) {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    m_runEndedHook = std::move(hook);
}

// --- wake-ups and executors ------------------------------------------------------------------

void ServerQueue::WakeScheduler() {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    ++m_wakeCount;
    m_wake.notify_all();
}

std::uint64_t ServerQueue::WakeCount() const {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    return m_wakeCount;
}

// Comparing a count instead of a flag keeps a wake-up from being lost. If the scheduler read 7
// before its pass and a task was queued meanwhile, the count is 8 and this returns at once;
// otherwise it sleeps until a wake-up or the timeout.
void ServerQueue::WaitForWake(std::uint64_t seen, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this, seen] { return m_wakeCount != seen; });
}

void ServerQueue::ExecutorStarted() {
    // SS_JobExecutor::Start counts the executor before its thread begins, so WaitForExecutors
    // cannot miss one that is just starting.
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    ++m_executors;
}

void ServerQueue::ExecutorEnded() {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    // Both notifications are sent while the mutex is held, so the destructor's wait cannot return
    // before this thread has made its last change. The scheduler is woken as well, because the
    // agent of the ended run may now be free for another job.
    if (--m_executors == 0) m_executorsDone.notify_all();
    ++m_wakeCount;
    m_wake.notify_all();
}

bool ServerQueue::WaitForExecutors(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // False means the time ran out with executors still counted; with none running it returns true
    // at once.
    return m_executorsDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return m_executors == 0; });
}
