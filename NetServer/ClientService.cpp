// ClientService: the server's side of one connection: its messages, its peer and its close.
//
// Reading, sending, the output cap and the stall timer are PacketLink's: handle_input takes
// what the socket has, and each complete packet is checked against its payload form before
// its handler runs. Handlers get whole packets, so "reading the payload" can no longer fail
// half-way; a payload that does not fit its form closes the connection instead. Other threads
// that queue output ask the acceptor to have the reactor thread watch the socket.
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

#include "ConnectionLane.h"
#include "NetServer/ClientAcceptor.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"



ClientService::ClientService(NetServerImpl* server, ACE_Reactor* reactor, ClientAcceptor* acceptor,
                             const ConnectionLimits& limits)
    : PacketLink(reactor, std::chrono::milliseconds(limits.stallTimeoutMs), limits.maxQueuedBytes,
                 CapRule::BehindEarlierOutput, acceptor ? &acceptor->Budget() : nullptr),
      m_server(server),
      m_acceptor(acceptor),
      m_limits(limits) {}

ClientService::~ClientService() = default;

int ClientService::open() {
    m_state = New;
    // Until its CLIENT_CONNECT is accepted a peer may send nothing bigger than a connect.
    SetPayloadLimit(fhnr::kMaxConnectPayload);
    if (peer().enable(ACE_NONBLOCK) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to set non-blocking")), -1);
    int noDelay = 1;
    peer().set_option(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (peer().get_remote_addr(m_remoteAddr) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to get remote address")),
                         -1);
    if (peer().get_local_addr(m_localAddr) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to get local address")),
                         -1);
    char host[64] = {};
    m_remoteAddr.get_host_addr(host, sizeof host);
    m_address =
        QStringLiteral("%1:%2").arg(QString::fromLatin1(host)).arg(m_remoteAddr.get_port_number());
    if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
        ACE_ERROR_RETURN(
            (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to register client handler")), -1);
    return 0;
}

// --- reading -----------------------------------------------------------------------------

int ClientService::handle_input(ACE_HANDLE) {
    std::vector<fhnr::Packet> packets;
    const ReadResult read = ReadPackets(&packets);
    if (read == ReadResult::WouldBlock) return 0;
    if (read == ReadResult::Ended) {
        // Between packets the peer simply left; inside one its packet is lost.
        m_state = Closed;
        LogMessage(MidPacket() ? LM_WARNING : LM_TRACE, m_name, QStringLiteral("Connection lost"));
        return -1;
    }
    for (const fhnr::Packet& packet : packets) {
        if (m_closing) return -1;
        if (Dispatch(packet) < 0) return -1;
    }
    if (read == ReadResult::Invalid) {
        LogMessage(
            LM_WARNING, m_name.isEmpty() ? m_address : m_name,
            QStringLiteral("Invalid packet (%1) - closing connection").arg(FramingError()));
        return -1;
    }
    return 0;
}

void ClientService::OnStalled() {
    if (m_closing) return;
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Connection stalled in the middle of a packet - closing connection"));
    reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK);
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
    const Route route = RouteFor(code);
    if (!route.handler) return 0;
    if (route.runs == Runs::AtOnce) return (this->*route.handler)(packet);
    const bool touchesStore = route.runs == Runs::OnStore ||
                              (route.runs == Runs::ByCommand && CommandTouchesStore(packet));
    return RunOrdered(*this, touchesStore, packet,
                      [this, handler = route.handler](const fhnr::Packet& received) {
                          return (this->*handler)(received);
                      });
}

ClientService::Route ClientService::RouteFor(std::uint32_t code) {
    using namespace fhnr;
    static const struct {
        std::uint32_t code;
        Handler handler;
        Runs runs;
    } kRoutes[] = {
        {CLIENT_CONNECT, &ClientService::OnClientConnect, Runs::AtOnce},
        {CLIENT_DISCONNECT, &ClientService::OnClientDisconnect, Runs::AtOnce},
        {AGENT_REGISTER, &ClientService::OnAgentRegister, Runs::AtOnce},
        {SERVER_TERMINATE, &ClientService::OnServerTerminate, Runs::AtOnce},
        {SERVER_HOSTAPPCONNECTION, &ClientService::OnHostAppConnection, Runs::AtOnce},
        {AGENT_STATUS_AVAILABLE, &ClientService::OnAgentAvailable, Runs::AtOnce},
        {AGENT_STATUS_WORKING, &ClientService::OnAgentWorking, Runs::AtOnce},
        {AGENT_STATUS_TASKSTARTED, &ClientService::OnTaskStarted, Runs::InOrder},
        {AGENT_STATUS_TASKPROGRESS, &ClientService::OnTaskProgress, Runs::InOrder},
        {AGENT_STATUS_TASKCOMPLETED, &ClientService::OnTaskCompleted, Runs::InOrder},
        {AGENT_STATUS_TASKERROR, &ClientService::OnTaskError, Runs::InOrder},
        {AGENT_STATUS_TASKRESULT, &ClientService::OnTaskResult, Runs::OnStore},
        {AGENT_STATUS_REQUESTRESOURCE, &ClientService::OnRequestResource, Runs::OnStore},
        {AGENT_STATUS_TASKWARNING, &ClientService::OnTaskWarning, Runs::InOrder},
        {AGENT_STATUS_TASKRETURNED, &ClientService::OnTaskReturned, Runs::InOrder},
        {AGENT_STATUS_TASKCANCELLED, &ClientService::OnTaskCancelled, Runs::InOrder},
        {CLIENT_CMD_CREATESESSION, &ClientService::OnCreateSession, Runs::OnStore},
        {CLIENT_CMD_DESTROYSESSION, &ClientService::OnDestroySession, Runs::OnStore},
        {CLIENT_CMD_SETSESSIONDATA, &ClientService::OnSetSessionData, Runs::OnStore},
        {CLIENT_CMD_SETRESOURCEDATA, &ClientService::OnSetResourceData, Runs::OnStore},
        {CLIENT_CMD_CREATETASK, &ClientService::OnCreateTask, Runs::InOrder},
        {CLIENT_CMD_DESTROYTASK, &ClientService::OnDestroyTask, Runs::OnStore},
        {CLIENT_CMD_SETTASKDATA, &ClientService::OnSetTaskData, Runs::OnStore},
        {CLIENT_CMD_EXECUTETASK, &ClientService::OnExecuteTask, Runs::InOrder},
        {CLIENT_CMD_REQTASKRESULT, &ClientService::OnReqTaskResult, Runs::OnStore},
        {CLIENT_CMD_REQSESSIONRESULTS, &ClientService::OnReqSessionResults, Runs::OnStore},
        {CLIENT_CMD_REQSESSIONTASKS, &ClientService::OnReqSessionTasks, Runs::OnStore},
        {CLIENT_CMD_PAUSETASK, &ClientService::OnPauseTask, Runs::InOrder},
        {CLIENT_CMD_SWAPTASKS, &ClientService::OnSwapTasks, Runs::InOrder},
        {CLIENT_CMD_DESTROYTASKS, &ClientService::OnDestroyTasks, Runs::OnStore},
        {CLIENT_CMD_CANCELTASK, &ClientService::OnCancelTask, Runs::OnStore},
        {CLIENT_CMD_CANCELTASKS, &ClientService::OnCancelTasks, Runs::OnStore},
        {CLIENT_CMD_REQAGENTLIST, &ClientService::OnReqAgentList, Runs::InOrder},
        {CLIENT_CMD_REQTASKLIST, &ClientService::OnReqTaskList, Runs::OnStore},
        {CLIENT_CMD_REQSESSIONLIST, &ClientService::OnReqSessionList, Runs::OnStore},
        {CLIENT_CMD_STRING, &ClientService::OnCommandString, Runs::ByCommand},
        {CLIENT_MONITOR_SETFLAGS, &ClientService::OnMonitorSetFlags, Runs::AtOnce},
        {CLIENT_MONITOR_CLEARFLAGS, &ClientService::OnMonitorClearFlags, Runs::AtOnce},
    };
    for (const auto& route : kRoutes)
        if (route.code == code) return {route.handler, route.runs};
    return {nullptr, Runs::AtOnce};
}

// The text commands that read or write the disk (the flush barrier, the settings document).
bool ClientService::CommandTouchesStore(const fhnr::Packet& packet) {
    QString text;
    fhnr::DecodeText(packet.payload, &text);
    return text.startsWith(QLatin1String("ConnectionFlush")) ||
           text.startsWith(QLatin1String("SetRenderBinPath "));
}

// --- sending -----------------------------------------------------------------------------

void ClientService::OnQueueCap(std::size_t, std::size_t cap) {
    // The peer stopped reading: the link drops what it will never take and shuts down.
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Output queue over %1 bytes - peer not reading, closing connection")
                   .arg(cap));
}

void ClientService::OnBudgetExceeded() {
    if (m_acceptor) m_acceptor->CheckOutputBudgetSoon();
}

void ClientService::WatchForOutput() {
    if (m_acceptor && !m_acceptor->OnReactorThread()) {
        m_acceptor->WakeForOutput(shared_from_this());
        return;
    }
    PacketLink::WatchForOutput();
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
    // The link refuses packets before anything else shows the connection as closing: a packet
    // sent from now on (an executor's, a broadcast's) fails at its sender instead of counting
    // as sent and going with the discarded output.
    CloseLink();
    m_state = Closed;
    if (m_server) {
        m_server->Registries().UnregisterAgent(this);
        m_server->Registries().RemoveMonitorClient(this);
    }
    FailActiveJobOnClose();

    if (m_server && m_server->ClearHostAppConnection(this)) m_server->Terminate();
    LogMessage(LM_TRACE, m_name, QStringLiteral("Deleting ClientService object"));
    if (m_acceptor) m_acceptor->Forget(this);
}
