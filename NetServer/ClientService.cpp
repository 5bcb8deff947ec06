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

#include <algorithm>

#include "ConnectionLane.h"
#include "NetLink/FileReply.h"
#include "NetServer/ClientAcceptor.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "StreamedPayload.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {
// The shared room a connection waiting for it is let in with: several socket reads, so that a
// big payload arriving while the room is tight goes on for a while before it queues again,
// instead of queueing behind every other waiter after each read.
constexpr std::uint64_t kTurnBytes = std::uint64_t(256) << 10;
}  // namespace

ClientService::ClientService(NetServerImpl* server, ACE_Reactor* reactor, ClientAcceptor* acceptor,
                             const ConnectionLimits& limits)
    : PacketLink(reactor, std::chrono::milliseconds(limits.stallTimeoutMs), limits.maxQueuedBytes,
                 CapRule::BehindEarlierOutput, acceptor ? &acceptor->Budget() : nullptr,
                 std::chrono::milliseconds(limits.outputStallTimeoutMs)),
      m_server(server),
      m_acceptor(acceptor),
      m_limits(limits),
      m_incoming(acceptor ? acceptor->Incoming()->NewAccount(limits.maxIncomingBytes,
                                                             limits.ownIncomingBytes)
                          : nullptr) {
    SetPayloadGate(this);
    SetJoinLater(true);
}

ClientService::~ClientService() = default;

int ClientService::open() {
    m_state = New;
    // Until its CLIENT_CONNECT is accepted a peer may send nothing bigger than a connect.
    SetPayloadLimit(fhnr::kMaxConnectPayload);
    if (peer().enable(ACE_NONBLOCK) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to set non-blocking")), -1);
    int noDelay = 1;
    peer().set_option(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (peer().get_remote_addr(m_remoteAddr) == -1) {
        // A peer that reset before its connection was taken in has no address left; it only
        // left early (scanners, fuzzers, impatient clients), which is no fault of the server.
        if (ACE_OS::last_error() == ENOTCONN) {
            LogMessage(LM_TRACE, QStringLiteral("ClientAcceptor"),
                       QStringLiteral("A peer left before its connection was taken in"));
            return -1;
        }
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to get remote address")),
                         -1);
    }
    if (peer().get_local_addr(m_localAddr) == -1)
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("unable to get local address")), -1);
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
    try {
        return ReadAndDispatch();
    } catch (const std::bad_alloc&) {
        // Only the connection whose input needed the memory goes.
        LogMessage(LM_ERROR, m_name.isEmpty() ? m_address : m_name,
                   QStringLiteral("Out of memory for what the peer sent - closing connection"));
        return -1;
    }
}

int ClientService::ReadAndDispatch() {
    do {
        std::vector<fhnr::Packet> packets;
        const ReadResult read = ReadPackets(&packets);
        if (read == ReadResult::WouldBlock) return 0;
        if (read == ReadResult::Ended) {
            // Between packets the peer simply left; inside one its packet is lost.
            m_state = Closed;
            LogMessage(MidPacket() ? LM_WARNING : LM_TRACE, m_name,
                       QStringLiteral("Connection lost"));
            return -1;
        }
        for (fhnr::Packet& packet : packets) {
            if (m_closing) return -1;
            if (Dispatch(packet) < 0) return -1;
        }
        // A streamed payload that went wrong early need not be read to its end.
        if (m_streaming && m_streaming->Malformed())
            return MalformedPayload(m_streaming->Code(), m_streaming->Length());
        if (read == ReadResult::Invalid) {
            LogMessage(
                LM_WARNING, m_name.isEmpty() ? m_address : m_name,
                QStringLiteral("Invalid packet (%1) - closing connection").arg(FramingError()));
            return -1;
        }
        // Framing stopped behind a connect: what came after it in the same read is framed now
        // that the connect is handled, as if it had come later.
    } while (MoreToFrame());
    return 0;
}

void ClientService::OnStalled() {
    if (m_closing) return;
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Connection stalled in the middle of a packet - closing connection"));
    RemoveFromReactor();
}

int ClientService::Dispatch(fhnr::Packet& packet) {
    const std::uint32_t code = packet.header.messageID;
    const QString source = m_name.isEmpty() ? m_address : m_name;
    if (!m_connectAccepted && code != fhnr::CLIENT_CONNECT) {
        LogMessage(LM_WARNING, source,
                   QStringLiteral("%1 before an accepted CLIENT_CONNECT - closing connection")
                       .arg(QString::fromLatin1(fhnr::MessageName(code))));
        return -1;
    }
    if (packet.payloadSkipped) return 0;
    if (packet.payloadStreamed) {
        // Checked while it arrived. Its last batch may still be on its way to the file; the
        // connection's share is the usual one again for what comes next.
        if (packet.hold == m_streaming) {
            m_streaming.reset();
            SetLoggedInShare(false);
        }
        if (std::static_pointer_cast<StreamedPayload>(packet.hold)->Malformed())
            return MalformedPayload(code, packet.header.dataLength);
    } else if (!PayloadFitsForm(packet)) {
        return MalformedPayload(code, packet.header.dataLength);
    }
    const Route route = RouteFor(code);
    if (!route.handler) return 0;
    // A handler on this thread, or a route chosen by what the payload says, needs it whole here;
    // any other is joined on the thread that handles it, so that the reactor never makes (and
    // touches the fresh pages of) a big payload's one buffer.
    if (route.runs == Runs::AtOnce || route.runs == Runs::ByCommand) JoinPieces(&packet);
    if (route.runs == Runs::AtOnce) return (this->*route.handler)(packet);
    const bool touchesStore = route.runs == Runs::OnStore ||
                              (route.runs == Runs::ByCommand && CommandTouchesStore(packet));
    return RunOrdered(*this, touchesStore, std::move(packet),
                      [this, handler = route.handler](fhnr::Packet& received) {
                          JoinPieces(&received);
                          return (this->*handler)(received);
                      });
}

bool ClientService::PayloadFitsForm(const fhnr::Packet& packet) {
    if (packet.pieces.IsEmpty())
        return fhnr::PayloadFitsForm(packet.header.messageID, packet.payload);
    return fhnr::PayloadFitsForm(packet.header.messageID, packet.header.dataLength,
                                 packet.pieces.Head(fhnr::kFormHeadBytes));
}

void ClientService::JoinPieces(fhnr::Packet* packet) {
    if (!packet->pieces.IsEmpty()) packet->payload = packet->pieces.Join();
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

int ClientService::MalformedPayload(std::uint32_t code, std::uint64_t length) {
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Malformed %1 payload (%2 bytes) - closing connection")
                   .arg(QString::fromLatin1(fhnr::MessageName(code)))
                   .arg(length));
    return -1;
}

// --- what becomes of each payload ----------------------------------------------------------

fhnr::PacketFramer::Take ClientService::AtHeader(const fhnr::PacketHeader& header,
                                                 std::shared_ptr<void>* hold) {
    using Take = fhnr::PacketFramer::Take;
    const std::uint32_t code = header.messageID;
    // Before login the connection closes at anything but a connect; and a payload that no
    // handler reads is not worth memory.
    if ((!m_connectAccepted && code != fhnr::CLIENT_CONNECT) || !RouteFor(code).handler)
        return Take::Skip;
    if (!m_incoming) return Take::Buffer;
    if (StreamsPayload(header)) {
        m_streaming = NewStream(header);
        *hold = m_streaming;
        SetLoggedInShare(true);
        return Take::Stream;
    }
    // The buffer claims its memory as it grows (GrowBuffer), not what the header announces.
    m_buffering = m_acceptor->Incoming()->TryTake(m_incoming, 0);
    *hold = m_buffering;
    return Take::Buffer;
}

std::size_t ClientService::GrowBuffer(std::size_t needed, std::size_t wanted, std::uint64_t left) {
    if (!m_buffering) return wanted;
    // Short of room for the whole piece, a smaller one takes what fits; what does not fit of
    // the bytes that arrived waits its turn.
    IncomingBudget& budget = *m_acceptor->Incoming();
    if (budget.TryGrow(m_buffering, wanted)) return wanted;
    const std::size_t grown = budget.GrowUpTo(m_buffering, wanted);
    if (grown < needed) WaitForIncoming(TurnFor(left - grown));
    return grown;
}

bool ClientService::ContinueAfter(const fhnr::PacketHeader& header) {
    // The packet holds its claim from here on; the next payload gets one of its own, and the
    // room this one was let in with is for the next in line.
    m_buffering.reset();
    EndTurn();
    // A connect changes how every later packet is read (what may come, how big): it is
    // handled before the next header is read.
    return header.messageID != fhnr::CLIENT_CONNECT;
}

std::size_t ClientService::TakeStreamed(const char* data, std::size_t size) {
    const std::size_t taken = m_streaming->Take(data, size);
    if (taken == size) return taken;
    // Its own batch on the way to its file gives the room back: no need to queue behind the
    // holders of the shared room for it.
    if (m_streaming->WaitsForItsWrites())
        WaitForOwnBytes();
    else
        WaitForIncoming(TurnFor(m_streaming->Left()));
    return taken;
}

void ClientService::SetLoggedInShare(bool streaming) {
    const std::size_t share = m_limits.ownIncomingBytesAfterLogin +
                              (streaming ? m_limits.streamIncomingBytes : std::size_t(0));
    m_acceptor->Incoming()->SetFloor(m_incoming, share);
}

std::size_t ClientService::TurnFor(std::uint64_t left) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, kTurnBytes));
}

bool ClientService::StreamsPayload(const fhnr::PacketHeader& header) const {
    if (!m_server || !m_server->Lanes() || !m_server->Sessions()->IncomingFolder().IsOpen() ||
        header.dataLength < m_limits.streamPayloadsFrom)
        return false;
    switch (header.messageID) {
        case fhnr::CLIENT_CMD_SETSESSIONDATA:
        case fhnr::CLIENT_CMD_SETRESOURCEDATA:
        case fhnr::CLIENT_CMD_SETTASKDATA:
        case fhnr::AGENT_STATUS_TASKRESULT:
            return true;
        default:
            return false;
    }
}

std::shared_ptr<StreamedPayload> ClientService::NewStream(const fhnr::PacketHeader& header) const {
    const bool counted = fhnr::FormOf(header.messageID) == fhnr::PayloadForm::Counted;
    StreamedPayload::Place place{m_server->Sessions()->IncomingFolder(),
                                 QString::fromLatin1(fhnr::MessageName(header.messageID))};
    return std::make_shared<StreamedPayload>(header.messageID, header.dataLength, counted,
                                             fhnr::kMaxTextPayload, m_limits.quietInputBytes,
                                             std::move(place), m_server->Lanes(), this,
                                             m_acceptor->Incoming(), m_incoming);
}

void ClientService::WaitForIncoming(std::size_t need) {
    WaitingForRoom();
    m_acceptor->Incoming()->Await(m_incoming, need, weak_from_this());
}

void ClientService::WaitForOwnBytes() {
    WaitingForRoom();
    m_acceptor->Incoming()->AwaitOwn(m_incoming, weak_from_this(), [this] {
        return m_streaming && m_streaming->BatchesOnTheirWay();
    });
}

void ClientService::ResumeReading() {
    // A payload still arriving keeps what it was let in with for its next reads, until it is
    // complete, waits for its peer or waits again; otherwise what it did not use goes to the
    // next in line.
    m_inTurn = true;
    int read = 0;
    if (!m_closing && ReadPaused()) {
        EndWaitForRoom();
        read = handle_input(get_handle());
    }
    if (read < 0 || m_closing || ReadPaused() || !MidPacket()) EndTurn();
    if (read < 0) RemoveFromReactor();
}

void ClientService::EndTurn() {
    if (!std::exchange(m_inTurn, false)) return;
    m_acceptor->Incoming()->ReleaseReserve(m_incoming);
}

void ClientService::OnInputDrained() {
    // Waiting for its peer, the connection holds no room others may need: neither what it was
    // let in with nor the data of a payload that goes to a file.
    EndTurn();
    if (m_streaming) m_streaming->Flush();
}

std::size_t ClientService::QuietInputBytes() const {
    return m_limits.quietInputBytes;
}

void ClientService::OnReadPaused() {
    // While it waits the socket is not read, so its end would go unseen: the acceptor watches
    // for the peer's leaving instead.
    if (m_acceptor) m_acceptor->WatchForHangup(shared_from_this());
}

void ClientService::OnReadResumed() {
    if (m_acceptor) m_acceptor->StopWatchingForHangup(this);
}

void ClientService::PeerLeftWhileWaiting() {
    if (m_closing) return;
    m_state = Closed;
    LogMessage(MidPacket() ? LM_WARNING : LM_TRACE, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Connection lost"));
    RemoveFromReactor();
}

void ClientService::CloseBeforeLogin() {
    if (m_closing) return;
    RemoveFromReactor();
}

std::size_t ClientService::MinimumInputRate() {
    // Holding room nobody waits for costs nobody anything: a slow link is left alone then.
    if (!m_incoming) return 0;
    const IncomingBudget& budget = *m_acceptor->Incoming();
    if (!budget.HoldsShared(m_incoming) || !budget.OthersWaitForRoom(m_incoming)) return 0;
    return m_limits.minHoldingRate;
}

std::chrono::milliseconds ClientService::InputRateWindow() const {
    return std::chrono::milliseconds(m_limits.rateWindowMs);
}

void ClientService::OnTooSlow(std::size_t received, std::chrono::milliseconds window) {
    if (m_closing) return;
    LogMessage(LM_WARNING, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Payload arriving at %1 bytes in %2 ms while holding shared input "
                              "memory (at least %3 bytes/s needed) - closing connection")
                   .arg(received)
                   .arg(window.count())
                   .arg(m_limits.minHoldingRate));
    RemoveFromReactor();
}

void ClientService::DropStreamOnItsLane() {
    // A payload cut off by the close leaves a staged file to remove: that happens where the
    // last reference goes, which must be the lane (behind its pieces), not the reactor.
    if (!m_streaming) return;
    m_server->Lanes()->Post(this, [stream = std::move(m_streaming)]() mutable { stream.reset(); });
}

ClientService::ReceivedData ClientService::Received(const fhnr::Packet& packet) {
    ReceivedData data;
    if (packet.payloadStreamed) {
        // Only this connection's gate streams a payload, and it holds the stream in hold.
        auto stream = std::static_pointer_cast<StreamedPayload>(packet.hold);
        data.text = stream->Text();
        data.file = stream->TakeFile();
        data.streamed = true;
        data.streamedBytes = static_cast<std::size_t>(stream->DataLength());
    } else if (fhnr::FormOf(packet.header.messageID) == fhnr::PayloadForm::Counted) {
        fhnr::DecodeCountedView(packet.payload, &data.text, &data.bytes);
    } else {
        data.bytes = QByteArrayView(packet.payload);
    }
    return data;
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

void ClientService::OnNotReading(const QString& why) {
    LogMessage(
        LM_WARNING, m_name.isEmpty() ? m_address : m_name,
        QStringLiteral("Output waiting: %1 - peer not reading, closing connection").arg(why));
}

void ClientService::OnReplyFailed(const QString& why) {
    // The packet's length is on the wire already: the rest of the stream could not be read.
    LogMessage(LM_ERROR, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Sending failed half-way: %1 - closing connection").arg(why));
}

void ClientService::OnOutputMemoryExhausted() {
    LogMessage(LM_ERROR, m_name.isEmpty() ? m_address : m_name,
               QStringLiteral("Out of memory for output to the peer - closing connection"));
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
    return SendResult(SendUnit(unit.constData(), static_cast<std::size_t>(unit.size())),
                      kSendPacketFailed, header.messageID);
}

int ClientService::SendResult(SendOutcome outcome, const char* record, std::uint32_t code) {
    switch (outcome) {
        case SendOutcome::Sent:
            return 0;
        case SendOutcome::Failed:
            ACE_ERROR((LM_ERROR, ACE_TEXT("%p - %08x\n"), record, code));
            return -1;
        case SendOutcome::PeerLeft:
        case SendOutcome::AlreadyClosed:
            return -1;
    }
    return -1;
}

int ClientService::SendWithFile(const fhnr::PacketHeader& header, const QByteArray& prefix,
                                SessionsManager::StoredFile file, const QString& what,
                                const char* failureRecord) {
    fhnr::PacketHeader head = header;
    const std::uint64_t size = file.Size();
    head.dataLength = static_cast<std::uint32_t>(static_cast<std::uint64_t>(prefix.size()) + size);
    QByteArray unit = head.ToBytes() + prefix;
    if (size == 0)
        return SendResult(SendUnit(unit.constData(), static_cast<std::size_t>(unit.size())),
                          failureRecord, head.messageID);
    // The head moves into the reply, so the reactor thread holds its only reference. A send
    // is refused only by a link that is shut down already, which was said when it happened.
    return SendReply(std::make_shared<FileReply>(std::move(unit), file.Release(), size, what)) ? 0
                                                                                               : -1;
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
    // Before the socket closes: the watch knows it by its descriptor.
    if (m_acceptor) m_acceptor->StopWatchingForHangup(this);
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
    DropStreamOnItsLane();
    // Its place in the wait for room, and any room set aside for it, go to the others.
    if (m_incoming) m_acceptor->Incoming()->Leave(m_incoming);

    if (m_server && m_server->ClearHostAppConnection(this)) m_server->Terminate();
    LogMessage(LM_TRACE, m_name, QStringLiteral("Deleting ClientService object"));
    if (m_acceptor) m_acceptor->Forget(this);
}
