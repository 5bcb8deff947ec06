// ClientService: one connection accepted on the node agent's worker link.
//
// The render worker connects here and speaks the server's packet protocol with the agent in
// the server's role. The service frames what arrives a piece at a time (a worker that stops
// mid-packet never blocks the reactor; after the stall time-out it is closed), checks every
// payload against its form, accepts nothing before a CLIENT_CONNECT that carries the token
// of the worker being started (see WorkerToken.h), and hands each report to the agent.
//
// Ownership: reference-counted (ACE's reference counting policy, counted in an atomic of this
// class: the same counting, but visible to the thread sanitizer, which does not see into ACE's
// library and would otherwise take every delete for a race). The reactor holds a
// reference while the service is registered, the agent holds one while the service is its
// worker link, the ClientHandler one while it is open; the last release deletes it. So a
// thread that sends through a link that is closing at the same moment never touches freed
// memory: the send just fails.
//
// Threads: handle_* run on the ClientHandler's reactor thread. send_packet,
// send_resource_data and Shutdown may be called from any thread. Framing, the stall timer,
// sending and the bounded output queue are PacketLink's (the link class the server's
// connections use too): one packet is one write unit, so packets of several threads never
// interleave; output the worker does not read is held up to the queue limit (256 MiB unless
// set), past that the connection is closed. A resource is sent from the file the agent staged
// it in, a piece at a time, so only the piece being sent counts against the limit.
#pragma once

#include <ace/Time_Value.h>

#include <QByteArray>
#include <QString>
#include <atomic>

#include "NetLink/PacketLink.h"
#include "NodeAgent/StagedResource.h"
#include "fhnr/PacketHeader.h"

class NetworkAgent;
class ClientHandler;

class ClientService : public PacketLink {
public:
    static constexpr std::size_t kDefaultMaxQueuedBytes = 256u << 20;

    ClientService(NetworkAgent* agent, ClientHandler* owner, const ACE_Time_Value& stallTimeout,
                  std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes);

    // Registers for read events (reactor thread, right after the accept). -1 on failure.
    int open();

    int handle_input(ACE_HANDLE handle = ACE_INVALID_HANDLE) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // A header and its data (dataLength is taken from data).
    int send_packet(const fhnr::PacketHeader& header, const QByteArray& data = QByteArray());
    // The counted form: the text with its NUL, then the data.
    int send_packet(const fhnr::PacketHeader& header, const QString& text, const QByteArray& data);
    // AGENT_CMD_SETRESOURCEDATA with the name and the bytes (none when the server had none).
    int send_resource_data(const fhnr::Uuid& sessionID, const QString& name,
                           const QByteArray& data);
    // The same with the bytes of a staged file, read from it as the worker's socket takes
    // them (only the piece being sent is held in memory); the file goes with the reply.
    int send_resource_data(const fhnr::Uuid& sessionID, const QString& name, StagedResource staged);

    // ACE's reference counting, any thread: the release of the last reference deletes the
    // service, after every earlier holder's use (acquire-release).
    Reference_Count add_reference() override;
    Reference_Count remove_reference() override;

    // Closes the connection from any thread: the reactor thread then sees the end of the
    // stream and closes the service.
    void Shutdown() { ShutdownLink(); }
    // Closes the connection now (reactor thread, or after the reactor has stopped).
    void Close();

    // The worker start whose token this connection presented (0 before CLIENT_CONNECT).
    quint64 Generation() const { return generation_; }
    // The peer name, a blank and the remote address (reactor thread).
    const QString& ConnectText() const { return connectText_; }

private:
    ~ClientService() override;

    std::atomic<Reference_Count> references_{1};

    // Returns -1 when the connection must close.
    int Dispatch(const fhnr::Packet& packet);
    int OnConnect(const fhnr::Packet& packet);
    int OnReport(const fhnr::Packet& packet);
    void ReplyConnect(std::uint32_t code);
    // One packet as one unit; a failure that is not the peer leaving is logged (once: the
    // link is shut down after it).
    int SendLogged(const QByteArray& unit, std::uint32_t code, const char* what);

    // PacketLink hooks.
    void OnQueueCap(std::size_t queued, std::size_t cap) override;
    void OnNotReading(const QString& why) override;
    void OnReplyFailed(const QString& why) override;
    void OnStalled() override;

    NetworkAgent* agent_;
    ClientHandler* owner_;
    QString remoteText_;
    QString connectText_;
    bool accepted_ = false;
    bool closed_ = false;  // reactor thread: Close has run
    quint64 generation_ = 0;
};
