// ClientService: the connection messages and the reports an agent sends about its task.
//
// An agent report acts only when it comes from a registered agent and names the job that
// this agent is running (a resource request: a session the agent holds or runs a task of);
// anything else is logged and ignored, so one peer can never complete, fail or feed results
// into another agent's task.
//
// The job a report names is this connection's active job. It is used under the server
// lock, which keeps the queues from discarding it while the report is applied; the job's
// own operations report to the server without the job's lock (lock order: server lock,
// job, registries, monitors, connection).
#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "NetServer/ClientAcceptor.h"
#include "NetServer/ClientService.h"
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

using ServerGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Text and code are used together in FailActiveJobOnClose for the job, the stored task error and
// the broadcast, so a lost connection reads the same in all three.
const QString kAgentConnectionLost = QStringLiteral("Agent connection lost");
constexpr int kAgentConnectionLostCode = -1;

// Pads to eight hex digits with zeros: 255 gives 000000ff, or 000000FF with upper set. Callers
// write the 0x prefix themselves, so upper never turns it into 0X.
QString Hex8(std::uint32_t value, bool upper) {
    QString text = QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0'));
    return upper ? text.toUpper() : text;
}

// A report about a task whose job this connection does not run.
void LogNoOwner(const QString& source, const fhnr::Uuid& task) {
    LogMessage(LM_ERROR, source,
               QStringLiteral("Unable to locate owner for task %1").arg(UuidToString(task)));
}

}  // namespace

// --- connection messages -----------------------------------------------------------------

int ClientService::OnClientConnect(const fhnr::Packet& packet) {
    QString peerName;
    fhnr::DecodeText(packet.payload, &peerName);
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_textLock, -1);
        // Both names are set before the version is checked, so that the refusal below is logged
        // under the peer's own name. m_name is built from the name and the address, as in "PC1
        // (address)".
        m_peerName = peerName;
        m_name = m_peerName + QStringLiteral(" (") + m_address + QLatin1Char(')');
    }

    if (packet.header.version != fhnr::PACKET_VERSION) {
        LogMessage(LM_ERROR, m_name,
                   QStringLiteral("Refused connection - invalid packet version (0x%1)")
                       .arg(Hex8(packet.header.version, true)));
        // A refusal is an answer, not a handler failure, hence the 0. The early return leaves
        // m_connectAccepted, the payload limit and the monitor registration untouched.
        send_packet(fhnr::PacketHeader(fhnr::CLIENT_CONNECT_REFUSED), nullptr);
        return 0;
    }
    LogMessage(LM_TRACE, m_name, QStringLiteral("Connection accepted"));
    m_connectAccepted = true;
    if (m_acceptor) m_acceptor->LoggedIn(this);
    if (m_incoming) SetLoggedInShare(false);
    // The limit is lifted only once the version has been accepted; a refused peer stays under the
    // limit it had.
    SetPayloadLimit(fhnr::PacketFramer::kNoPayloadLimit);
    send_packet(fhnr::PacketHeader(fhnr::CLIENT_CONNECT_ACCEPTED), nullptr);
    // Comes after the accept packet, so that no broadcast made through this registration is sent
    // ahead of the answer. shared_from_this requires that the connection is already owned by a
    // shared_ptr.
    if (m_server) m_server->Registries().AddMonitorClient(shared_from_this());
    return 0;
}

int ClientService::OnClientDisconnect(const fhnr::Packet&) {
    LogMessage(LM_TRACE, m_name, QStringLiteral("CLIENT_DISCONNECT received"));
    send_packet(fhnr::PacketHeader(fhnr::CLIENT_DISCONNECT_ACK), nullptr);
    return 0;
}

int ClientService::OnAgentRegister(const fhnr::Packet& packet) {
    QString dataType;
    fhnr::DecodeText(packet.payload, &dataType);
    LogMessage(LM_TRACE, m_name,
               QStringLiteral("Agent registered - data type '%1'").arg(PeerText(dataType)));
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_textLock, -1);
        m_dataType = dataType;
    }
    if (m_server) {
        // Register first, then become Available, then wake the scheduler: when it looks for a free
        // agent, it finds this one both listed and ready. Waking it earlier could let it pass this
        // agent over.
        m_server->Registries().RegisterAgent(shared_from_this());
        m_state = Available;
        m_server->WakeScheduler();
    }
    return 0;
}

// Decides from the two ends of the connection whether an administrative command may run. A refusal
// is logged with the reason that Allows puts in why; without a server the answer is a silent no.
bool ClientService::AdminAllowed(const char* what) {
    if (!m_server) return false;
    QString why;
    // The casts presume that both addresses hold an IPv4 sockaddr_in.
    const auto* peerEnd = static_cast<const sockaddr_in*>(m_remoteAddr.get_addr());
    const auto* ownEnd = static_cast<const sockaddr_in*>(m_localAddr.get_addr());
    if (m_server->Admins().Allows(*peerEnd, *ownEnd, &why)) return true;
    LogMessage(LM_WARNING, m_name,
               QStringLiteral("%1 refused - %2").arg(QString::fromLatin1(what), why));
    return false;
}

int ClientService::OnServerTerminate(const fhnr::Packet&) {
    LogMessage(LM_TRACE, m_name, QStringLiteral("SERVER_TERMINATE received"));
    if (m_server && AdminAllowed("SERVER_TERMINATE")) m_server->Terminate();
    return 0;
}

int ClientService::OnHostAppConnection(const fhnr::Packet&) {
    LogMessage(LM_TRACE, m_name, QStringLiteral("SERVER_HOSTAPPCONNECTION received"));
    if (m_server && AdminAllowed("SERVER_HOSTAPPCONNECTION")) m_server->SetHostAppConnection(this);
    return 0;
}

// Returns a copy made under m_textLock, because the connect handler may replace the text
// meanwhile. If the lock cannot be taken the result is an empty string. DataType and Name work the
// same way.
QString ClientService::PeerName() const {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_textLock, QString());
    return m_peerName;
}

QString ClientService::DataType() const {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_textLock, QString());
    return m_dataType;
}

QString ClientService::Name() const {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_textLock, QString());
    return m_name;
}

// --- agent reports -----------------------------------------------------------------------

Job* ClientService::OwnJob(const fhnr::Packet& packet, const char* what) {
    // Callers hold the server lock for as long as they use the returned pointer, since it is a raw
    // one. Null means that the report must not be applied; only the unregistered case is logged
    // here, a mismatch is left to the caller.
    if (!m_server || !m_server->Registries().IsRegisteredAgent(this)) {
        LogTaskMessage(
            LM_WARNING, m_name, packet.header.sessionID, packet.header.taskID,
            QStringLiteral("%1 from a connection that is not a registered agent - ignored")
                .arg(QString::fromLatin1(what)));
        return nullptr;
    }
    Job* job = ActiveJob();
    // Task and session must both match. If the agent has moved on from task A to task B, a late
    // report about A gives null and cannot touch B.
    if (job && job->m_taskID == packet.header.taskID && job->m_sessionID == packet.header.sessionID)
        return job;
    return nullptr;
}

// Only logs. m_state becomes Available through registration or when SetActiveJob clears the job,
// not on the agent's word.
int ClientService::OnAgentAvailable(const fhnr::Packet&) {
    if (m_state == Available) return 0;
    LogMessage(LM_TRACE, m_name, QStringLiteral("AGENT_STATUS: Status changed to available"));
    return 0;
}

int ClientService::OnAgentWorking(const fhnr::Packet&) {
    if (m_state == Working) return 0;
    // A connection that is not a registered agent cannot change its state to Working by sending
    // this message.
    if (!m_server || !m_server->Registries().IsRegisteredAgent(this)) return 0;
    LogMessage(LM_TRACE, m_name, QStringLiteral("AGENT_STATUS: Status changed to working"));
    m_state = Working;
    return 0;
}

int ClientService::OnTaskStarted(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("AGENT_STATUS: Started working on task - %1 result(s) expected")
                       .arg(h.parameter));
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKSTARTED");
    if (!job) return 0;
    // The job is marked as started before the monitors hear of it. The expected result count from
    // the header travels on to them as the broadcast's parameter.
    job->SetStarted();
    m_server->Registries().Broadcast(fhnr::STATUS_TASK_STARTED, h.sessionID, h.taskID, QByteArray(),
                                     fhnr::kTaskNotificationMask, h.parameter);
    return 0;
}

int ClientService::OnTaskProgress(const fhnr::Packet& packet) {
    float progress = 0;
    fhnr::DecodeFloat(packet.payload, &progress);
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKPROGRESS");
    // Progress may still arrive after a cancel, while the agent has yet to stop; it is dropped so
    // that a cancelled task shows no further movement.
    if (!job || job->Status() == JobStatus::Cancelled) return 0;
    m_server->TaskProgressUpdate(packet.header.sessionID, packet.header.taskID, progress);
    return 0;
}

int ClientService::OnTaskCompleted(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("AGENT_STATUS: Task completed"));
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKCOMPLETED");
    if (!job) {
        LogNoOwner(QStringLiteral("ClientService"), h.taskID);
        return 0;
    }
    // The IDs are copied before Complete runs, so the acknowledgement does not depend on what
    // completing does to the job.
    const fhnr::Uuid session = job->m_sessionID;
    const fhnr::Uuid task = job->m_taskID;
    job->Complete(h.parameter);
    fhnr::PacketHeader ack(fhnr::AGENT_CMD_TASKCOMPLETEDACK);
    ack.sessionID = session;
    ack.taskID = task;
    // A failed send returns -1 although the job is already complete; the completion is not undone.
    // A report without an owner has returned above and gets no acknowledgement.
    return send_packet(ack, nullptr) == 0 ? 0 : -1;
}

int ClientService::OnTaskError(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    QString message;
    std::uint32_t code = 0;
    // An empty payload is allowed: the code stays 0 and the message empty, and the task still
    // fails.
    if (!packet.payload.isEmpty()) fhnr::DecodeError(packet.payload, &message, &code);
    LogMessage(LM_WARNING, m_name,
               QStringLiteral("AGENT_STATUS: Error processing task : 0x%1 - %2")
                   .arg(Hex8(code, false), PeerText(message)));
    if (!m_server) return 0;
    {
        // The lock covers only the lookup and the change of the job. The steps after the block use
        // the header's IDs, which OwnJob has matched against the job, and no longer touch the job.
        ServerGuard guard(m_server->ServerLock());
        Job* job = OwnJob(packet, "AGENT_STATUS_TASKERROR");
        if (!job) {
            LogTaskMessage(
                LM_WARNING, m_name, h.sessionID, h.taskID,
                QStringLiteral("Error report for a task this agent does not run - ignored"));
            return 0;
        }
        // The job takes the code as a signed int, the store and the monitors as unsigned:
        // 0xFFFFFFFF is normally -1 here and 4294967295 in the broadcast.
        job->SetFailed(static_cast<int>(code), message);
    }
    m_server->Sessions()->SetTaskError(h.taskID, code, message);
    m_server->Registries().ReleaseSession(h.sessionID);
    // Sent last, when the job has failed and the error is recorded. The text is the message, a bar
    // and the decimal code: "disk full" with code 0x10 becomes "disk full|16".
    m_server->Registries().Broadcast(
        fhnr::EVENT_TASK_FAILED, h.sessionID, h.taskID,
        fhnr::EncodeText(message + QLatin1Char('|') + QString::number(code)),
        fhnr::kTaskNotificationMask);
    return 0;
}

int ClientService::OnTaskResult(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("AGENT_STATUS: Receiving task result %1").arg(h.parameter));
    if (!m_server) return 0;
    bool accepted = false;
    {
        // Checked under the server lock; the bytes are stored after it is released, so a
        // large result never holds up the scheduler and the executors.
        ServerGuard guard(m_server->ServerLock());
        Job* job = OwnJob(packet, "AGENT_STATUS_TASKRESULT");
        // A result for a job that has already reached a terminal status is dropped without a log
        // record; only a missing job is reported.
        accepted = job && !IsTerminalJobStatus(job->Status());
        if (!job) LogNoOwner(QStringLiteral("Internal"), h.taskID);
    }
    if (!accepted) return 0;
    QString error;
    // The payload comes either as a streamed file, which is moved on to the store, or as bytes in
    // memory. The flag streamed selects the matching overload below.
    ReceivedData data = Received(packet);
    const bool stored =
        data.streamed
            ? m_server->TaskResultReceived(h.sessionID, h.taskID, h.parameter, std::move(data.file),
                                           &error)
            : m_server->TaskResultReceived(h.sessionID, h.taskID, h.parameter,
                                           reinterpret_cast<const std::uint8_t*>(data.bytes.data()),
                                           static_cast<unsigned>(data.bytes.size()), &error);
    if (stored) return 0;
    // Not stored, so not announced: the job fails the task.
    ServerGuard guard(m_server->ServerLock());
    // The job is looked up again because the server lock was free during the store. The agent may
    // have lost or changed its job since, and then there is nothing left to fail.
    if (Job* job = OwnJob(packet, "AGENT_STATUS_TASKRESULT"))
        job->ResultNotStored(h.parameter, error);
    return 0;
}

bool ClientService::HoldsSession(const fhnr::Uuid& session) {
    if (!m_server || !m_server->Registries().IsRegisteredAgent(this)) return false;
    // Two ways to hold a session: the registry lists it for this agent, or the active job belongs
    // to it. The second covers a running task whose session is not listed.
    if (m_server->Registries().HoldsSession(this, session)) return true;
    // m_lock keeps SetActiveJob from replacing the job between the null test and the read of its
    // session.
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, false);
    return m_activeJob && m_activeJob->m_sessionID == session;
}

int ClientService::OnRequestResource(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    QString name;
    fhnr::DecodeText(packet.payload, &name);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("Agent requesting resource %1").arg(PeerText(name)));
    // Tests the session only, so an agent can ask for resources between two tasks of a session it
    // holds. An ignored request gets no reply and leaves the connection open, whereas a failed
    // send returns -1.
    if (!HoldsSession(h.sessionID)) {
        LogTaskMessage(
            LM_WARNING, m_name, h.sessionID, h.taskID,
            QStringLiteral("Resource request for a session this agent does not hold - ignored"));
        return 0;
    }
    return send_resource_data(h.sessionID, name) == 0 ? 0 : -1;
}

int ClientService::OnTaskWarning(const fhnr::Packet& packet) {
    std::uint32_t level = 0;
    fhnr::DecodeValue(packet.payload, &level);
    LogMessage(LM_TRACE, m_name,
               QStringLiteral("AGENT_STATUS: Task warning level set to %1").arg(level));
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKWARNING");
    // As with progress, a warning that arrives after a cancel is dropped.
    if (!job || job->Status() == JobStatus::Cancelled) return 0;
    m_server->TaskWarning(packet.header.sessionID, packet.header.taskID, level);
    return 0;
}

int ClientService::OnTaskReturned(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    // Without a task ID there is nothing to give back, so the message is passed over before it is
    // even logged.
    if (h.taskID.isNull()) return 0;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("Agent reports task cancelled"));
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKRETURNED");
    if (!job) return 0;
    // The agent lets go of its sessions before the job becomes Pending, so a job that is waiting
    // again does not find them still held by this agent. Unlike a cancel, nothing is broadcast
    // here.
    m_server->Registries().ReleaseAgentSessions(this);
    job->SetStatus(JobStatus::Pending);
    return 0;
}

int ClientService::OnTaskCancelled(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("AGENT_STATUS: Task cancelled"));
    if (!m_server) return 0;
    ServerGuard guard(m_server->ServerLock());
    Job* job = OwnJob(packet, "AGENT_STATUS_TASKCANCELLED");
    if (!job) {
        LogNoOwner(QStringLiteral("ClientService"), h.taskID);
        return 0;
    }
    // Copied before SetCancelled so that the broadcast needs nothing from the job afterwards.
    const fhnr::Uuid session = job->m_sessionID;
    const fhnr::Uuid task = job->m_taskID;
    job->SetCancelled();
    m_server->Registries().Broadcast(fhnr::EVENT_TASK_CANCELLED, session, task, QByteArray(),
                                     fhnr::kTaskNotificationMask);
    return 0;
}

// --- the active job ----------------------------------------------------------------------

void ClientService::SetActiveJob(Job* job) {
    {
        // Job, task ID and state change together under m_lock. The block ends before
        // WakeScheduler, so the scheduler is not called with the connection's lock held.
        ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
        m_activeJob = job;
        if (job) {
            // A copy of the ID, so that ActiveTaskId can answer without reaching into the job.
            m_activeTask = job->m_taskID;
            m_state = Working;
            LogTaskMessage(LM_TRACE, m_name, job->m_sessionID, job->m_taskID,
                           QStringLiteral("Setting active job"));
            return;
        }
        m_activeTask = fhnr::Uuid();
        // Closed is final: clearing the job of a closing connection must not offer it to the
        // scheduler as a free agent.
        if (m_state != Closed) m_state = Available;
        LogMessage(LM_TRACE, m_name, QStringLiteral("Clear active job"));
    }
    // The agent is free again: the scheduler need not wait for its next poll.
    if (m_server) m_server->WakeScheduler();
}

void ClientService::ClearActiveJob(Job* job) {
    {
        // The guard has its own block because SetActiveJob takes m_lock again and ACE_Thread_Mutex
        // is not recursive; holding it across the call could deadlock.
        ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
        // A late clear for an earlier job does nothing, so it cannot take away the job that the
        // agent runs now.
        if (m_activeJob != job) return;
    }
    // Between the test and the clear nobody assigns the agent: it is not Available while it
    // holds job.
    SetActiveJob(nullptr);
}

// Gives a null ID when no job is active, and also when the lock cannot be taken.
fhnr::Uuid ClientService::ActiveTaskId() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, fhnr::Uuid());
    return m_activeTask;
}

void ClientService::LogCloseRecord() {
    fhnr::Uuid session, task;
    {
        // The IDs are copied under the lock and logged after it. Without an active job both stay
        // null and the record is written all the same.
        ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
        if (m_activeJob) {
            session = m_activeJob->m_sessionID;
            task = m_activeJob->m_taskID;
        }
    }
    LogTaskMessage(LM_TRACE, m_name, session, task, QStringLiteral("Handle connection closed"));
}

// Reactor thread, closing. The job fails with its reason everywhere (store, queue
// documents, monitors); its executor, which holds its own reference to this connection,
// sees the change and finishes on its own thread, so closing never waits for it.
void ClientService::FailActiveJobOnClose() {
    // Most connections that close never ran a job (clients, monitors, a connect that only
    // probes): on the reactor thread they must not wait for the server lock, which a save or
    // a big command may hold.
    if (!m_server || !ActiveJob()) return;
    // Declared outside the locked block because the store and the monitors are told after the
    // server lock is released, when the job may no longer be used.
    fhnr::Uuid session, task;
    {
        ServerGuard serverGuard(m_server->ServerLock());
        // Read again under the server lock: the test above ran without it, and the job may have
        // finished or been cleared while this thread waited.
        Job* job = ActiveJob();
        if (!job) return;
        session = job->m_sessionID;
        task = job->m_taskID;
        const JobStatus status = job->Status();
        LogTaskMessage(LM_TRACE, m_name, session, task,
                       QStringLiteral("Active job, status = %1").arg(JobStatusName(status)));
        // Only a job that is running or paused fails with the connection. One that is already
        // completed, cancelled or back to Pending keeps its status.
        if (status != JobStatus::Active && status != JobStatus::Paused) return;
        job->SetFailed(kAgentConnectionLostCode, kAgentConnectionLost);
        // Confirms that the failure took effect; if the job ended up in another status, no failure
        // is recorded or announced.
        if (job->Status() != JobStatus::Failed) return;
    }
    // The cast turns -1 into 4294967295, so the monitors receive "Agent connection
    // lost|4294967295", the same unsigned form that OnTaskError sends.
    m_server->Sessions()->SetTaskError(task, static_cast<std::uint32_t>(kAgentConnectionLostCode),
                                       kAgentConnectionLost);
    m_server->Registries().Broadcast(
        fhnr::EVENT_TASK_FAILED, session, task,
        fhnr::EncodeText(kAgentConnectionLost + QLatin1Char('|') +
                         QString::number(static_cast<std::uint32_t>(kAgentConnectionLostCode))),
        fhnr::kTaskNotificationMask);
}
