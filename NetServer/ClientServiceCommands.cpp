// ClientService: client commands, list requests, text commands and monitor flags, and the
// task text record of INFO_TASK_DETAILS.
//
// Commands that change the server's paths or stop it are taken only from administration
// hosts (loopback or the configured list). Cancel and destroy broadcast their events only
// when they changed something. Values in the task text record escape '%', '#' and '@' so a
// description can never forge a key.
#include <ace/Log_Msg.h>

#include <QDir>

#include "NetServer/ClientService.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/TaskDetails.h"
#include "NetServer/TaskListSnapshot.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

// Closes a full task list. RecordValue leaves '|' alone, so this text reaches the client exactly
// as written here, and a client can compare the description with it.
const QString kTerminatorDescription = QStringLiteral("LastTask|NullTerminator|RefreshingTasks");

// Unknown sessions a connection has been told about in the log; one record each is enough,
// and a peer inventing session ids cannot make the set grow beyond this.
constexpr std::size_t kMostUnknownSessionsLogged = 64;

// Texts end at their first NUL; '%', '#' and '@' are escaped.
QString RecordValue(const QString& text) {
    // indexOf returns -1 when there is no NUL, and the whole text is kept; "ab", NUL, "cd" becomes
    // "ab".
    QString value = text.left(text.indexOf(QChar(0)) < 0 ? text.size() : text.indexOf(QChar(0)));
    // '%' has to be replaced first. The two later replacements insert '%' themselves, and escaping
    // it after them would turn '#' into "%2523" instead of "%23". In this order "50%#1" becomes
    // "50%25%231".
    value.replace(QLatin1Char('%'), QStringLiteral("%25"));
    value.replace(QLatin1Char('#'), QStringLiteral("%23"));
    value.replace(QLatin1Char('@'), QStringLiteral("%40"));
    return value;
}

// Prints the 32-bit pattern as an unsigned number, so a negative value never puts a minus sign in
// the record: -1 is written as 4294967295.
QString Unsigned(int value) {
    return QString::number(static_cast<std::uint32_t>(value));
}

}  // namespace

// --- task text record --------------------------------------------------------------------

QString ClientService::TaskRecordText(const TaskDetails& d) {
    QString text = QStringLiteral("#Description@") + RecordValue(d.description) +
                   QStringLiteral("#Progress@") + QString::asprintf("%g", double(d.progress));
    // Which keys appear, and in what order, depends on the status: an active task puts StartTime
    // before Status, a completed one puts Status last. There is no default branch, so a status
    // value outside these six leaves the Status key out while the rest of the record is still
    // written.
    switch (d.status) {
        case TaskDetails::Pending:
            text += QStringLiteral("#Status@Pending");
            break;
        case TaskDetails::Paused:
            text += QStringLiteral("#Status@Paused");
            break;
        case TaskDetails::Active:
            // The enumerator is Active but the word sent is "Running"; clients see the word.
            text += QStringLiteral("#StartTime@") + RecordValue(d.startTime) +
                    QStringLiteral("#Status@Running#Agent@") + RecordValue(d.agent);
            break;
        case TaskDetails::Completed:
            text += QStringLiteral("#RenderTime@") + Unsigned(d.renderTime) +
                    QStringLiteral("#Agent@") + RecordValue(d.agent) +
                    QStringLiteral("#Status@Completed");
            break;
        case TaskDetails::Failed:
            text += QStringLiteral("#Status@Failed");
            break;
        case TaskDetails::Cancelled:
            text += QStringLiteral("#Status@Cancelled");
            break;
    }
    // Written for all statuses, so these three keys are present even when nothing went wrong; an
    // empty message leaves "#ErrorMessage@" with nothing behind it.
    text += QStringLiteral("#Warning@") + Unsigned(d.warning) + QStringLiteral("#ErrorCode@") +
            Unsigned(d.errorCode) + QStringLiteral("#ErrorMessage@") + RecordValue(d.errorMessage);
    return text;
}

// Builds the record OnReqTaskList puts behind the last real task, so the client can tell that the
// list is complete. It is recognised by its description; because its status is Completed, its text
// also carries the RenderTime and Agent keys, filled from whatever a new TaskDetails holds.
TaskDetails ClientService::TaskListTerminator() {
    TaskDetails terminator;
    terminator.description = kTerminatorDescription;
    terminator.status = TaskDetails::Completed;
    return terminator;
}

namespace {

// A task list as a reply source: the list is a picture taken under the server lock; each piece
// makes and encodes the next few records.
class TaskDetailsSource : public ReplySource {
public:
    // The list may be null, in which case the reply consists of the further records alone. With
    // both present, the further records follow the listed ones.
    TaskDetailsSource(std::shared_ptr<const TaskListSnapshot> list,
                      std::vector<TaskDetails> further)
        : m_list(std::move(list)), m_further(std::move(further)) {}

    // Appends whole packets until the buffer holds at least maxBytes. The size is tested before
    // each record, not after, so a piece can run over the limit by part of one packet: with
    // maxBytes 1000 and packets of 400 bytes, three are appended and the piece has 1200. Finished
    // comes from a separate call after the last record and adds nothing to the buffer.
    Piece NextPiece(std::size_t maxBytes, QByteArray* out) override {
        // m_next counts through both sources as if they were one. With 3 listed tasks and 1
        // further record, positions 0 to 2 come from the snapshot and position 3 is m_further[0].
        const std::size_t listed = m_list ? m_list->Size() : 0;
        if (m_next >= listed + m_further.size()) {
            // Drops the snapshot as soon as the reply is done rather than when the source itself
            // goes away. With both sources emptied the total is 0, so a further call lands here
            // again and answers Finished once more.
            m_list.reset();
            // Assigning a new vector gives the storage back; clear() would keep its capacity.
            m_further = std::vector<TaskDetails>();
            return Piece::Finished;
        }
        while (m_next < listed + m_further.size() &&
               static_cast<std::size_t>(out->size()) < maxBytes) {
            const TaskDetails details =
                m_next < listed ? m_list->At(m_next) : m_further[m_next - listed];
            out->append(ClientService::TaskDetailsPacket(details).ToBytes());
            ++m_next;
        }
        return Piece::Ready;
    }

private:
    // Shared ownership keeps the picture alive between pieces, long after the request handler that
    // took it has returned.
    std::shared_ptr<const TaskListSnapshot> m_list;
    std::vector<TaskDetails> m_further;
    // Position of the next record to encode. It only moves forward, so a source serves one reply
    // and cannot be rewound.
    std::size_t m_next = 0;
};

}  // namespace

// The one way to get a task list source from outside this file, since its class is local here.
// Both arguments are moved in, so the source owns what it needs until the reply has drained.
std::shared_ptr<ReplySource> ClientService::TaskDetailsReply(
    std::shared_ptr<const TaskListSnapshot> list, std::vector<TaskDetails> further) {
    return std::make_shared<TaskDetailsSource>(std::move(list), std::move(further));
}

// The session and task ids travel in the packet header and not in the text record. Single records
// and list pieces are both built here, which keeps them identical on the wire.
fhnr::Packet ClientService::TaskDetailsPacket(const TaskDetails& details) {
    return fhnr::MakePacket(fhnr::INFO_TASK_DETAILS, details.sessionID, details.taskID, 0,
                            fhnr::EncodeText(TaskRecordText(details)));
}

void ClientService::send_task_details(const TaskDetails& details) {
    send_packet(TaskDetailsPacket(details));
}

// --- sessions, tasks and their data ------------------------------------------------------

int ClientService::OnCreateSession(const fhnr::Packet& packet) {
    // The name is stored and broadcast as decoded; PeerText is applied just for the log. The event
    // goes out after CreateSession has returned, so a listener reacting to it does not get ahead
    // of the creation.
    const fhnr::PacketHeader& h = packet.header;
    QString name;
    fhnr::DecodeText(packet.payload, &name);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Create session '%1'").arg(PeerText(name)));
    // Without a server the command is logged and dropped, and still counts as handled. The other
    // handlers treat a null m_server in much the same way.
    if (!m_server) return 0;
    m_server->Sessions()->CreateSession(h.sessionID, name);
    m_server->Registries().Broadcast(fhnr::EVENT_SESSION_CREATED, h.sessionID, h.taskID,
                                     fhnr::EncodeText(name), fhnr::kServerNotificationMask);
    return 0;
}

int ClientService::OnDestroySession(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Destroy session"));
    // The request goes to the server object, not straight to the session store, and this handler
    // broadcasts no event of its own.
    if (m_server) m_server->DestroySession(h.sessionID);
    return 0;
}

// Returns true when the caller must drop the data. It uses m_server unchecked, so callers test
// that pointer first.
bool ClientService::RefusedForUnknownSession(const fhnr::PacketHeader& h, const QString& what) {
    if (m_server->Sessions()->HasSession(h.sessionID)) return false;
    // Reported before the log filter below, so a refusal reaches the flush barrier even when it
    // leaves no log record; otherwise a later ConnectionFlush could claim that everything was
    // stored.
    m_server->Flushes().WriteFailed(this);
    // The size is tested first, so once 64 sessions are in the set nothing more is inserted and
    // the 65th stays unlogged. Below that limit, insert().second is false for a session already
    // recorded, which silences repeats.
    if (m_unknownSessionsLogged.size() >= kMostUnknownSessionsLogged ||
        !m_unknownSessionsLogged.insert(h.sessionID).second)
        return true;
    LogTaskMessage(LM_WARNING, m_name, h.sessionID, h.taskID,
                   QStringLiteral("%1 not saved: unknown session %2 (never created, or already "
                                  "removed); further data for it from this connection is refused "
                                  "without another record")
                       .arg(what, h.sessionID.toWString()));
    return true;
}

int ClientService::OnSetSessionData(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    ReceivedData data = Received(packet);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Set session data '%1', %2 bytes")
                       .arg(PeerText(data.text))
                       .arg(data.Size()));
    if (!m_server) return 0;
    // Empty data is let through even for an unknown session; the refusal applies just when there
    // are bytes that would be lost.
    if (data.Size() != 0 && RefusedForUnknownSession(h, QStringLiteral("Session data"))) return 0;
    // Comes after the refusal test, so refused data leaves the registries untouched, and before
    // the store call, so the release has happened when the new data goes in.
    m_server->Registries().ReleaseSession(h.sessionID);
    SessionsManager* store = m_server->Sessions();
    // A streamed payload is handed over as a file and data.file must not be used afterwards; a
    // payload held in memory is passed as pointer and size into data.bytes, which lives until this
    // handler returns.
    const bool stored = data.streamed
                            ? store->SetSessionData(h.sessionID, std::move(data.file), data.text)
                            : store->SetSessionData(h.sessionID, data.bytes.data(),
                                                    std::size_t(data.bytes.size()), data.text);
    // A failed store is not answered here. It is noted for this connection, and the client learns
    // of it from the answer to its next ConnectionFlush.
    if (!stored) m_server->Flushes().WriteFailed(this);
    return 0;
}

int ClientService::OnSetResourceData(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    ReceivedData data = Received(packet);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Set resource data '%1', %2 bytes")
                       .arg(PeerText(data.text))
                       .arg(data.Size()));
    if (!m_server) return 0;
    // Unlike session data, an empty resource is refused too when the session is unknown: there is
    // no size test in front of this check.
    if (RefusedForUnknownSession(h, QStringLiteral("Resource '%1'").arg(PeerText(data.text))))
        return 0;
    SessionsManager* store = m_server->Sessions();
    const bool stored = data.streamed
                            ? store->SetResourceData(h.sessionID, data.text, std::move(data.file))
                            : store->SetResourceData(h.sessionID, data.text, data.bytes.data(),
                                                     std::size_t(data.bytes.size()));
    if (!stored) m_server->Flushes().WriteFailed(this);
    return 0;
}

int ClientService::OnCreateTask(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    // The description names the result's file: a NUL inside it would cut that name short
    // unnoticed, so each one is replaced (and said so) instead.
    QString description;
    fhnr::DecodeWholeText(packet.payload, &description);
    // Counted before the replacement, which removes the characters being counted; the log needs
    // the number.
    const qsizetype nuls = description.count(QChar(0));
    if (nuls > 0) {
        // One character replaces one, so the length stays the same: "a", NUL, "b" still has three
        // characters. From here on the trace, the store and the broadcast event all use the
        // replaced text, so they agree on the task's name.
        description.replace(QChar(0), QChar::ReplacementCharacter);
        LogTaskMessage(LM_WARNING, m_name, h.sessionID, h.taskID,
                       QStringLiteral("Task description holds %1 NUL character(s), each replaced "
                                      "by U+FFFD: '%2'")
                           .arg(nuls)
                           .arg(PeerText(description)));
    }
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Create task '%1'").arg(PeerText(description)));
    if (!m_server) return 0;
    m_server->Sessions()->CreateTask(h.sessionID, h.taskID, description);
    m_server->Registries().Broadcast(fhnr::EVENT_TASK_CREATED, h.sessionID, h.taskID,
                                     fhnr::EncodeText(description),
                                     fhnr::kTaskNotificationMask);
    return 0;
}

// Shares RunTaskCommand with OnCancelTask; the two differ just in log text, queue method and
// event.
int ClientService::OnDestroyTask(const fhnr::Packet& packet) {
    return RunTaskCommand(packet.header, QStringLiteral("Destroy task"),
                          &ServerQueue::DestroyTask, fhnr::EVENT_TASK_DESTROYED);
}

int ClientService::OnSetTaskData(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    ReceivedData data = Received(packet);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Set task data (%1 bytes, '%2')")
                       .arg(data.Size())
                       .arg(PeerText(data.text)));
    if (!m_server) return 0;
    SessionsManager* store = m_server->Sessions();
    // Two parties are told about the refusal: RefusedForUnknownSession notes the failed write for
    // this connection's flush, and RefuseTaskData gives the store the reason for this particular
    // task. As with session data, an empty payload skips the check.
    if (data.Size() != 0 && RefusedForUnknownSession(h, QStringLiteral("Task data"))) {
        store->RefuseTaskData(h.sessionID, h.taskID, data.text,
                              QStringLiteral("its session is unknown"));
        return 0;
    }
    FlushBarrier& flushes = m_server->Flushes();
    // Staging does not wait for the write to finish. The outcome arrives later through the
    // callback from StagedWriteOutcome(this), so no success or failure is known at this point, and
    // the handler can go on to the next packet.
    const GroupCommit::Ticket ticket =
        data.streamed ? store->StageTaskData(h.sessionID, h.taskID, std::move(data.file), data.text,
                                             flushes.StagedWriteOutcome(this))
                      : store->StageTaskData(h.sessionID, h.taskID, data.bytes.data(),
                                             std::size_t(data.bytes.size()), data.text,
                                             flushes.StagedWriteOutcome(this));
    // Registers the ticket under this connection. Without it a ConnectionFlush would have no
    // record that this write is still outstanding and could answer before the task data is on
    // disk.
    flushes.Staged(this, ticket);
    return 0;
}

int ClientService::OnExecuteTask(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: Execute task"));
    QString options;
    fhnr::DecodeText(packet.payload, &options);
    if (!m_server) return 0;
    // The options text is passed on without being logged; the trace record above shows just the
    // session and task.
    m_server->ExecuteTask(h.sessionID, h.taskID, false, options);
    return 0;
}

// --- results and session replies ---------------------------------------------------------

int ClientService::OnReqTaskResult(const fhnr::Packet& packet) {
    const fhnr::PacketHeader& h = packet.header;
    QByteArray result;
    // The result stays empty without a server, and the reply is sent all the same with a length of
    // 0, so the requester is not left waiting. The header repeats the ids and the parameter of the
    // request, which lets the client match the answer to its question.
    if (m_server) result = m_server->Sessions()->ReadResult(h.sessionID, h.taskID, h.parameter);
    fhnr::PacketHeader reply(fhnr::STATUS_TASK_RESULT);
    reply.sessionID = h.sessionID;
    reply.taskID = h.taskID;
    reply.parameter = h.parameter;
    reply.dataLength = static_cast<std::uint32_t>(result.size());
    // The one handler here that hands a send failure to its caller as -1. ACE's %p works like
    // perror and adds the text of the last system error to the message.
    if (send_packet(reply, result.constData()) == -1) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("STATUS_TASK_RESULT")));
        return -1;
    }
    return 0;
}

int ClientService::OnReqSessionResults(const fhnr::Packet& packet) {
    // The store sends the replies itself, through the connection passed to it.
    if (m_server) m_server->Sessions()->SendSessionResults(packet.header.sessionID, this);
    return 0;
}

int ClientService::OnReqSessionTasks(const fhnr::Packet& packet) {
    if (m_server) m_server->Sessions()->SendSessionTasks(packet.header.sessionID, this);
    return 0;
}

int ClientService::OnReqSessionList(const fhnr::Packet& packet) {
    if (!m_server) return 0;
    // A null session id in the request means the whole list; any other id asks for the details of
    // that session.
    if (!packet.header.sessionID.isNull())
        m_server->Sessions()->SendSessionDetails(this, packet.header.sessionID);
    else
        m_server->Sessions()->SendSessionList(this);
    return 0;
}

// --- task flow ---------------------------------------------------------------------------

int ClientService::OnPauseTask(const fhnr::Packet& packet) {
    std::uint32_t value = 0;
    fhnr::DecodeValue(packet.payload, &value);
    // Any nonzero value is passed on as true. The queue is given the task id alone, not the
    // session.
    if (m_server) m_server->Queue()->PauseTask(packet.header.taskID, value != 0);
    return 0;
}

int ClientService::OnSwapTasks(const fhnr::Packet& packet) {
    // One task of the pair comes from the header and the other from the payload.
    fhnr::Uuid other;
    fhnr::DecodeIdentifier(packet.payload, &other);
    if (m_server) m_server->Queue()->SwapTasks(packet.header.taskID, other);
    return 0;
}

int ClientService::OnCancelTask(const fhnr::Packet& packet) {
    return RunTaskCommand(packet.header, QStringLiteral("Cancel task"),
                          &ServerQueue::CancelTask, fhnr::EVENT_TASK_CANCELLED);
}

int ClientService::OnDestroyTasks(const fhnr::Packet& packet) {
    return RunTasksCommand(packet, QStringLiteral("Destroy tasks"), &ServerQueue::DestroyTasks,
                           fhnr::EVENT_TASKS_DESTROYED);
}

int ClientService::OnCancelTasks(const fhnr::Packet& packet) {
    return RunTasksCommand(packet, QStringLiteral("Cancel tasks"), &ServerQueue::CancelTasks,
                           fhnr::EVENT_TASKS_CANCELLED);
}

// The command is a pointer to a ServerQueue method that takes a session and a task id and returns
// whether it changed something. A false result ends the matter quietly: no event and no answer to
// the client.
int ClientService::RunTaskCommand(const fhnr::PacketHeader& h, const QString& what,
                                  TaskCommand command, std::uint32_t event) {
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID, QStringLiteral("CLIENT_CMD: ") + what);
    if (!m_server) return 0;
    if ((m_server->Queue()->*command)(h.sessionID, h.taskID))
        m_server->Registries().Broadcast(event, h.sessionID, h.taskID, QByteArray(),
                                         fhnr::kTaskNotificationMask);
    return 0;
}

int ClientService::RunTasksCommand(const fhnr::Packet& packet, const QString& what,
                                   TasksCommand command, std::uint32_t event) {
    const fhnr::PacketHeader& h = packet.header;
    if (!m_server) return 0;
    std::vector<fhnr::Uuid> ids;
    fhnr::DecodeList(packet.payload, &ids);
    LogTaskMessage(LM_TRACE, m_name, h.sessionID, h.taskID,
                   QStringLiteral("CLIENT_CMD: %1 (%2)").arg(what).arg(ids.size()));
    // Here the queue is passed as the first argument, unlike the member pointer call in
    // RunTaskCommand. The result names the tasks really changed, and the event carries that list
    // rather than the requested one: if 5 ids come in and 3 are changed, listeners see 3. Its task
    // id is null because several tasks are meant.
    const std::vector<fhnr::Uuid> changed = command(*m_server->Queue(), h.sessionID, ids);
    if (!changed.empty())
        m_server->Registries().Broadcast(event, h.sessionID, fhnr::Uuid(),
                                         fhnr::EncodeList(changed), fhnr::kTaskNotificationMask);
    return 0;
}

// --- lists -------------------------------------------------------------------------------

void ClientService::SendAgentDetails(const AgentDetails& details) {
    // The text has three parts joined by '@' in fixed order, without keys. Whether the agent is
    // enabled travels as the packet parameter, 1 or 0, and not in the text.
    const QByteArray payload =
        fhnr::EncodeText(details.dataType + QLatin1Char('@') + details.peerName + QLatin1Char('@') +
                         details.address);
    send_packet(fhnr::MakePacket(fhnr::INFO_AGENT_DETAILS, details.session, details.task,
                                 details.enabled ? 1 : 0, payload));
}

int ClientService::OnReqAgentList(const fhnr::Packet& packet) {
    if (!m_server) return 0;
    std::vector<AgentDetails> agents;
    m_server->Registries().GetAgentList(&agents);
    // One packet goes out per agent with no closing record, unlike the task list, and no agents
    // means no packet. ReqAgentNumbers gives a client the count.
    for (const AgentDetails& details : agents) SendAgentDetails(details);
    return 0;
}

int ClientService::OnReqTaskList(const fhnr::Packet& packet) {
    ServerQueue* queue = m_server ? m_server->Queue() : nullptr;
    if (!queue) return 0;
    const fhnr::Uuid& taskID = packet.header.taskID;
    // A task id asks for that task alone. The answer is a single record without the terminator,
    // passed as a further record beside a null list; when either lookup below fails, nothing is
    // sent.
    if (!taskID.isNull()) {
        TaskDetails details;
        if (m_server->IsKnownTask(taskID) && queue->GetTaskDetails(taskID, &details))
            SendReply(TaskDetailsReply(nullptr, {details}));
        return 0;
    }
    // One consistent picture of the queues, taken under the server lock at the cost of a
    // pointer per task; the records are made as the socket drains, a piece at a time, so a
    // list of many thousand tasks is never made or encoded whole, and never under the lock.
    SendReply(TaskDetailsReply(queue->TakeTaskList(), {TaskListTerminator()}));
    return 0;
}

// --- text commands and monitor flags -----------------------------------------------------

int ClientService::OnCommandString(const fhnr::Packet& packet) {
    QString text;
    fhnr::DecodeText(packet.payload, &text);
    LogTaskMessage(LM_TRACE, m_name, packet.header.sessionID, packet.header.taskID,
                   QStringLiteral("CLIENT_CMD: Command string '%1'").arg(PeerText(text)));
    RunTextCommand(packet, text);
    return 0;
}

// Matches the text against the start of each table entry, and whatever follows the word is the
// argument. Entries ending in a blank consume it, so "SetRenderBinPath /opt/bin" gives "/opt/bin";
// entries without one pass on everything behind the word. No entry is a prefix of another now, so
// their order does not matter, but a longer word beginning with an existing one would have to
// stand before it.
void ClientService::RunTextCommand(const fhnr::Packet& packet, const QString& text) {
    enum Word { Enable, Disable, Details, RenderBin, CommandLine, Numbers, Flush };
    static const struct {
        const char* word;
        Word id;
    } kWords[] = {
        {"EnableAgent", Enable},
        {"DisableAgent", Disable},
        {"ReqAgentDetails", Details},
        {"SetRenderBinPath ", RenderBin},
        {"SetAgentCommandLine ", CommandLine},
        {"ReqAgentNumbers ", Numbers},
        {"ConnectionFlush", Flush},
    };
    for (const auto& entry : kWords) {
        const QString word = QString::fromLatin1(entry.word);
        if (!text.startsWith(word, Qt::CaseSensitive)) continue;
        const QString argument = text.mid(word.size());
        // A known word without a server is dropped silently. An unknown word never gets this far
        // and is still logged below.
        if (!m_server) return;
        // Each case must return. Leaving the switch any other way would continue the loop and end
        // at the "Unknown command string" record although the command was carried out.
        switch (entry.id) {
            case Enable:
                m_server->Registries().EnableAgent(argument, true);
                return;
            case Disable:
                m_server->Registries().EnableAgent(argument, false);
                return;
            case Details: {
                AgentDetails details;
                // An agent that is not found gets no answer at all.
                if (m_server->Registries().GetAgentDetails(argument, &details))
                    SendAgentDetails(details);
                return;
            }
            case RenderBin:
                // Permission is settled before the argument is looked at, so a refused host never
                // reaches the path test.
                if (!AdminAllowed("SetRenderBinPath")) return;
                // A relative path would depend on the working directory of the server process,
                // which the sender cannot know.
                if (!QDir::isAbsolutePath(argument)) {
                    LogMessage(
                        LM_WARNING, m_name,
                        QStringLiteral("SetRenderBinPath refused - '%1' is not an absolute path")
                            .arg(PeerText(argument)));
                    return;
                }
                m_server->Sessions()->SetRenderBinPath(argument);
                return;
            case CommandLine:
                if (AdminAllowed("SetAgentCommandLine")) m_server->SetAgentCommandLine(argument);
                return;
            case Numbers: {
                std::vector<AgentDetails> agents;
                const std::uint32_t count =
                    static_cast<std::uint32_t>(m_server->Registries().GetAgentList(&agents));
                send_packet(fhnr::MakePacket(fhnr::INFO_AGENT_NUMBERS, fhnr::Uuid(), fhnr::Uuid(),
                                             0, fhnr::EncodeValue(count)));
                return;
            }
            case Flush: {
                // Clients use the flush as a barrier: every task they queued before it must be
                // on disk when the answer arrives, so a crash after it loses none of them. When
                // something could not be stored the answer says so (parameter 1) instead.
                fhnr::PacketHeader answer(fhnr::INFO_CONNECTION_FLUSH);
                // The flush has to return before the answer is sent, since its result decides the
                // parameter. This is where earlier WriteFailed reports and staged tickets of this
                // connection take effect.
                answer.parameter =
                    m_server->Flushes().Flush(this) ? fhnr::kFlushStored : fhnr::kFlushNotStored;
                send_packet(answer, nullptr);
                return;
            }
        }
    }
    // Reached just when no table entry matched, because each match returns from inside the loop.
    LogTaskMessage(LM_ERROR, m_name, packet.header.sessionID, packet.header.taskID,
                   QStringLiteral("Unknown command string '%1' received").arg(PeerText(text)));
}

int ClientService::OnMonitorSetFlags(const fhnr::Packet& packet) {
    std::uint32_t value = 0;
    fhnr::DecodeValue(packet.payload, &value);
    LogMessage(LM_TRACE, m_name,
               QStringLiteral("CLIENT_MONITOR: Set flags %1").arg(value, 8, 16, QLatin1Char('0')));
    // Adds bits and keeps those already set: 0x01 with a request of 0x04 becomes 0x05. The change
    // is one atomic step, so simultaneous changes cannot lose each other's bits. The log shows the
    // request as eight hex digits, here 00000004.
    m_monitorFlags.fetch_or(value);
    return 0;
}

int ClientService::OnMonitorClearFlags(const fhnr::Packet& packet) {
    std::uint32_t value = 0;
    fhnr::DecodeValue(packet.payload, &value);
    LogMessage(
        LM_TRACE, m_name,
        QStringLiteral("CLIENT_MONITOR: Clear flags %1").arg(value, 8, 16, QLatin1Char('0')));
    // The counterpart of setting: the bits named are removed and the rest stay, so 0x05 with a
    // request of 0x04 becomes 0x01. Clearing a bit that is not set changes nothing.
    m_monitorFlags.fetch_and(~value);
    return 0;
}

int ClientService::send_resource_data(const fhnr::Uuid& session, const QString& name) {
    // A resource that cannot be read gets the answer of one the session does not have (no
    // bytes), which the agent reports as missing; the log says why.
    SessionsManager::StoredFile file;
    QString missing;
    if (m_server) file = m_server->Sessions()->OpenResource(session, name, &missing);
    // Without a server the same empty answer goes out, but with no log record, as no lookup was
    // made and there is no reason to report. The test has to come before the file is moved into
    // SendWithFile.
    if (m_server && !file.IsOpen()) {
        LogTaskMessage(LM_WARNING, m_name, session, fhnr::Uuid(),
                       QStringLiteral("Resource %1 answered as missing: %2").arg(name, missing));
    }
    fhnr::PacketHeader header(fhnr::AGENT_CMD_SETRESOURCEDATA);
    header.sessionID = session;
    // The payload encodes the name with an empty body; the content comes from the file handed over
    // beside it.
    return SendWithFile(header, fhnr::EncodeResource(name, QByteArray()), std::move(file),
                        QStringLiteral("resource '%1'").arg(name), "AGENT_CMD_SETRESOURCEDATA");
}
