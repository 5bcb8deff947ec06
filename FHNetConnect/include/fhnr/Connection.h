// Connection: one TCP link from a console, a client application, a node agent or a worker to a
// render-queue server (or from a worker to its node agent).
//
// Threads. Each open connection has one reader thread that frames incoming packets and one
// callback thread that delivers them, in wire order, to the ServerMonitor, to the session
// Monitors and (while RunAgent runs) to Agent::CancelTask; the agent's session data and task
// execution run on a command thread of their own (see Agent.h). Every operation below may be
// called from any thread, including from inside a callback; packets sent from several threads
// never interleave (one packet is one write unit under the send lock). A send that the peer
// does not take for 30 s ends the link.
//
// Ownership. GetConnection returns a new Connection owned by the caller; deleting it closes the
// link. The destructor and SetServerMonitor(nullptr) are synchronous: once they return no
// callback of this connection runs any more (when called from inside a callback, the running
// callback is the last one). Both are safe to call from inside a callback, which is how the
// console drops a lost connection from ConnectionLost. Monitors and agents are never owned.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "fhnr/EventProperties.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class Agent;
class ServerSession;
class ConnectionImpl;

// Event numbers the library passes to the ServerMonitor.
enum TaskEventType : unsigned {
    TaskCreated = 0,
    TaskDestroyed = 1,
    TaskAssigned = 2,
    TaskStarted = 3,
    TaskProgress = 4,
    TaskResultReady = 5,
    TaskComplete = 6,
    TaskWarning = 7,
    TaskFailed = 8,
    TaskCancelled = 9,
    TaskPaused = 10,
    TaskOrderSwapped = 11,
};
enum AgentEventType : unsigned {
    AgentConnected = 0,
    AgentDisconnected = 1,
    AgentAssigned = 2,
    AgentStatusChanged = 3,
};
enum SessionEventType : unsigned {
    SessionCreated = 0,
    SessionDestroyed = 1,
};

class Connection {
public:
    enum ConnectionError : int {
        NoError = 0,
        ConnectFailed = 1,        // host or network unreachable, link broke during the handshake
        IncompatibleVersion = 2,  // the peer answered CLIENT_CONNECT_REFUSED
        TimedOut = 3,             // no answer to the connect handshake within the time-out
        HostNotFound = 4,         // the host name does not resolve
        ConnectionRefused = 5,    // the host answered, but nothing listens on the port
        AddressNotSupported = 6,  // the host is an IPv6 address (servers listen on IPv4)
    };

    // Receiver of server events, called on the connection's callback thread in wire order.
    // Every override has a default that does nothing (LogMessage writes a Qt debug line).
    class ServerMonitor {
    public:
        virtual ~ServerMonitor() = default;
        // The library's own diagnostics (protocol errors, dropped packets).
        virtual void LogMessage(const QString& message);
        // The link ended without the owner closing it. The receiver may delete the
        // connection (and itself) from here.
        virtual void ConnectionLost() {}
        virtual void AgentEvent(const QString& agentAddress, unsigned eventType,
                                EventProperties& properties) {}
        virtual void AgentDetails(const QString& agentAddress, EventProperties& properties) {}
        virtual void TaskEvent(const Uuid& taskID, unsigned eventType, EventProperties& properties) {}
        virtual void TaskDetails(const Uuid& taskID, EventProperties& properties) {}
        // STATUS_TASK_RESULTSINFO: the description of a task whose stored results follow.
        virtual void ResultsInfo(const Uuid& sessionID, const Uuid& taskID,
                                 const QString& description) {}
        // STATUS_TASK_RESULT that no blocking ServerTask::FetchResult was waiting for.
        virtual void TaskResult(const Uuid& sessionID, const Uuid& taskID, unsigned resultNumber,
                                const void* data, unsigned size) {}
        virtual void SessionEvent(const Uuid& sessionID, unsigned eventType,
                                  EventProperties& properties) {}
        virtual void SessionDetails(const Uuid& sessionID, EventProperties& properties) {}
    };

    // An IPv6 address, also in brackets ("[::1]", as written beside a port) or with a zone
    // ("fe80::1%eth0"): a host no server of the farm can be reached on, as servers listen on
    // IPv4 only (GetConnection fails with AddressNotSupported). Names are not looked up.
    static bool IsIPv6Address(const QString& host);

    // The default discovery port, also the server's default TCP port.
    static unsigned short DefaultPortNumber() { return 5125; }
    static constexpr int kDefaultTimeoutMs = 2000;

    // Connects to host:port, sends CLIENT_CONNECT with the peer name and waits for the answer,
    // all within timeoutMs. Returns a new connection (owned by the caller) or null with *error
    // set (error may be null). A refused version gives IncompatibleVersion and no connection.
    // The peer name defaults to the application name (QCoreApplication), else "FHNetConnect".
    static Connection* GetConnection(const QString& host, unsigned short port,
                                     ConnectionError* error = nullptr,
                                     int timeoutMs = kDefaultTimeoutMs);
    static Connection* GetConnection(const QString& host, unsigned short port,
                                     ConnectionError* error, int timeoutMs,
                                     const QString& peerName);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    unsigned short GetPort() const;
    QString GetHost() const;

    // A new proxy of the session (owned by the caller), or null when the link is closed.
    ServerSession* GetSession(const Uuid& sessionID);
    // Client API: a new session id, CLIENT_CMD_CREATESESSION with the name; null when closed.
    std::unique_ptr<ServerSession> CreateSession(const QString& sessionName);

    // Serves an agent: sends AGENT_REGISTER with its data type and AGENT_STATUS_AVAILABLE, then
    // turns the commands that arrive into calls of the agent's operations until the link ends.
    // Session data and task execution run on a command thread in arrival order; ExecuteTask
    // may block there while cancels and resource answers keep being handled. Before returning,
    // a task still executing is cancelled (Agent::CancelTask) and waited for, so the agent may
    // be destroyed once this returns. Returns 0 after StopAgent, 1 when the link was lost.
    // traceFile names a file the library may write diagnostics to (empty: none).
    int RunAgent(Agent* agent, const QString& traceFile = QString());
    // Ends a running RunAgent from any thread; harmless when none runs.
    void StopAgent();

    // Subscribes the receiver to server and task events (monitor flags TASK and SERVER), or
    // unsubscribes with null. Synchronous: after it returns the old receiver is not called.
    void SetServerMonitor(ServerMonitor* monitor);

    // Round trip and durability barrier ("ConnectionFlush"): 1 when the server answered within
    // timeoutMs and everything this connection sent before is on its disk; -1 when it answered
    // that something of it could not be stored (full disk, I/O error: a crash may lose it;
    // the server keeps retrying its queue documents, so a later Probe may return 1 again);
    // 0 when no answer came. Callers that only test for an answer (nonzero) keep working.
    // flags is unused (0).
    int Probe(unsigned flags = 0, int timeoutMs = 10000);

    // Details requests. Answers arrive as ServerMonitor::TaskDetails / AgentDetails /
    // SessionDetails calls. Active: queued, paused and running tasks. Completed: finished
    // tasks followed by the end-of-list record (Description "LastTask|NullTerminator|
    // RefreshingTasks", Status "Completed").
    bool RequestCompletedTaskDetails();
    // An empty address asks for every agent.
    bool RequestAgentDetails(const QString& agentAddress = QString());
    bool RequestActiveTaskDetails();
    bool RequestTaskDetails(const Uuid& taskID);
    // A null id asks for every session.
    bool RequestSessionDetails(const Uuid& sessionID = Uuid());

    bool DisableAgent(const QString& agentAddress);
    bool EnableAgent(const QString& agentAddress);
    bool SwapTasks(const Uuid& taskID, const Uuid& otherTaskID);
    bool PauseTask(const Uuid& taskID, bool pause);
    // SERVER_TERMINATE; true when it was sent.
    bool TerminateServer();

    // True until the link has ended (closed by either side).
    bool IsOpen() const;

private:
    explicit Connection(std::shared_ptr<ConnectionImpl> impl);
    std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace fhnr
