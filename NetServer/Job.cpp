// Job: status rules, outcome reports and the conversation with the agent.
//
// The waits of Execute are condition waits: every status change and the start report wake
// them at once; the poll interval only bounds one wait step.
#include "NetServer/Job.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <QDateTime>
#include <chrono>

#include "NetServer/ITaskMonitor.h"
#include "NetServer/ServerLog.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {
const QString kServerSource = QStringLiteral("Server");
// Qt reads hh as 00 to 23 when the format has no AP marker, so 5 March 2024 at 2:07 pm becomes
// "05/03/24 14:07:00".
const QString kStartTimeFormat = QStringLiteral("dd/MM/yy hh:mm:ss");
}  // namespace

QString JobStatusName(JobStatus status) {
    switch (status) {
    case JobStatus::Pending: return QStringLiteral("Pending");
    case JobStatus::Paused: return QStringLiteral("Paused");
    case JobStatus::Active: return QStringLiteral("Active");
    case JobStatus::Completed: return QStringLiteral("Completed");
    case JobStatus::Cancelled: return QStringLiteral("Cancelled");
    case JobStatus::Failed: return QStringLiteral("Failed");
    default: return QStringLiteral("<unknown>");
    }
}

// The listener may be null: each outcome method tests it before the call, and AddResult then
// refuses the data.
Job::Job(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, fhnr::ITaskMonitor* listener,
         const QString& options)
    : m_taskID(taskID), m_sessionID(sessionID), m_listener(listener), m_options(options) {}

Job::~Job() = default;

// Null outside a run: Execute sets m_agent when it activates the job and clears it on each way out
// after that.
ClientService* Job::AgentConnection() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_agent;
}

QString Job::StartTime() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_startTime;
}

QString Job::AgentName() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_agentName;
}

int Job::ErrorCode() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_errorCode;
}

QString Job::ErrorMessage() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_errorMessage;
}

int Job::RenderTime() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_renderTime;
}

QString Job::Options() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_options;
}

// Hands out one shared snapshot, built on the first call after a change. A holder keeps the values
// it got, because a change drops m_values and never edits the old object. Code that writes a field
// copied here must therefore reset m_values under the same lock, or readers go on seeing the old
// value.
std::shared_ptr<const JobValues> Job::Values() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_values) return m_values;
    auto values = std::make_shared<JobValues>();
    values->taskID = m_taskID;
    values->sessionID = m_sessionID;
    values->status = m_status.load();
    // Taken from m_agent and not from the status, so a job whose status has just left Active still
    // counts as running until Execute clears the agent.
    values->running = m_agent != nullptr;
    values->options = m_options;
    values->startTime = m_startTime;
    values->agentName = m_agentName;
    values->errorCode = m_errorCode;
    values->errorMessage = m_errorMessage;
    values->renderTime = m_renderTime;
    values->type = m_type;
    m_values = std::move(values);
    return m_values;
}

void Job::SetType(const QString& type) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (type == m_type) return;
    m_type = type;
    m_values.reset();
}

// A negative startWaitMs makes the start wait unlimited, as WaitWhile reads it. A poll interval of
// zero or less falls back to kPollMs, since a zero step would turn WaitWhile into a busy loop.
void Job::SetTimings(int startWaitMs, int pollMs) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_startWaitMs = startWaitMs;
    m_pollMs = pollMs > 0 ? pollMs : kPollMs;
}

// The caller holds m_lock. No check is made here whether the change is allowed: SetStatus and
// ClaimOutcomeLocked do that. The notification is what ends the waits in Execute early.
void Job::SetStatusLocked(JobStatus status) {
    m_status.store(status);
    m_values.reset();
    LogTaskMessage(LM_TRACE, kServerSource, m_sessionID, m_taskID,
                   QStringLiteral("Set job status %1").arg(JobStatusName(status)));
    m_changed.notify_all();
}

// Refuses once an outcome is reached or claimed. While Complete is telling the listener, for
// example, the status may still be Active, yet SetStatus(Pending) returns false, so a reported
// task cannot go back to waiting.
bool Job::SetStatus(JobStatus status) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (IsTerminalJobStatus(m_status.load()) || m_outcomeClaimed) return false;
    SetStatusLocked(status);
    return true;
}

// The flag is set under m_lock although it is atomic: WaitWhile tests its condition with that lock
// held, so the report cannot fall between the test and the wait.
void Job::SetStarted() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_started.store(true);
    m_changed.notify_all();
}

// The mark is read and cleared by the next Execute that turns the job away, which then sends
// nothing to the agent.
void Job::SetReturnBeforeRun(bool returned) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_returnBeforeRun = returned;
}

// The first claim wins, so the listener hears of one outcome only. A terminal status set earlier
// lets through just the matching outcome: after SetStatus(Cancelled), SetCancelled still claims
// and reports, while Complete gets false. The caller holds m_lock.
bool Job::ClaimOutcomeLocked(JobStatus status) {
    if (m_outcomeClaimed) return false;
    const JobStatus current = m_status.load();
    if (IsTerminalJobStatus(current) && current != status) return false;
    m_outcomeClaimed = true;
    return true;
}

// Runs after the listener call, so Execute, waiting for the status to leave Active, wakes only
// when the listener has been told. A status that already matches is not set and logged again.
void Job::FinishOutcome(JobStatus status) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_status.load() != status) SetStatusLocked(status);
}

void Job::Complete(unsigned) {
    int renderTime;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!ClaimOutcomeLocked(JobStatus::Completed)) return;
        // The timer exists only after Execute has sent the task data. A restored job has none and
        // keeps the render time that Restore loaded.
        if (m_timer) m_renderTime = static_cast<int>(m_timer->elapsed());
        renderTime = m_renderTime;
        m_values.reset();
    }
    // Called without m_lock: Execute takes the server lock before m_lock, so a listener that
    // needed the server lock while m_lock was held would reverse that order and could deadlock.
    if (m_listener)
        m_listener->TaskComplete(m_sessionID, m_taskID, static_cast<unsigned>(renderTime));
    FinishOutcome(JobStatus::Completed);
}

void Job::SetCancelled() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!ClaimOutcomeLocked(JobStatus::Cancelled)) return;
    }
    if (m_listener) m_listener->TaskCancelled(m_sessionID, m_taskID);
    FinishOutcome(JobStatus::Cancelled);
}

void Job::SetFailed(int errorCode, const QString& message) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!ClaimOutcomeLocked(JobStatus::Failed)) return;
        m_errorCode = errorCode;
        // An empty message keeps the text already stored, while the error code is replaced in
        // either case.
        if (!message.isEmpty()) m_errorMessage = message;
        m_values.reset();
    }
    if (m_listener) m_listener->TaskFailed(m_sessionID, m_taskID);
    FinishOutcome(JobStatus::Failed);
}

// Returns true only when the listener has stored the data. Late results, after an outcome is
// reached or claimed, are refused without touching the job; a storage error makes the whole job
// fail through ResultNotStored.
bool Job::AddResult(unsigned index, const QByteArray& data) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (IsTerminalJobStatus(m_status.load()) || m_outcomeClaimed) return false;
    }
    if (!m_listener) return false;
    QString error;
    if (m_listener->TaskResultReceived(m_sessionID, m_taskID, index,
                                       reinterpret_cast<const std::uint8_t*>(data.constData()),
                                       static_cast<unsigned>(data.size()), &error))
        return true;
    ResultNotStored(index, error);
    return false;
}

void Job::ResultNotStored(unsigned index, const QString& error) {
    // Never announced: the task fails, so no client waits for a picture that is not there.
    FailOnServer(
        kResultNotStoredCode,
        QStringLiteral("Result %1 could not be stored on the server: %2").arg(index).arg(error));
}

void Job::DataNotStored(const QString& error) {
    FailOnServer(kDataNotStoredCode,
                 QStringLiteral("Task data could not be stored on the server: ") + error);
}

// Unlike SetFailed, this replaces the message even with an empty one, logs it, and makes a second
// listener call. The order matters: TaskFailed first, then the status, and TaskFailureDecided
// last, when the job already reads as Failed.
void Job::FailOnServer(int errorCode, const QString& message) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!ClaimOutcomeLocked(JobStatus::Failed)) return;
        m_errorCode = errorCode;
        m_errorMessage = message;
        m_values.reset();
    }
    LogTaskMessage(LM_ERROR, kServerSource, m_sessionID, m_taskID, message);
    if (m_listener) m_listener->TaskFailed(m_sessionID, m_taskID);
    FinishOutcome(JobStatus::Failed);
    if (m_listener) m_listener->TaskFailureDecided(m_sessionID, m_taskID, errorCode, message);
}

// Loads the stored fields and then takes the normal outcome path, so the listener is told as for a
// live job. Any other stored status leaves the job's status as it was.
void Job::Restore(const TaskDetails& details) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_options = details.description;
        m_sessionID = details.sessionID;
        m_taskID = details.taskID;
        m_startTime = details.startTime;
        m_renderTime = details.renderTime;
        m_errorCode = details.errorCode;
        m_errorMessage = details.errorMessage;
        m_agentName = details.agent;
        m_values.reset();
    }
    // Outside the block on purpose: the mutex is recursive, so an outcome method called with it
    // held would keep it locked during the listener call. The ids must be loaded by now, as those
    // calls pass them on.
    switch (details.status) {
    case TaskDetails::Completed: Complete(); break;
    case TaskDetails::Failed: SetFailed(details.errorCode, details.errorMessage); break;
    case TaskDetails::Cancelled: SetCancelled(); break;
    default: break;
    }
}

// Waits until keepWaiting, tested under m_lock, gives false or the time is up; a negative timeout
// means no limit. Nothing tells the two endings apart, so callers test the state again. The caller
// must not hold m_lock: the wait gives up one level of the recursive lock, and the threads that
// change the status would stay shut out.
void Job::WaitWhile(const std::function<bool()>& keepWaiting, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    while (keepWaiting()) {
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_pollMs);
        if (bounded) {
            if (Clock::now() >= deadline) return;
            // The last step is cut to the deadline. With a timeout of 2500 and a poll of 1000, the
            // steps end at 1000, 2000 and 2500 ms, and the next pass returns.
            if (deadline < until) until = deadline;
        }
        m_changed.wait_until(lock, until);
    }
}

// Called with the server lock and m_lock held. The status is set without claiming an outcome, so
// the listener is not told from here; the -1 is what Execute passes to its caller.
int Job::FailSendLocked(ClientService* agent, IJobServer* server) {
    server->SetAgentActiveJob(agent, nullptr);
    SetStatusLocked(JobStatus::Failed);
    m_agent = nullptr;
    m_values.reset();
    return -1;
}

// Runs the job on the calling thread and blocks until it ends: activate and send under both locks,
// wait for the start report, wait for the end, release the agent. Returns 0 when the job is
// completed or cancelled and -1 otherwise, including a job that goes back to Pending.
int Job::Execute(const ClientServicePtr& agentPtr, IJobServer* server) {
    ClientService* agent = agentPtr.get();
    const QString source = server->AgentName(agent);
    // Clears the report of an earlier run before anything is sent. Cleared after the send, it
    // could wipe out the report of this run and make the start wait time out.
    m_started.store(false);
    LogTaskMessage(LM_TRACE, source, m_sessionID, m_taskID, QStringLiteral("Start execute job"));

    {
        // Server lock first, then the job's lock; other code that needs both must keep this order.
        ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(server->ServerLock());
        std::lock_guard<std::recursive_mutex> guard(m_lock);

        // A job proceeds only from Pending: one cancelled, destroyed or failed while it waited
        // for its executor keeps that status and sends nothing.
        const JobStatus before = m_status.load();
        if (before != JobStatus::Pending || m_outcomeClaimed || m_returnBeforeRun) {
            m_returnBeforeRun = false;
            server->SetAgentAvailable(agent);
            // A job cancelled while it waited gives 0, as it needs no further run; one still
            // Pending but marked as returned gives -1.
            return (before == JobStatus::Cancelled || before == JobStatus::Completed) ? 0 : -1;
        }
        SetStatusLocked(JobStatus::Active);
        m_agent = agent;
        m_values.reset();

        if (!server->AgentHasServer(agent)) {
            SetStatusLocked(JobStatus::Failed);
            m_agent = nullptr;
            m_values.reset();
            server->SetAgentAvailable(agent);
            ACE_ERROR((LM_ERROR, ACE_TEXT("Job::Execute - no NetServer provided\n")));
            return -1;
        }

        m_agentName = source;
        m_startTime = QDateTime::currentDateTime().toString(kStartTimeFormat);
        m_values.reset();
        server->SetTaskAgent(m_taskID, m_agentName);
        // The payload is the agent's name and the start time, such as "node1|05/03/24 14:07:00".
        server->Broadcast(fhnr::STATUS_TASK_ASSIGNED, m_sessionID, m_taskID,
                          fhnr::EncodeText(m_agentName + QLatin1Char('|') + m_startTime), 3);

        // Session data and task data go from their files as the agent's socket takes them:
        // only the opening of each file happens under the locks.
        std::uint64_t size = 0;
        // Only when AssignSession returns false does the session go out, ahead of the task data
        // that belongs to it.
        if (!server->AssignSession(agentPtr, m_sessionID)) {
            const IJobServer::SessionInfo session = server->GetSessionInfo(m_sessionID);
            const int sent =
                server->SendSessionData(agent, m_sessionID, m_taskID,
                                        session.dataType + QLatin1Char('|') + session.name, &size);
            LogTaskMessage(
                LM_TRACE, source, m_sessionID, m_taskID,
                QStringLiteral("Send session information to agent - %1 bytes").arg(size));
            if (sent != 0) return FailSendLocked(agent, server);
        }

        // A type "Frame" with the description "12" gives "Frame|description:12".
        const QString taskText = server->GetTaskType(m_sessionID, m_taskID) +
                                 QStringLiteral("|description:") +
                                 server->GetTaskDescription(m_sessionID, m_taskID);
        const int sent = server->SendTaskData(agent, m_sessionID, m_taskID, taskText, &size);
        LogTaskMessage(LM_DEBUG, source, m_sessionID, m_taskID,
                       QStringLiteral("Sending task data to agent - %1 bytes").arg(size));
        if (sent != 0) return FailSendLocked(agent, server);

        // The render time counts from the execute packet.
        m_timer.reset(new QElapsedTimer);
        m_timer->start();
    }

    // Start wait: ends on the start report, or as soon as the job leaves Active.
    WaitWhile([this] { return !m_started.load() && m_status.load() == JobStatus::Active; },
              m_startWaitMs);

    bool timedOut = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Tested again under the lock, because a start report or an outcome may have arrived since
        // the wait ended. A claimed outcome must not be overwritten with Pending while its
        // listener call is still under way.
        if (!m_started.load() && m_status.load() == JobStatus::Active && !m_outcomeClaimed) {
            // Pending again without a "Set job status" record: the task is resubmitted.
            m_status.store(JobStatus::Pending);
            m_agent = nullptr;
            m_values.reset();
            timedOut = true;
        }
    }
    if (timedOut) {
        server->SendToAgent(agent, fhnr::AGENT_CMD_CANCELTASK, m_sessionID, m_taskID,
                            QByteArray());
        server->ReleaseAgentSessions(agent);
        // The agent stays with the job until its executor has put it back at the head of the
        // queue, so the resubmitted task is the next to run.
        LogTaskMessage(LM_TRACE, source, m_sessionID, m_taskID,
                       QStringLiteral("Task cannot be started by agent - resubmitting"));
        return -1;
    }

    // A short job may have ended during the start wait already. Otherwise this wait has no time
    // limit, so whatever notices a lost agent has to change the status to free this thread.
    if (m_status.load() == JobStatus::Active) {
        LogTaskMessage(LM_TRACE, source, m_sessionID, m_taskID,
                       QStringLiteral("Task active - wait for end"));
        WaitWhile([this] { return m_status.load() == JobStatus::Active; }, -1);
    }

    // Read once, so that the log lines and the return value agree even if the status changes
    // meanwhile.
    const JobStatus status = m_status.load();
    LogTaskMessage(LM_TRACE, source, m_sessionID, m_taskID,
                   QStringLiteral("Task ended : status = %1").arg(JobStatusName(status)));
    if (status != JobStatus::Completed) {
        QString why;
        if (server->AgentClosed(agent))
            why = QStringLiteral("Lost connection to agent whilst executing task");
        else if (status == JobStatus::Cancelled)
            why = QStringLiteral("Task cancelled by agent");
        else if (status != JobStatus::Pending)
            why = QStringLiteral("Task terminated unexpectedly");
        else
            why = QStringLiteral("Task incomplete - resubmitting");
        LogTaskMessage(LM_TRACE, source, m_sessionID, m_taskID, why);
    }

    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_agent = nullptr;
        m_values.reset();
    }
    // The executor frees the agent once the job is back in its queue (a returned job at the
    // head), so the scheduler never gives the agent another job first.
    return (status == JobStatus::Completed || status == JobStatus::Cancelled) ? 0 : -1;
}
