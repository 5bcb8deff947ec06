/*
 * Serves one worker connection: checks the packets it receives, passes the worker's reports to the
 * NetworkAgent and sends packets and resources back through PacketLink. handle_input hands packets
 * to Dispatch, which admits only CLIENT_CONNECT until OnConnect has accepted token and version;
 * OnReport serves the rest. A -1 from these steps goes back to the reactor, whose handle_close
 * call leads to Close. The object is reference counted and deletes itself with the last reference.
 */
#include "NodeAgent/ClientService.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <chrono>
#include <cstdio>

#include "NetLink/FileReply.h"
#include "NodeAgent/ClientHandler.h"
#include "NodeAgent/NetworkAgent.h"
#include "NodeAgent/WorkerToken.h"
#include "fhnr/Payload.h"

using namespace fhnr;

namespace {

QByteArray Narrow(const QString& text) {
    return text.toLocal8Bit();
}

}  // namespace

ClientService::ClientService(NetworkAgent* agent, ClientHandler* owner,
                             const ACE_Time_Value& stallTimeout, std::size_t maxQueuedBytes)
    // A worker gets nothing bigger than the queue limit that it does not read.
    : PacketLink(nullptr, std::chrono::milliseconds(stallTimeout.msec()), maxQueuedBytes,
                 CapRule::AllOutput, nullptr),
      agent_(agent),
      owner_(owner) {
    // With this policy the reactor holds a reference of its own while the service is registered.
    reference_counting_policy().value(Reference_Counting_Policy::ENABLED);
}

ClientService::~ClientService() = default;

ACE_Event_Handler::Reference_Count ClientService::add_reference() {
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ACE_Event_Handler::Reference_Count ClientService::remove_reference() {
    // The ordering makes other threads' writes visible before the delete. The result comes from
    // the local, since the member is gone after it.
    const Reference_Count left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// On -1 the caller does the closing. Accepting runs on the loop's only thread, so no packet is
// handled before remoteText_ is filled, although registration comes first.
int ClientService::open() {
    peer().enable(ACE_NONBLOCK);
    if (reactor()->register_handler(this, READ_MASK) == -1) {
        ACE_ERROR_RETURN((LM_ERROR, "%p", "unable to register client handler"), -1);
    }
    ACE_INET_Addr remote;
    char text[256];
    if (peer().get_remote_addr(remote) == 0 && remote.addr_to_string(text, sizeof(text)) == 0) {
        remoteText_ = QString::fromLatin1(text);
        ACE_DEBUG((LM_TRACE, "Connection opened from %s\n", text));
    }
    connectText_ = remoteText_;
    return 0;
}

int ClientService::handle_input(ACE_HANDLE) {
    std::vector<Packet> packets;
    const ReadResult read = ReadPackets(&packets);
    if (read == ReadResult::WouldBlock) return 0;
    if (read == ReadResult::Ended) {
        // An end inside a packet is logged as a lost connection, one between packets as an
        // ordinary close.
        if (MidPacket()) {
            ACE_DEBUG((LM_INFO, "Connection to %s lost\n", Narrow(remoteText_).constData()));
        } else {
            ACE_DEBUG((LM_INFO, "Connection to %s closed\n", Narrow(connectText_).constData()));
        }
        return -1;
    }
    // Packets completed before a framing error are still served, and only then does Invalid end
    // the link. A -1 from Dispatch drops the rest of the batch.
    for (const Packet& packet : packets) {
        if (Dispatch(packet) == -1) return -1;
    }
    if (read == ReadResult::Invalid) {
        ACE_ERROR((LM_WARNING, "Worker connection %s: %s - closing\n",
                   Narrow(connectText_).constData(), FramingError().toLocal8Bit().constData()));
        return -1;
    }
    return 0;
}

void ClientService::OnStalled() {
    ACE_ERROR((LM_WARNING, "Worker connection %s stalled in the middle of a packet - closing\n",
               Narrow(connectText_).constData()));
    Close();
}

int ClientService::Dispatch(const Packet& packet) {
    const std::uint32_t code = packet.header.messageID;
    // The one check of payload against message code; a skipped payload or a code of unknown form
    // passes it unexamined.
    if (!packet.payloadSkipped && FormOf(code) != PayloadForm::Unknown &&
        !PayloadFitsForm(code, packet.payload)) {
        ACE_ERROR((LM_WARNING, "Malformed %s (%d bytes) from worker %s - closing\n",
                   MessageName(code), static_cast<int>(packet.header.dataLength),
                   Narrow(connectText_).constData()));
        return -1;
    }
    // Goes ahead of the gate below because handling it is what sets accepted_.
    if (code == CLIENT_CONNECT) return OnConnect(packet);
    if (!accepted_) {
        ACE_ERROR((LM_WARNING, "%s from %s before an accepted CLIENT_CONNECT - closing\n",
                   MessageName(code), Narrow(connectText_).constData()));
        return -1;
    }
    return OnReport(packet);
}

int ClientService::OnConnect(const Packet& packet) {
    QString text;
    DecodeText(packet.payload, &text);
    QString peerName;
    QString token;
    SplitWorkerConnectName(text, &peerName, &token);
    // Built from the name without the token, because this text is written to the log.
    connectText_ = peerName + QLatin1Char(' ') + remoteText_;
    ACE_DEBUG(
        (LM_INFO, "Worker connection established from %s\n", Narrow(connectText_).constData()));
    quint64 generation = 0;
    if (!agent_->AcceptWorkerToken(token, &generation)) {
        ACE_ERROR((LM_WARNING,
                   "Client '%s' did not present the token of the worker being started - "
                   "refusing connection\n",
                   Narrow(connectText_).constData()));
        ReplyConnect(CLIENT_CONNECT_REFUSED);
        return -1;
    }
    generation_ = generation;
    if (packet.header.version != PACKET_VERSION) {
        ACE_ERROR((LM_WARNING,
                   "Client '%s' has mis-matched comms version (%x) - refusing connection\n",
                   Narrow(connectText_).constData(), packet.header.version));
        ReplyConnect(CLIENT_CONNECT_REFUSED);
        // Unlike a refused token this leaves the link open. accepted_ is not set here, so after a
        // first CLIENT_CONNECT any report closes the link.
        return 0;
    }
    accepted_ = true;
    ReplyConnect(CLIENT_CONNECT_ACCEPTED);
    return 0;
}

void ClientService::ReplyConnect(std::uint32_t code) {
    send_packet(PacketHeader(code));
}

// Each path returns 0: an ignored or unknown message does not cost the worker its link.
int ClientService::OnReport(const Packet& packet) {
    const PacketHeader& h = packet.header;
    const std::uint32_t code = h.messageID;
    if (code == AGENT_REGISTER) {
        agent_->WorkerRegistered(this);
        return 0;
    }
    // Keep this list in step with the cases below: a code served there but missing here would be
    // taken from any accepted link, registered worker or not.
    const bool isReport = code == AGENT_STATUS_AVAILABLE || code == AGENT_STATUS_WORKING ||
                          code == AGENT_STATUS_TASKSTARTED || code == AGENT_STATUS_TASKPROGRESS ||
                          code == AGENT_STATUS_TASKCOMPLETED || code == AGENT_STATUS_TASKERROR ||
                          code == AGENT_STATUS_TASKRESULT || code == AGENT_STATUS_REQUESTRESOURCE;
    if (isReport && !agent_->IsWorkerLink(this)) {
        ACE_ERROR((LM_WARNING, "%s from %s, which is not the registered worker - ignored\n",
                   MessageName(code), Narrow(connectText_).constData()));
        return 0;
    }
    switch (code) {
        case AGENT_STATUS_AVAILABLE:
        case AGENT_STATUS_WORKING:
            agent_->OnWorkerStatus(code);
            return 0;
        case AGENT_STATUS_TASKSTARTED:
            agent_->OnTaskStarting(h.sessionID, h.taskID, h.parameter);
            return 0;
        case AGENT_STATUS_TASKPROGRESS: {
            float progress = 0;
            DecodeFloat(packet.payload, &progress);
            agent_->OnTaskProgress(h.sessionID, h.taskID, progress);
            return 0;
        }
        case AGENT_STATUS_TASKCOMPLETED:
            agent_->OnTaskCompleted(h.sessionID, h.taskID);
            return 0;
        case AGENT_STATUS_TASKERROR: {
            QString message;
            std::uint32_t errorCode = 0;
            DecodeError(packet.payload, &message, &errorCode);
            agent_->OnTaskError(h.sessionID, h.taskID, errorCode, message);
            return 0;
        }
        case AGENT_STATUS_TASKRESULT:
            agent_->OnResultData(h.sessionID, h.taskID, h.parameter, packet.payload);
            return 0;
        case AGENT_STATUS_REQUESTRESOURCE: {
            QString name;
            DecodeText(packet.payload, &name);
            // Fetched inside the callback, so the loop thread reads no further packets until
            // FetchResource returns.
            send_resource_data(h.sessionID, name, agent_->FetchResource(h.sessionID, name));
            return 0;
        }
        default:
            std::printf("Un-handled message from worker : %08lx ( %d bytes )\n",
                        static_cast<unsigned long>(code), static_cast<int>(h.dataLength));
            std::fflush(stdout);
            return 0;
    }
}

// This hook and the two after it only log; none of them closes the link itself.
void ClientService::OnQueueCap(std::size_t queued, std::size_t) {
    ACE_ERROR((LM_WARNING, "Worker %s does not read its output (%d bytes queued) - closing\n",
               Narrow(connectText_).constData(), static_cast<int>(queued)));
}

void ClientService::OnNotReading(const QString& why) {
    ACE_ERROR((LM_WARNING, "Worker %s does not read its output (%s) - closing\n",
               Narrow(connectText_).constData(), Narrow(why).constData()));
}

void ClientService::OnReplyFailed(const QString& why) {
    ACE_ERROR((LM_ERROR, "Sending to worker %s failed half-way: %s - closing\n",
               Narrow(connectText_).constData(), Narrow(why).constData()));
}

// Only Failed is logged: a worker that has left or a link already closed also gives -1, but
// silently. %p adds the system's error text after what.
int ClientService::SendLogged(const QByteArray& unit, std::uint32_t code, const char* what) {
    switch (SendUnit(unit.constData(), static_cast<std::size_t>(unit.size()))) {
        case SendOutcome::Sent:
            return 0;
        case SendOutcome::Failed:
            ACE_ERROR((LM_ERROR, "%p - %08lx\n", what, static_cast<unsigned long>(code)));
            return -1;
        case SendOutcome::PeerLeft:
        case SendOutcome::AlreadyClosed:
            return -1;
    }
    return -1;
}

int ClientService::send_packet(const PacketHeader& header, const QByteArray& data) {
    PacketHeader h = header;
    // Overwrites whatever length the caller set. It counts the payload alone, so 10 bytes of data
    // give 10.
    h.dataLength = static_cast<std::uint32_t>(data.size());
    QByteArray unit = h.ToBytes();
    unit.append(data);
    return SendLogged(unit, h.messageID, "ClientService::send_packet failed ");
}

int ClientService::send_packet(const PacketHeader& header, const QString& text,
                               const QByteArray& data) {
    return send_packet(header, EncodeCounted(text, data));
}

int ClientService::send_resource_data(const Uuid& sessionID, const QString& name,
                                      const QByteArray& data) {
    const Packet packet =
        MakePacket(AGENT_CMD_SETRESOURCEDATA, sessionID, Uuid(), 0, EncodeResource(name, data));
    return SendLogged(packet.ToBytes(), AGENT_CMD_SETRESOURCEDATA, "AGENT_CMD_SETRESOURCEDATA");
}

// A result of 0 means the reply was taken for sending, not that the worker has received it.
int ClientService::send_resource_data(const Uuid& sessionID, const QString& name,
                                      StagedResource staged) {
    // A missing or empty resource is still answered, with no data, so the request does not go
    // without a reply.
    if (!staged.IsValid() || staged.Size() == 0)
        return send_resource_data(sessionID, name, QByteArray());
    const std::uint64_t size = staged.Size();
    // The name encoded with empty data forms the front of the payload, and the file's bytes follow
    // it. This needs EncodeResource to put the data last and nothing before it to depend on the
    // data's length. A 20-byte name form and a 1000000-byte file give a dataLength of 1000020.
    const QByteArray nameForm = EncodeResource(name, QByteArray());
    PacketHeader header(AGENT_CMD_SETRESOURCEDATA);
    header.sessionID = sessionID;
    // The library accepts no resource over 1 GiB, so the length fits its field.
    header.dataLength = static_cast<std::uint32_t>(nameForm.size() + size);
    auto reply = std::make_shared<FileReply>(header.ToBytes() + nameForm, staged.TakeDescriptor(),
                                             size, QStringLiteral("resource '%1'").arg(name));
    // Refused only by a link already shut down, which has been reported.
    return SendReply(std::move(reply)) ? 0 : -1;
}

int ClientService::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
    // Losing only the write registration does not end the link, which still reads.
    if (mask == WRITE_MASK) return 0;
    Close();
    return 0;
}

// Reached from handle_close, OnStalled, ClientAcceptor and ClientHandler::Stop, so a repeated call
// must do nothing.
void ClientService::Close() {
    if (closed_) return;
    // Set before CloseLink, so that a handle_close arriving during the teardown returns at once.
    closed_ = true;
    // Keep this object alive until the end, whoever drops the last reference meanwhile.
    ACE_Event_Handler_var self(this);
    // The var adopts a reference without adding one; this supplies the one it will release.
    add_reference();
    CloseLink();
    agent_->WorkerLinkClosed(this);
    // Last, because it gives up the list's reference; from here on self may be the only one left.
    owner_->Forget(this);
}
