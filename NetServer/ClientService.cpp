// ClientService: reading, sending and closing of one server connection.
//
// Reading never blocks the reactor: handle_input takes what the socket has, the framer keeps
// partial packets, and each complete packet is checked against its payload form before its
// handler runs. Handlers get whole packets, so "reading the payload" can no longer fail
// half-way; a payload that does not fit its form closes the connection instead.
//
// Sending: the send lock covers the empty-queue test, the direct send and the enqueue, so
// one packet is always one contiguous unit on the wire even when several threads send at
// once. What the socket does not take is queued and drained by handle_output; the reactor
// thread registers for writability itself and other threads ask the acceptor to do it.
//
// Closing never waits: a running job is failed and its executor, which holds its own
// reference to this connection, finishes on its own thread.
#include "NetServer/ClientService.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Reactor.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "NetServer/ClientAcceptor.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How much of a many-packet reply is encoded at a time.
constexpr std::size_t kReplyPieceBytes = 256 * 1024;
// Queued packets are joined into blocks of up to this size.
constexpr qsizetype kJoinBytes = 64 * 1024;

bool WouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == ENOBUFS || error == EINTR;
}

// The peer closed its end (a client that leaves right after its last command, with our
// reply or a notification still on the way): the connection is lost, which the reading side
// reports as "Connection lost", not a failure of the server's.
bool PeerLeft(int error) {
    return error == EPIPE || error == ECONNRESET;
}

}  // namespace

ClientService::ClientService(NetServerImpl* server, ACE_Reactor* reactor, ClientAcceptor* acceptor,
                             const ConnectionLimits& limits)
    : ACE_Event_Handler(reactor),
      m_server(server),
      m_acceptor(acceptor),
      m_limits(limits),
      m_lastInput(std::chrono::steady_clock::now()),
      m_budget(acceptor ? &acceptor->Budget() : nullptr) {}

ClientService::~ClientService() {
    if (m_stream.get_handle() != ACE_INVALID_HANDLE) m_stream.close();
}

ACE_HANDLE ClientService::get_handle() const {
    return m_stream.get_handle();
}

int ClientService::open() {
    m_state = New;
    // Until its CLIENT_CONNECT is accepted a peer may send nothing bigger than a connect.
    m_framer.SetPayloadLimit(fhnr::kMaxConnectPayload);
    if (m_stream.enable(ACE_NONBLOCK) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to set non-blocking")), -1);
    int noDelay = 1;
    m_stream.set_option(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (m_stream.get_remote_addr(m_remoteAddr) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to get remote address")),
                         -1);
    char host[64] = {};
    m_remoteAddr.get_host_addr(host, sizeof host);
    m_address =
        QStringLiteral("%1:%2").arg(QString::fromLatin1(host)).arg(m_remoteAddr.get_port_number());
    m_lastInput = std::chrono::steady_clock::now();
    if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
        ACE_ERROR_RETURN(
            (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to register client handler")), -1);
    return 0;
}

// --- reading -----------------------------------------------------------------------------

int ClientService::handle_input(ACE_HANDLE) {
    char buffer[kReadChunk];
    const ssize_t got = m_stream.recv(buffer, sizeof buffer);
    if (got < 0 && WouldBlock(ACE_OS::last_error())) return 0;
    if (got <= 0) {
        // Between packets the peer simply left; inside one its packet is lost.
        const bool midPacket = m_framer.MidPacket();
        m_state = Closed;
        LogMessage(midPacket ? LM_WARNING : LM_TRACE, m_name, QStringLiteral("Connection lost"));
        return -1;
    }
    m_lastInput = std::chrono::steady_clock::now();

    std::vector<fhnr::Packet> packets;
    const bool framed = m_framer.Feed(buffer, static_cast<std::size_t>(got), &packets);
    for (const fhnr::Packet& packet : packets) {
        if (m_closing) return -1;
        if (Dispatch(packet) < 0) return -1;
    }
    if (!framed) {
        LogMessage(
            LM_WARNING, m_name.isEmpty() ? m_address : m_name,
            QStringLiteral("Invalid packet (%1) - closing connection").arg(m_framer.Error()));
        return -1;
    }
    return 0;
}

bool ClientService::CloseIfStalled(std::chrono::steady_clock::time_point now) {
    if (m_closing || !m_framer.MidPacket()) return false;
    if (now - m_lastInput < std::chrono::milliseconds(m_limits.stallTimeoutMs)) return false;
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Connection stalled in the middle of a packet - closing connection"));
    reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK);
    return true;
}

int ClientService::Dispatch(const fhnr::Packet& packet) {
    const std::uint32_t code = packet.header.messageID;
    const QString source = m_name.isEmpty() ? m_address : m_name;
    if (!m_connectAccepted && code != fhnr::CLIENT_CONNECT) {
        LogMessage(LM_WARNING, source,
                   QStringLiteral("%1 before an accepted CLIENT_CONNECT - closing connection")
                       .arg(QString::fromLatin1(fhnr::MessageName(code))));
        return -1;
    }
    if (packet.payloadSkipped) return 0;
    if (!fhnr::PayloadFitsForm(code, packet.payload)) {
        LogMessage(LM_WARNING, source,
                   QStringLiteral("Malformed %1 payload (%2 bytes) - closing connection")
                       .arg(QString::fromLatin1(fhnr::MessageName(code)))
                       .arg(packet.payload.size()));
        return -1;
    }
    const Handler handler = HandlerFor(code);
    return handler ? (this->*handler)(packet) : 0;
}

ClientService::Handler ClientService::HandlerFor(std::uint32_t code) {
    using namespace fhnr;
    switch (code) {
        case CLIENT_CONNECT:
            return &ClientService::OnClientConnect;
        case CLIENT_DISCONNECT:
            return &ClientService::OnClientDisconnect;
        case AGENT_REGISTER:
            return &ClientService::OnAgentRegister;
        case SERVER_TERMINATE:
            return &ClientService::OnServerTerminate;
        case SERVER_HOSTAPPCONNECTION:
            return &ClientService::OnHostAppConnection;
        case AGENT_STATUS_AVAILABLE:
            return &ClientService::OnAgentAvailable;
        case AGENT_STATUS_WORKING:
            return &ClientService::OnAgentWorking;
        case AGENT_STATUS_TASKSTARTED:
            return &ClientService::OnTaskStarted;
        case AGENT_STATUS_TASKPROGRESS:
            return &ClientService::OnTaskProgress;
        case AGENT_STATUS_TASKCOMPLETED:
            return &ClientService::OnTaskCompleted;
        case AGENT_STATUS_TASKERROR:
            return &ClientService::OnTaskError;
        case AGENT_STATUS_TASKRESULT:
            return &ClientService::OnTaskResult;
        case AGENT_STATUS_REQUESTRESOURCE:
            return &ClientService::OnRequestResource;
        case AGENT_STATUS_TASKWARNING:
            return &ClientService::OnTaskWarning;
        case AGENT_STATUS_TASKRETURNED:
            return &ClientService::OnTaskReturned;
        case AGENT_STATUS_TASKCANCELLED:
            return &ClientService::OnTaskCancelled;
        case CLIENT_CMD_CREATESESSION:
            return &ClientService::OnCreateSession;
        case CLIENT_CMD_DESTROYSESSION:
            return &ClientService::OnDestroySession;
        case CLIENT_CMD_SETSESSIONDATA:
            return &ClientService::OnSetSessionData;
        case CLIENT_CMD_SETRESOURCEDATA:
            return &ClientService::OnSetResourceData;
        case CLIENT_CMD_CREATETASK:
            return &ClientService::OnCreateTask;
        case CLIENT_CMD_DESTROYTASK:
            return &ClientService::OnDestroyTask;
        case CLIENT_CMD_SETTASKDATA:
            return &ClientService::OnSetTaskData;
        case CLIENT_CMD_EXECUTETASK:
            return &ClientService::OnExecuteTask;
        case CLIENT_CMD_REQTASKRESULT:
            return &ClientService::OnReqTaskResult;
        case CLIENT_CMD_REQSESSIONRESULTS:
            return &ClientService::OnReqSessionResults;
        case CLIENT_CMD_REQSESSIONTASKS:
            return &ClientService::OnReqSessionTasks;
        case CLIENT_CMD_PAUSETASK:
            return &ClientService::OnPauseTask;
        case CLIENT_CMD_SWAPTASKS:
            return &ClientService::OnSwapTasks;
        case CLIENT_CMD_DESTROYTASKS:
            return &ClientService::OnDestroyTasks;
        case CLIENT_CMD_CANCELTASK:
            return &ClientService::OnCancelTask;
        case CLIENT_CMD_CANCELTASKS:
            return &ClientService::OnCancelTasks;
        case CLIENT_CMD_REQAGENTLIST:
            return &ClientService::OnReqAgentList;
        case CLIENT_CMD_REQTASKLIST:
            return &ClientService::OnReqTaskList;
        case CLIENT_CMD_REQSESSIONLIST:
            return &ClientService::OnReqSessionList;
        case CLIENT_CMD_STRING:
            return &ClientService::OnCommandString;
        case CLIENT_MONITOR_SETFLAGS:
            return &ClientService::OnMonitorSetFlags;
        case CLIENT_MONITOR_CLEARFLAGS:
            return &ClientService::OnMonitorClearFlags;
        default:
            return nullptr;
    }
}

// --- sending -----------------------------------------------------------------------------

bool ClientService::QueueLocked(const char* data, std::size_t length) {
    // The cap counts output waiting behind earlier output: one packet larger than the cap (a
    // big result) still goes to a peer that reads, but nothing piles up behind a peer that
    // does not.
    if (m_queuedBytes > 0 && m_queuedBytes + length > m_limits.maxQueuedBytes) {
        // The peer stopped reading: drop what it will never take and let the reactor close.
        LogMessage(
            LM_WARNING, m_name.isEmpty() ? m_address : m_name,
            QStringLiteral("Output queue over %1 bytes - peer not reading, closing connection")
                .arg(m_limits.maxQueuedBytes));
        DropOutputLocked();
        return false;
    }
    // Small packets (progress, events) join the last block: a queue of a million 52-byte
    // packets then costs about its bytes, not a heap block and a queue slot each.
    OutputItem* last = m_output.empty() ? nullptr : &m_output.back();
    if (last && !last->reply && last->bytes.size() + static_cast<qsizetype>(length) <= kJoinBytes &&
        (m_output.size() > 1 || m_outputHead == 0)) {
        last->bytes.append(data, static_cast<qsizetype>(length));
    } else {
        m_output.push_back(OutputItem{QByteArray(data, static_cast<qsizetype>(length)), nullptr});
    }
    m_queuedBytes += length;
    if (m_budget && m_budget->Take(length)) AskForBudgetCheck();
    return true;
}

int ClientService::send_data(const char* data, std::size_t length) {
    return SendUnit(data, length) == SendOutcome::Sent ? 0 : -1;
}

ClientService::SendOutcome ClientService::SendUnit(const char* data, std::size_t length) {
    bool mustWatch = false;
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, SendOutcome::AlreadyClosed);
        if (m_closed) return SendOutcome::AlreadyClosed;
        if (length == 0) return SendOutcome::Sent;
        std::size_t sent = 0;
        if (m_output.empty()) {
            const ssize_t n = ACE_OS::send(m_stream.get_handle(), data, length, MSG_NOSIGNAL);
            if (n < 0 && !WouldBlock(ACE_OS::last_error())) {
                // Nothing more is sent, and the reactor thread sees the shut-down socket and
                // closes the connection. Later sends fail quietly.
                const int error = ACE_OS::last_error();
                DropOutputLocked();
                ACE_OS::last_error(error);
                return PeerLeft(error) ? SendOutcome::PeerLeft : SendOutcome::Failed;
            }
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (sent == length) return SendOutcome::Sent;
            mustWatch = true;
        }
        if (!QueueLocked(data + sent, length - sent)) return SendOutcome::AlreadyClosed;
    }
    if (mustWatch) AskForOutput();
    return SendOutcome::Sent;
}

void ClientService::DropOutputLocked() {
    if (m_queuedBytes > 0 && m_budget) m_budget->Release(m_queuedBytes);
    m_output.clear();
    m_outputHead = 0;
    m_queuedBytes = 0;
    m_closed = true;
    ACE_OS::shutdown(m_stream.get_handle(), ACE_SHUTDOWN_BOTH);
}

void ClientService::AskForOutput() {
    if (m_acceptor && !m_acceptor->OnReactorThread()) {
        m_acceptor->WakeForOutput(shared_from_this());
        return;
    }
    WatchOutput();
}

void ClientService::WatchOutput() {
    {
        ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
        if (m_closed || m_output.empty()) return;
    }
    reactor()->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK);
}

int ClientService::handle_output(ACE_HANDLE) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, -1);
    while (!m_output.empty()) {
        if (m_output.front().reply) {
            if (PullReplyPieceLocked()) continue;
            break;  // waiting for its source: ResumeReplies watches again
        }
        const QByteArray& block = m_output.front().bytes;
        const std::size_t left = static_cast<std::size_t>(block.size()) - m_outputHead;
        const ssize_t n = ACE_OS::send(m_stream.get_handle(), block.constData() + m_outputHead,
                                       left, MSG_NOSIGNAL);
        if (n < 0) {
            if (WouldBlock(ACE_OS::last_error())) return 0;
            // The peer is gone; the read side reports it and closes the connection. Later
            // sends fail quietly instead of logging once per packet.
            DropOutputLocked();
            break;
        }
        m_queuedBytes -= static_cast<std::size_t>(n);
        if (m_budget) m_budget->Release(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < left) {
            m_outputHead += static_cast<std::size_t>(n);
            return 0;
        }
        m_output.pop_front();
        m_outputHead = 0;
    }
    reactor()->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    return 0;
}

bool ClientService::PullReplyPieceLocked() {
    const std::shared_ptr<ReplySource> reply = m_output.front().reply;
    QByteArray piece;
    switch (reply->NextPiece(kReplyPieceBytes, &piece)) {
        case ReplySource::Piece::Waiting:
            return false;
        case ReplySource::Piece::Finished:
            m_output.pop_front();
            return true;
        case ReplySource::Piece::Ready:
            break;
    }
    if (piece.isEmpty()) return true;
    const std::size_t length = static_cast<std::size_t>(piece.size());
    m_output.push_front(OutputItem{std::move(piece), nullptr});
    m_outputHead = 0;
    m_queuedBytes += length;
    if (m_budget && m_budget->Take(length)) AskForBudgetCheck();
    return true;
}

bool ClientService::send_reply(std::shared_ptr<ReplySource> reply) {
    if (!reply) return true;
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, false);
        if (m_closed) return false;
        m_output.push_back(OutputItem{QByteArray(), std::move(reply)});
    }
    AskForOutput();
    return true;
}

void ClientService::ResumeReplies() {
    AskForOutput();
}

std::size_t ClientService::QueuedBytes() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, 0);
    return m_queuedBytes;
}

void ClientService::AskForBudgetCheck() {
    if (m_acceptor) m_acceptor->CheckOutputBudgetSoon();
}

int ClientService::send_packet(const fhnr::PacketHeader& header, const void* data) {
    QByteArray unit(static_cast<qsizetype>(fhnr::PacketHeader::kSize + header.dataLength),
                    Qt::Uninitialized);
    header.Serialize(reinterpret_cast<std::uint8_t*>(unit.data()));
    if (header.dataLength != 0 && data)
        std::memcpy(unit.data() + fhnr::PacketHeader::kSize, data, header.dataLength);
    else if (header.dataLength != 0)
        std::memset(unit.data() + fhnr::PacketHeader::kSize, 0, header.dataLength);
    switch (SendUnit(unit.constData(), static_cast<std::size_t>(unit.size()))) {
        case SendOutcome::Sent:
            return 0;
        case SendOutcome::Failed:
            // Logged once: the connection is closed now, so later sends are quiet.
            ACE_ERROR((LM_ERROR, ACE_TEXT("%p - %08x\n"),
                       ACE_TEXT("ClientService::send_packet failed "), header.messageID));
            return -1;
        case SendOutcome::PeerLeft:
        case SendOutcome::AlreadyClosed:
            return -1;
    }
    return -1;
}

int ClientService::send_packet(fhnr::PacketHeader header, const QString& text, const void* data) {
    const QByteArray extra =
        data ? QByteArray::fromRawData(static_cast<const char*>(data),
                                       static_cast<qsizetype>(header.dataLength))
             : QByteArray(static_cast<qsizetype>(header.dataLength), '\0');
    const QByteArray payload = fhnr::EncodeCounted(text, extra);
    header.dataLength = static_cast<std::uint32_t>(payload.size());
    return send_packet(header, payload.constData());
}

int ClientService::send_packet(const fhnr::Packet& packet) {
    fhnr::PacketHeader header = packet.header;
    header.dataLength = static_cast<std::uint32_t>(packet.payload.size());
    return send_packet(header, packet.payload.constData());
}

// --- agent side --------------------------------------------------------------------------

Job* ClientService::ActiveJob() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, nullptr);
    return m_activeJob;
}

bool ClientService::IsAgentEnabled() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, false);
    return m_agentEnabled;
}

void ClientService::SetAgentEnabled(bool enabled) {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
    m_agentEnabled = enabled;
}

// --- closing -----------------------------------------------------------------------------

void ClientService::RequestClose() {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
    if (m_closed) return;
    DropOutputLocked();
}

int ClientService::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
    if (mask == ACE_Event_Handler::WRITE_MASK) return 0;
    if (m_closing) return 0;
    m_closing = true;
    // Keep this object alive until the end of this call, whatever the registries do.
    const ClientServicePtr self = shared_from_this();
    CloseNow();
    return 0;
}

void ClientService::CloseNow() {
    LogCloseRecord();
    if (m_server) {
        m_server->UnregisterAgent(this);
        m_server->RemoveMonitorClient(this);
    }
    m_state = Closed;
    FailActiveJobOnClose();

    {
        ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
        if (m_queuedBytes > 0 && m_budget) m_budget->Release(m_queuedBytes);
        m_closed = true;
        m_output.clear();
        m_outputHead = 0;
        m_queuedBytes = 0;
    }
    reactor()->remove_handler(this,
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    m_stream.close();
    m_state = Closed;

    if (m_server && m_server->ClearHostAppConnection(this)) m_server->Terminate();
    LogMessage(LM_TRACE, m_name, QStringLiteral("Deleting ClientService object"));
    if (m_acceptor) m_acceptor->Forget(this);
}
