// ConnectionImpl: the inner state of one link, shared by the Connection, its session proxies,
// the agent it serves and its own threads (each holds a shared pointer, so whichever lets go
// last frees it, and nothing is used after free).
//
// Threads:
//  - reader: frames packets and sorts them. Answers that someone blocks for (probe, fetched
//    result, requested resource) are handed over here, so a caller waiting on the callback
//    thread is still answered. Everything else goes to the event queue or the command queue.
//    A resource's payload is taken in as it arrives (ResourceReceipt): one that a request
//    wants in a file is written there by this thread and never held in memory.
//  - callbacks: applies the event queue in wire order to the ServerMonitor, the session
//    Monitors and the agent's CancelTask.
//  - command (only while RunAgent runs): session data, unrequested resources and task
//    execution, one at a time.
// Locks: sendMutex_ (one packet is one write unit) is taken before mutex_ (all other state),
// never the other way round; fdMutex_ is innermost. No user code runs under either lock.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ResourceRequest.h"
#include "fhnr/Connection.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"

namespace fhnr {

class Agent;
class Monitor;
class ResourceReceipt;
class ServerSession;
struct ServerEventCall;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl>,
                       private PacketFramer::PayloadGate {
public:
    using Error = Connection::ConnectionError;
    static constexpr int kStallMs = 30000;

    // Connects, does the CLIENT_CONNECT handshake and starts the threads. Null on failure.
    static std::shared_ptr<ConnectionImpl> Open(const QString& host, unsigned short port,
                                                int timeoutMs, const QString& peerName,
                                                Error* error);
    ~ConnectionImpl();

    // Owner's close: synchronous (waits for a running callback) unless called on the callback
    // thread. Afterwards no callback runs and every request fails.
    void Close();
    const QString& Host() const { return host_; }
    unsigned short Port() const { return port_; }
    bool IsOpen() const;

    bool Send(std::uint32_t code, const Uuid& session = Uuid(), const Uuid& task = Uuid(),
              std::uint32_t parameter = 0, const QByteArray& payload = QByteArray());
    bool SendPayload(std::uint32_t code, const Uuid& session, const Uuid& task,
                     std::uint32_t parameter, const char* data, std::size_t size);
    bool SendCommandString(const QString& command);

    void SetServerMonitor(Connection::ServerMonitor* monitor);
    void SetSessionMonitor(ServerSession* proxy, const Uuid& session, Monitor* monitor);
    Monitor* SessionMonitor(const ServerSession* proxy) const;

    // Task details answers are filtered by what was asked for.
    enum class Expect { ActiveList, CompletedList, AllList, SingleTask, SessionResults, Probe };
    bool RequestTaskList(Expect kind, const Uuid& task = Uuid());
    bool RequestSessionResults(const Uuid& session);
    int Probe(int timeoutMs);
    int FetchResult(const Uuid& session, const Uuid& task, unsigned index, QByteArray* data,
                    int timeoutMs);

    int RunAgent(Agent* agent);
    void StopAgent();
    // Asks the peer for request's resource and waits up to timeoutMs for its answer to begin,
    // then until it is complete (the reader's stall time-out bounds that). Returns request's
    // result (see ResourceRequest), 2 when the link ended or StopAgent was called, 3 on
    // time-out.
    unsigned RequestResource(const std::shared_ptr<ResourceRequest>& request, int timeoutMs);

private:
    struct Event {
        enum Kind { ServerPacket, AgentPacket, Lost } kind = ServerPacket;
        Packet packet;
        bool deliverDetails = true;
    };
    struct Expectation {
        Expect kind;
        std::uint64_t token;
    };
    struct FetchWaiter {
        Uuid session, task;
        unsigned index = 0;
        bool done = false;
        QByteArray data;
    };

    ConnectionImpl(int fd, const QString& host, unsigned short port);
    void Start();
    void ReaderLoop();
    bool OnPacket(Packet&& packet);
    // Reader thread: a resource answer is complete; false when it is unclaimed (its whole
    // payload is then in packet, to be handled as any other).
    bool FinishResource(Packet* packet);
    // Reader thread: the waiting request this answer is for, marked arriving; null if none.
    std::shared_ptr<ResourceRequest> ClaimResource(const Uuid& session, const QString& name);
    // PacketFramer::PayloadGate (reader thread): resource payloads are taken as they arrive.
    PacketFramer::Take AtHeader(const PacketHeader& header, std::shared_ptr<void>* hold) override;
    std::size_t TakeStreamed(const char* data, std::size_t size) override;
    bool OnTaskDetails(Packet&& packet);
    void EndLink(const QString& reason);
    void CallbackLoop();
    void CommandLoop();
    void Deliver(const Event& event);
    void DeliverCall(const ServerEventCall& call);
    void DeliverToSessions(const ServerEventCall& call);
    void DeliverAgentPacket(const Packet& packet);
    void ExecuteTask(Agent* agent, const Packet& packet);
    void Log(const QString& message);
    bool SendLocked(const PacketHeader& header, const char* data, std::size_t size);
    void UpdateFlagsLocked();  // sendMutex_ held
    void WaitForNoCallback(std::unique_lock<std::mutex>& lock);
    bool OnCallbackThread() const;
    void ShutdownSocket();

    int fd_;
    const QString host_;
    const unsigned short port_;

    std::mutex sendMutex_;
    std::mutex fdMutex_;  // guards closing fd_ against a concurrent shutdown
    std::atomic<bool> sendBroken_{false};
    std::uint32_t sentFlags_ = 0;  // sendMutex_

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool linkEnded_ = false;
    bool closedByOwner_ = false;
    bool stopRequested_ = false;
    std::deque<Event> events_;
    std::thread reader_;
    std::thread callbacks_;
    std::atomic<std::thread::id> callbackThreadId_{};
    bool inCallback_ = false;

    Connection::ServerMonitor* serverMonitor_ = nullptr;
    std::map<ServerSession*, std::pair<Uuid, Monitor*>> sessionMonitors_;

    // The session of each task seen in an event; callback thread only.
    std::map<Uuid, Uuid> taskSessions_;

    std::deque<Expectation> expectations_;
    std::map<std::uint64_t, bool> probesAnswered_;  // token -> the server stored everything
    std::uint64_t nextToken_ = 1;
    std::list<std::shared_ptr<FetchWaiter>> fetchWaiters_;
    std::list<std::shared_ptr<ResourceRequest>> resourceRequests_;
    // The resource payload being taken in (reader thread only).
    std::shared_ptr<ResourceReceipt> arrivingResource_;

    // Agent mode (mutex_).
    Agent* agent_ = nullptr;
    std::deque<Packet> commands_;
    bool commandStop_ = false;
    bool commandDone_ = false;
    bool executing_ = false;
    Uuid currentTask_;
    std::thread command_;
};

}  // namespace fhnr
