// ClientService: one connection accepted on the node agent's worker link.
//
// The render worker connects here and speaks the server's packet protocol with the agent in
// the server's role. The service frames what arrives a piece at a time (a worker that stops
// mid-packet never blocks the reactor; after the stall time-out it is closed), checks every
// payload against its form, accepts nothing before a CLIENT_CONNECT that carries the token
// of the worker being started (see WorkerToken.h), and hands each report to the agent.
//
// Ownership: reference-counted (ACE's reference counting policy). The reactor holds a
// reference while the service is registered, the agent holds one while the service is its
// worker link, the ClientHandler one while it is open; the last release deletes it. So a
// thread that sends through a link that is closing at the same moment never touches freed
// memory: the send just fails.
//
// Threads: handle_* run on the ClientHandler's reactor thread. send_packet,
// send_resource_data and Shutdown may be called from any thread. One packet is one write
// unit: the send lock covers the empty-queue test, the direct send and the enqueue, so packets
// of several threads never interleave. Output that the worker does not read is queued up to
// the queue limit (256 MiB unless set); past that the connection is closed.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <QByteArray>
#include <QString>
#include <deque>
#include <mutex>

#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"

class NetworkAgent;
class ClientHandler;

class ClientService : public ACE_Event_Handler {
public:
    static constexpr std::size_t kDefaultMaxQueuedBytes = 256u << 20;

    ClientService(NetworkAgent* agent, ClientHandler* owner, const ACE_Time_Value& stallTimeout,
                  std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes);

    ACE_SOCK_Stream& peer() { return peer_; }

    // Registers for read events (reactor thread, right after the accept). -1 on failure.
    int open();

    int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    int handle_output(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    int handle_timeout(const ACE_Time_Value& now, const void* act = nullptr) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    ACE_HANDLE get_handle() const override;

    // Sends bytes as one unit: directly while nothing is queued, the rest queued. 0 or -1.
    int send_data(const char* bytes, std::size_t length);
    // A header and its data (dataLength is taken from data).
    int send_packet(const fhnr::PacketHeader& header, const QByteArray& data = QByteArray());
    // The counted form: the text with its NUL, then the data.
    int send_packet(const fhnr::PacketHeader& header, const QString& text, const QByteArray& data);
    // AGENT_CMD_SETRESOURCEDATA with the name and the bytes (none when the server had none).
    int send_resource_data(const fhnr::Uuid& sessionID, const QString& name,
                           const QByteArray& data);

    // Closes the connection from any thread: the reactor thread then sees the end of the
    // stream and closes the service.
    void Shutdown();
    // Closes the connection now (reactor thread, or after the reactor has stopped).
    void Close();

    // The worker start whose token this connection presented (0 before CLIENT_CONNECT).
    quint64 Generation() const { return generation_; }
    // The peer name, a blank and the remote address (reactor thread).
    const QString& ConnectText() const { return connectText_; }

private:
    ~ClientService() override;

    // Returns -1 when the connection must close.
    int Dispatch(const fhnr::Packet& packet);
    int OnConnect(const fhnr::Packet& packet);
    int OnReport(const fhnr::Packet& packet);
    void ReplyConnect(std::uint32_t code);
    // Called with sendMutex_ held.
    bool QueueRest(const char* bytes, std::size_t length);

    NetworkAgent* agent_;
    ClientHandler* owner_;
    ACE_SOCK_Stream peer_;
    QString remoteText_;
    QString connectText_;
    fhnr::PacketFramer framer_;
    bool accepted_ = false;
    quint64 generation_ = 0;

    ACE_Time_Value stallTimeout_;
    const std::size_t maxQueuedBytes_;
    ACE_Time_Value lastInput_;
    long stallTimer_ = -1;

    std::mutex sendMutex_;  // guards queue_, queuedBytes_, closed_ and sends on peer_
    std::deque<QByteArray> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t headOffset_ = 0;  // bytes of queue_.front() already sent
    bool closed_ = false;
};
