// fhnr::NetMonitor: the console's one server connection and its record of what the server
// announced.
//
// It opens and closes the connection, subscribes a NetworkServerMonitor to its events, keeps
// the sessions and the queued and running tasks the server reported, and turns each decoded
// event into one ITaskListener / IAgentListener call. For every session whose owner field is
// the console's user it keeps a SessionOutput, which writes the session's results to their
// destination files and then destroys the session on the server.
//
// Threads. Connect, Disconnect, Refresh, the setters and the look-ups run on the GUI thread.
// The event handlers (SessionCreated ... AgentDetails) run on the connection library's
// network thread, called by NetworkServerMonitor; a lost connection is also torn down there.
// Locks, always taken in this order: m_sessionMutex, m_taskMutex (recursive), the listener
// lock (innermost). Listener calls are made with these held, so listeners must only post.
// The connection pointer is guarded by its own lock; it is never held across a call that
// waits for the network thread, so the GUI thread can drop a connection while an event
// handler runs.
//
// Lifetime of a connection pointer handed out (GetConnection, ConnectionChanged): on the
// monitor's own thread (the GUI thread) it stays valid until that thread has dropped it in
// its own Disconnect, or, after a loss on the network thread, until it returns to its event
// loop after the queued ConnectionChanged(null): the network thread never frees a connection,
// it hands it to the monitor's thread (see ConnectionLost). A lost connection reads as closed
// (IsOpen false, requests refused) until then.
//
// Ownership. The monitor owns the connection, the event receiver, every session and task
// record and every SessionOutput. Listeners are not owned; SetTaskListener(nullptr) /
// SetAgentListener(nullptr) return only when no call into the old listener is running.
#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "fhnr/Connection.h"
#include "fhnr/EventProperties.h"
#include "fhnr/Uuid.h"

class ITaskListener;
class IAgentListener;
class NetworkServerMonitor;

namespace fhnr {

class SessionOutput;

// State of a task the console knows; only Cancelled changes behaviour (a later completion
// report is ignored).
enum class NetTaskState : int {
    Queued = 1,
    Paused = 3,
    Cancelled = 5,
    Active = 7,
    Completed = 8,
    Failed = 9,
};

// One session the server announced. field1 is the owner ("user@domain:computer" or the
// console's "ServerAdmin"); fields 0 and 2 are kept as given.
struct NetSessionDetails {
    NetSessionDetails();
    ~NetSessionDetails();

    Uuid sessionID;
    QString field0;
    QString field1;
    QString field2;
    // The result collector; set only for sessions owned by the console's user.
    std::unique_ptr<SessionOutput> output;

    const QString& Owner() const { return field1; }
};

// One queued or running task the server announced (a finished task keeps its record until
// the server destroys it or the lists are emptied). A value: copy it under m_taskMutex.
struct NetTaskDetails {
    Uuid taskID;
    Uuid sessionID;
    QString agent;
    QString description;
    QString destination;  // the output file name
    int progress = 0;
    int warningLevel = 0;
    unsigned int errorCode = 0;
    QString errorMessage;
    NetTaskState state = NetTaskState::Queued;
};

class NetMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 2000;

    // The process-wide instance, created on the first call and destroyed at exit.
    static NetMonitor* Instance();

    // Tests make their own instances; the console uses Instance().
    explicit NetMonitor(QObject* parent = nullptr);
    ~NetMonitor() override;

    // --- GUI thread ---------------------------------------------------------------------
    void SetServer(const QString& host, quint16 port);
    // 0 connected (also when already connected), 1 not connected (GetLastError says why).
    int Connect(bool createMonitor);
    // With connectIfNeeded, Connect(true) first. The connection stays owned by the monitor.
    Connection* GetConnection(bool connectIfNeeded);
    Connection::ConnectionError GetLastError() const { return m_lastError; }
    void Disconnect(bool deleteMonitor);
    // Empties both lists and asks the server for the sessions and active tasks again.
    void Refresh();
    void SetTaskListener(ITaskListener* listener);
    void SetAgentListener(IAgentListener* listener);
    QString UserName() const;
    void SetUserName(const QString& userName);
    // Results go only to absolute destinations inside the home folder or this folder
    // (empty: the home folder only). Applies to result collectors created afterwards.
    void SetOutputFolder(const QString& folder);
    QString OutputFolder() const;
    // Time-out of each connect attempt (default kConnectTimeoutMs); tests shorten it.
    void SetConnectTimeout(int timeoutMs) { m_connectTimeoutMs = timeoutMs; }

    // --- look-ups (any thread) ------------------------------------------------------------
    // First task record with the id, or null. The caller holds TaskMutex() while it uses the
    // record and copies what it needs before unlocking.
    NetTaskDetails* FindTaskDetails(const Uuid& taskID);
    QRecursiveMutex* TaskMutex() { return &m_taskMutex; }
    // Copies the task's record under the task lock; false when the task is not known.
    bool CopyTaskDetails(const Uuid& taskID, NetTaskDetails* out);
    // First session record with the id, or null; the caller holds SessionMutex().
    NetSessionDetails* FindSessionDetails(const Uuid& sessionID);
    QMutex* SessionMutex() { return &m_sessionMutex; }
    // Counts, each under its lock (for diagnostics and tests).
    int TaskCount();
    int SessionCount();
    // Lost connections waiting for their release on the monitor's thread.
    int LostConnectionsHeld() const;
    void ClearTaskDetails();
    void ClearSessionDetails();

    // --- event handlers (network thread, called by NetworkServerMonitor) -----------------
    void SessionCreated(const Uuid& sessionID, const QString& description);
    void SessionDestroyed(const Uuid& sessionID);
    void TaskCreated(const Uuid& taskID, const Uuid& sessionID, const QString& description,
                     const QString& destination);
    void TaskDestroyed(const Uuid& taskID);
    void TaskQueuing(const Uuid& taskID);
    void TaskStopped(const Uuid& taskID);
    void TaskAssigned(const Uuid& taskID, const QString& agent, const QString& startTime);
    void TaskActive(const Uuid& taskID);
    void TaskProgress(const Uuid& taskID, int progress);
    void TaskWarning(const Uuid& taskID, int warningLevel);
    void TaskComplete(const Uuid& taskID, unsigned int renderTime);
    void TaskFailed(const Uuid& taskID, unsigned int errorCode, const QString& errorMessage);
    void TaskCancelled(const Uuid& taskID);
    void TaskOrderSwapped(const Uuid& taskID, const Uuid& secondTaskID);
    void CompletedTaskRestored(const Uuid& taskID, const Uuid& sessionID,
                               const QString& taskDetails);
    void AgentEvent(const QString& agentAddress, unsigned int eventType,
                    EventProperties& properties);
    virtual void AgentDetails(const QString& agentAddress, EventProperties& properties);
    // The link ended: the steps of Disconnect(true), run on the network thread from inside
    // the receiver's ConnectionLost (which is destroyed by them), except that the connection
    // is handed to the monitor's thread, which frees it after ConnectionChanged(null).
    void ConnectionLost();

signals:
    // After every successful connect (the new connection) and every disconnect or loss
    // (null). Emitted on the thread that connected or disconnected.
    void ConnectionChanged(fhnr::Connection* newConnection);

private:
    // The open connection or null, without connecting. Handlers on the network thread use
    // this: they never start a connection of their own.
    Connection* CurrentConnection();
    // Runs fn(connection) under the connection lock when connected; false when not.
    template <class Fn>
    bool WithConnection(Fn fn);
    // GUI thread: detaches the connection and frees the receiver (deleteMonitor) outside
    // every lock; the caller frees the returned connection.
    std::unique_ptr<Connection> DropConnection(bool deleteMonitor);
    // Monitor's thread: frees the connections lost so far (each waits for its callbacks).
    void ReleaseLostConnections();
    void TellTasks(const std::function<void(ITaskListener*)>& call);
    void TellAgents(const std::function<void(IAgentListener*)>& call);
    void CheckNetworkThread() const;

    QList<NetSessionDetails*> m_sessionDetails;
    QMutex m_sessionMutex;
    QList<NetTaskDetails*> m_taskDetails;
    QRecursiveMutex m_taskMutex;
    QString m_userName;
    QString m_host;
    quint16 m_port = 0;
    Connection::ConnectionError m_lastError = Connection::NoError;
    Connection* m_connection = nullptr;
    NetworkServerMonitor* m_connectionMonitor = nullptr;
    ITaskListener* m_taskListener = nullptr;
    IAgentListener* m_agentListener = nullptr;

    // Guards m_connection and m_connectionMonitor against the network thread's teardown.
    mutable QMutex m_connectionMutex;
    // Guards the listener pointers; held for each listener call (innermost lock).
    mutable QMutex m_listenerMutex;
    // Guards m_userName and m_outputFolder, read by the network thread.
    mutable QMutex m_settingsMutex;
    QString m_outputFolder;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    // Guards m_lostConnections: filled on the network thread, emptied on the monitor's thread.
    // Taken inside m_connectionMutex when a lost connection moves here.
    mutable QMutex m_lostMutex;
    std::vector<std::unique_ptr<Connection>> m_lostConnections;
};

}  // namespace fhnr
