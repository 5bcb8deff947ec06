#include "NodeAgent/ClientService.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "NodeAgent/ClientHandler.h"
#include "NodeAgent/NetworkAgent.h"
#include "NodeAgent/WorkerToken.h"
#include "fhnr/Payload.h"

using namespace fhnr;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

QByteArray Narrow(const QString& text) { return text.toLocal8Bit(); }

}  // namespace

ClientService::ClientService(NetworkAgent* agent, ClientHandler* owner,
                             const ACE_Time_Value& stallTimeout, std::size_t maxQueuedBytes)
    : agent_(agent), owner_(owner), stallTimeout_(stallTimeout), maxQueuedBytes_(maxQueuedBytes) {
    reference_counting_policy().value(Reference_Counting_Policy::ENABLED);
}

ClientService::~ClientService() = default;

ACE_HANDLE ClientService::get_handle() const { return peer_.get_handle(); }

int ClientService::open() {
    peer_.enable(ACE_NONBLOCK);
    if (reactor()->register_handler(this, READ_MASK) == -1) {
        ACE_ERROR_RETURN((LM_ERROR, "%p", "unable to register client handler"), -1);
    }
    ACE_INET_Addr remote;
    char text[256];
    if (peer_.get_remote_addr(remote) == 0 && remote.addr_to_string(text, sizeof(text)) == 0) {
        remoteText_ = QString::fromLatin1(text);
        ACE_DEBUG((LM_TRACE, "Connection opened from %s\n", text));
    }
    connectText_ = remoteText_;
    lastInput_ = ACE_OS::gettimeofday();
    return 0;
}

int ClientService::handle_input(ACE_HANDLE) {
    char buffer[kReadChunk];
    const ssize_t n = ACE_OS::recv(peer_.get_handle(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
        if (framer_.MidPacket() || n < 0) {
            ACE_DEBUG((LM_INFO, "Connection to %s lost\n", Narrow(remoteText_).constData()));
        } else {
            ACE_DEBUG((LM_INFO, "Connection to %s closed\n", Narrow(connectText_).constData()));
        }
        return -1;
    }
    lastInput_ = ACE_OS::gettimeofday();
    std::vector<Packet> packets;
    const bool framed = framer_.Feed(buffer, static_cast<std::size_t>(n), &packets);
    for (const Packet& packet : packets) {
        if (Dispatch(packet) == -1) return -1;
    }
    if (!framed) {
        ACE_ERROR((LM_WARNING, "Worker connection %s: %s - closing\n",
                   Narrow(connectText_).constData(), framer_.Error().toLocal8Bit().constData()));
        return -1;
    }
    if (framer_.MidPacket() && stallTimer_ == -1) {
        stallTimer_ = reactor()->schedule_timer(this, nullptr, stallTimeout_);
    }
    return 0;
}

int ClientService::handle_timeout(const ACE_Time_Value&, const void*) {
    stallTimer_ = -1;
    if (!framer_.MidPacket()) return 0;
    const ACE_Time_Value silent = ACE_OS::gettimeofday() - lastInput_;
    if (silent < stallTimeout_) {
        stallTimer_ = reactor()->schedule_timer(this, nullptr, stallTimeout_ - silent);
        return 0;
    }
    ACE_ERROR((LM_WARNING, "Worker connection %s stalled in the middle of a packet - closing\n",
               Narrow(connectText_).constData()));
    Close();
    return 0;
}

int ClientService::Dispatch(const Packet& packet) {
    const std::uint32_t code = packet.header.messageID;
    if (!packet.payloadSkipped && FormOf(code) != PayloadForm::Unknown &&
        !PayloadFitsForm(code, packet.payload)) {
        ACE_ERROR((LM_WARNING, "Malformed %s (%d bytes) from worker %s - closing\n",
                   MessageName(code), static_cast<int>(packet.header.dataLength),
                   Narrow(connectText_).constData()));
        return -1;
    }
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
    connectText_ = peerName + QLatin1Char(' ') + remoteText_;
    ACE_DEBUG((LM_INFO, "Worker connection established from %s\n",
               Narrow(connectText_).constData()));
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
        ACE_ERROR((LM_WARNING, "Client '%s' has mis-matched comms version (%x) - refusing connection\n",
                   Narrow(connectText_).constData(), packet.header.version));
        ReplyConnect(CLIENT_CONNECT_REFUSED);
        return 0;
    }
    accepted_ = true;
    ReplyConnect(CLIENT_CONNECT_ACCEPTED);
    return 0;
}

void ClientService::ReplyConnect(std::uint32_t code) { send_packet(PacketHeader(code)); }

int ClientService::OnReport(const Packet& packet) {
    const PacketHeader& h = packet.header;
    const std::uint32_t code = h.messageID;
    if (code == AGENT_REGISTER) {
        agent_->WorkerRegistered(this);
        return 0;
    }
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
            const QByteArray data = agent_->FetchResource(h.sessionID, name);
            send_resource_data(h.sessionID, name, data);
            return 0;
        }
        default:
            std::printf("Un-handled message from worker : %08lx ( %d bytes )\n",
                        static_cast<unsigned long>(code), static_cast<int>(h.dataLength));
            std::fflush(stdout);
            return 0;
    }
}

int ClientService::handle_output(ACE_HANDLE) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    while (!queue_.empty()) {
        const QByteArray& block = queue_.front();
        const char* data = block.constData() + headOffset_;
        const std::size_t left = static_cast<std::size_t>(block.size()) - headOffset_;
        const ssize_t n = ACE_OS::send(peer_.get_handle(), data, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return 0;
            // The read side sees the broken connection and closes the service.
            queue_.clear();
            queuedBytes_ = 0;
            headOffset_ = 0;
            ACE_OS::shutdown(peer_.get_handle(), SHUT_RDWR);
            break;
        }
        headOffset_ += static_cast<std::size_t>(n);
        queuedBytes_ -= static_cast<std::size_t>(n);
        if (headOffset_ < static_cast<std::size_t>(block.size())) return 0;
        queue_.pop_front();
        headOffset_ = 0;
    }
    // Cancelled under the send lock, so a sender that queues after this re-arms the wakeup.
    reactor()->cancel_wakeup(this, WRITE_MASK);
    return 0;
}

bool ClientService::QueueRest(const char* bytes, std::size_t length) {
    if (queuedBytes_ + length > maxQueuedBytes_) {
        ACE_ERROR((LM_WARNING, "Worker %s does not read its output (%d bytes queued) - closing\n",
                   Narrow(connectText_).constData(), static_cast<int>(queuedBytes_)));
        ACE_OS::shutdown(peer_.get_handle(), SHUT_RDWR);
        return false;
    }
    const bool wasEmpty = queue_.empty();
    queue_.emplace_back(bytes, static_cast<qsizetype>(length));
    queuedBytes_ += length;
    if (wasEmpty && reactor()->schedule_wakeup(this, WRITE_MASK) == -1) {
        ACE_ERROR((LM_ERROR, "%p; discarding data\n", "enqueue failed"));
        queue_.pop_back();
        queuedBytes_ -= length;
        return false;
    }
    return true;
}

int ClientService::send_data(const char* bytes, std::size_t length) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_) return -1;
    if (!queue_.empty()) return QueueRest(bytes, length) ? 0 : -1;
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ACE_OS::send(peer_.get_handle(), bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK || errno == EAGAIN) break;
        return -1;
    }
    if (sent == length) return 0;
    return QueueRest(bytes + sent, length - sent) ? 0 : -1;
}

int ClientService::send_packet(const PacketHeader& header, const QByteArray& data) {
    PacketHeader h = header;
    h.dataLength = static_cast<std::uint32_t>(data.size());
    QByteArray unit = h.ToBytes();
    unit.append(data);
    if (send_data(unit.constData(), static_cast<std::size_t>(unit.size())) == -1) {
        ACE_ERROR((LM_ERROR, "%p - %08lx\n", "ClientService::send_packet failed ",
                   static_cast<unsigned long>(h.messageID)));
        return -1;
    }
    return 0;
}

int ClientService::send_packet(const PacketHeader& header, const QString& text,
                               const QByteArray& data) {
    return send_packet(header, EncodeCounted(text, data));
}

int ClientService::send_resource_data(const Uuid& sessionID, const QString& name,
                                      const QByteArray& data) {
    const Packet packet = MakePacket(AGENT_CMD_SETRESOURCEDATA, sessionID, Uuid(), 0,
                                     EncodeResource(name, data));
    const QByteArray unit = packet.ToBytes();
    if (send_data(unit.constData(), static_cast<std::size_t>(unit.size())) == -1) {
        ACE_ERROR((LM_ERROR, "%p\n", "AGENT_CMD_SETRESOURCEDATA"));
        return -1;
    }
    return 0;
}

void ClientService::Shutdown() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_) return;
    ACE_OS::shutdown(peer_.get_handle(), SHUT_RDWR);
}

int ClientService::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) {
    if (mask == WRITE_MASK) return 0;
    Close();
    return 0;
}

void ClientService::Close() {
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
    }
    // Keep this object alive until the end, whoever drops the last reference meanwhile.
    ACE_Event_Handler_var self(this);
    add_reference();
    if (stallTimer_ != -1) {
        reactor()->cancel_timer(stallTimer_);
        stallTimer_ = -1;
    }
    reactor()->remove_handler(this, ALL_EVENTS_MASK | DONT_CALL);
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        peer_.close();
    }
    agent_->WorkerLinkClosed(this);
    owner_->Forget(this);
}
