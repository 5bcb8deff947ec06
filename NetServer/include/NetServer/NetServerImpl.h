// NetServerImpl: the render-queue server object.
//
// Builds, owns and wires everything of the server core: the session store, the job queues,
// the registries of agents, monitor clients and session listeners (ServerRegistries), the
// store threads, the reactor thread with every connection, the scheduler thread and the
// executor threads; each part is handed to those who use it (Sessions, Queue, Registries,
// Lanes). Runs the launch, exit and shutdown. Receives the outcome of every task through its
// fhnr::ITaskMonitor side and turns it into store changes and monitor notifications.
//
// Locks, always taken in this order when several are held: the server lock (queues and
// session store), a Job's lock, the registries' locks (agents, listeners, monitors), a
// connection's own locks, the server log's lock. m_launchMutex is never held with another.
// The registry locks and the server lock may be taken again by the thread holding them.
#pragma once

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <QMutex>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "NetServer/AdminPeers.h"
#include "NetServer/ClientService.h"
#include "NetServer/FlushBarrier.h"
#include "NetServer/ITaskMonitor.h"
#include "NetServer/NetServer.h"
#include "NetServer/ServerRegistries.h"
#include "NetUtils/FolderHandle.h"

class ACE_Reactor;
class ServerMessageCallback;
class SS_ClientHandler;
class SS_Scheduler;
class Job;
class NetServerJobHost;
class ServerQueue;
class SessionsManager;
class StoreLanes;

// The server lock's scoped guard (also used by ServerQueue and SessionsManager).
using ServerLockGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

class NetServerImpl : public fhnr::NetServer, public fhnr::ITaskMonitor {
public:
    // The server on its opened working folder (PrepareServerWorkingFolder): everything it
    // keeps there is made, read and renamed below that folder's descriptor.
    NetServerImpl(unsigned short port, const FolderHandle& workingFolder, bool local, bool testing);
    // The same for a folder given by its path, opened the way the shells open theirs
    // (PrepareServerWorkingFolder, created when missing); when it is refused the reason is
    // logged at LM_ERROR and Start fails.
    NetServerImpl(unsigned short port, const QString& workingFolder, bool local, bool testing);
    ~NetServerImpl() override;

    NetServerImpl(const NetServerImpl&) = delete;
    NetServerImpl& operator=(const NetServerImpl&) = delete;

    // Starts the threads (construction steps that can fail are done by then). Called once by
    // CreateNetServer; false when the working folder could not be opened or a thread cannot
    // be started.
    bool Start();

    // --- fhnr::NetServer -----------------------------------------------------------------
    void SetTaskObserver(fhnr::ITaskObserver* observer) override;
    void Terminate() override;
    void WaitForExit() override;
    void WaitForLaunch() override;
    ::fhnr::LaunchStatus LaunchStatus() override;
    void Shutdown() override;

    // Reactor thread, once: the listening socket opened (Launched) or not (LaunchFailed).
    void ServerLaunchCompleted(::fhnr::LaunchStatus status);

    // The connection whose closing terminates the server (SERVER_HOSTAPPCONNECTION).
    void SetHostAppConnection(ClientService* connection);
    // Clears the mark when it is this connection; true when it was.
    bool ClearHostAppConnection(ClientService* connection);

    // --- fhnr::ITaskMonitor: task outcomes become store changes and notifications ---------
    bool TaskResultReceived(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                            unsigned resultIndex, const std::uint8_t* data, unsigned size,
                            QString* error) override;
    // The same for a result written to a staged file as it arrived.
    bool TaskResultReceived(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                            unsigned resultIndex, StagedFile data, QString* error);
    void TaskFailureDecided(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId, int code,
                            const QString& message) override;
    void TaskProgressUpdate(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                            float progress) override;
    void TaskComplete(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                      unsigned renderTimeMs) override;
    void TaskCancelled(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId) override;
    void TaskFailed(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId) override;
    virtual void TaskWarning(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                             unsigned level);

    // --- the parts it builds and hands to those who use them -------------------------------
    // The server lock: guards the job queues and the session store.
    ACE_Recursive_Thread_Mutex& ServerLock() { return m_serverLock; }
    // The session store (sessions, tasks, resources, results); null after Shutdown.
    SessionsManager* Sessions() const { return m_sessionsManager; }
    // The job queues and the task flow on them; null after Shutdown.
    ServerQueue* Queue() const { return m_serverQueue; }
    // The registries of agents, monitor clients and session holders, with the broadcast.
    ServerRegistries& Registries() { return m_registries; }
    // What a connection's "ConnectionFlush" waits for; remembers its failed staged writes.
    FlushBarrier& Flushes() { return m_flushes; }
    // The store threads: each connection's storage work runs on its lane, in order.
    StoreLanes* Lanes() const { return m_storeLanes.get(); }
    ACE_Reactor* Reactor() const { return m_reactor.get(); }
    ServerMessageCallback* LogCallback() const { return m_logCallback.get(); }

    // --- the server's operations under their documented names ------------------------------
    // Each hands the call to the part that does the work (same locks, same effects); the
    // server's own code calls the parts directly. Registries:
    bool RegisterAgent(const ClientServicePtr& c) { return m_registries.RegisterAgent(c); }
    void UnregisterAgent(ClientService* c) { m_registries.UnregisterAgent(c); }
    bool AddMonitorClient(const ClientServicePtr& c) { return m_registries.AddMonitorClient(c); }
    void RemoveMonitorClient(ClientService* c) { m_registries.RemoveMonitorClient(c); }
    void Broadcast(const fhnr::PacketHeader& header, const void* payload, std::uint32_t mask) {
        m_registries.Broadcast(header, payload, mask);
    }
    void Broadcast(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                   const QByteArray& payload, std::uint32_t mask, std::uint32_t parameter = 0) {
        m_registries.Broadcast(code, session, task, payload, mask, parameter);
    }
    bool EnableAgent(const QString& address, bool enable) {
        return m_registries.EnableAgent(address, enable);
    }
    bool GetAgentDetails(const QString& address, AgentDetails* details) {
        return m_registries.GetAgentDetails(address, details);
    }
    std::size_t GetAgentList(std::vector<AgentDetails>* list) {
        return m_registries.GetAgentList(list);
    }
    void ReleaseAgentSessions(ClientService* c) { m_registries.ReleaseAgentSessions(c); }
    bool AssignSession(const ClientServicePtr& c, const fhnr::Uuid& session, bool assign) {
        return m_registries.AssignSession(c, session, assign);
    }
    void ReleaseSession(const fhnr::Uuid& session) { m_registries.ReleaseSession(session); }
    ClientServicePtr FindIdleAgent(const fhnr::Uuid& session, const QString& requestedType) {
        return m_registries.FindIdleAgent(session, requestedType);
    }
    bool IsAgentTypeConnected(const QString& requestedType) {
        return m_registries.IsAgentTypeConnected(requestedType);
    }
    // The job queues (NetServerEntryPoints.cpp):
    Job* RestoreCompletedJob(const fhnr::Uuid& session, const fhnr::Uuid& task,
                             const TaskDetails& details);
    bool DestroyTask(const fhnr::Uuid& session, const fhnr::Uuid& task);
    std::vector<fhnr::Uuid> DestroyTasks(const fhnr::Uuid& session,
                                         const std::vector<fhnr::Uuid>& tasks);
    bool CancelTask(const fhnr::Uuid& session, const fhnr::Uuid& task);
    std::vector<fhnr::Uuid> CancelTasks(const fhnr::Uuid& session,
                                        const std::vector<fhnr::Uuid>& tasks);
    bool PauseTask(const fhnr::Uuid& task, bool pause);
    bool SwapTasks(const fhnr::Uuid& task, const fhnr::Uuid& other);
    Job* FindJob(const fhnr::Uuid& task);
    bool GetTaskDetails(const fhnr::Uuid& task, TaskDetails* details);
    std::size_t GetAllTaskDetails(std::vector<TaskDetails>* list);
    Job* NextPendingJob();
    void ActivateJob(Job* job);
    void ResubmitJob(Job* job);
    void CompleteJob(Job* job);
    void DropJob(Job* job);
    // The session store:
    void SetTaskAgent(const fhnr::Uuid& task, const QString& agentName);

    // --- operations that span several parts -----------------------------------------------
    // Under the server lock: ReleaseSession, remove the session's folder (records stay),
    // EVENT_SESSION_DESTROYED.
    void DestroySession(const fhnr::Uuid& session);

    // True when the store or a queue knows the task.
    bool IsKnownTask(const fhnr::Uuid& task);
    // Stores the text of the last SetAgentCommandLine command; nothing reads it.
    void SetAgentCommandLine(const QString& text);

    // --- settings and shared state ---------------------------------------------------------
    unsigned short Port() const { return m_port; }
    bool IsLocal() const { return m_local; }
    bool IsTesting() const { return m_testing; }
    // The working folder's path (for messages) and the folder itself.
    const QString& WorkingFolder() const { return m_workingFolderPath; }
    const FolderHandle& WorkingFolderHandle() const { return m_workingFolder; }
    bool SaveQueuesEnabled() const { return m_saveQueues.load(); }
    void SetSaveQueues(bool save) { m_saveQueues.store(save); }
    // The port the server listens on (the OS's choice when started with port 0); 0 before
    // the launch.
    unsigned short ListeningPort() const { return m_listeningPort.load(); }
    void SetListeningPort(unsigned short port) { m_listeningPort.store(port); }
    // Who may stop the server or change its paths (the settings' AdminHosts are set at
    // construction).
    AdminPeers& Admins() { return m_adminPeers; }

    // Limits of every connection accepted from now on; tests shorten them.
    ConnectionLimits Limits() const;
    void SetLimits(const ConnectionLimits& limits);
    // Bytes of received payloads the connections hold now (waiting for their handler, or
    // streamed pieces not yet written), and the most they held at once; 0 before the launch.
    // Any thread.
    std::size_t IncomingHeld() const;
    std::size_t IncomingPeak() const;
    // Connections waiting for room to go on reading (any thread; 0 before the launch).
    std::size_t IncomingWaiting() const;
    // How long Shutdown waits for returned active jobs before keeping them as pending.
    int m_shutdownWaitMs = 30000;
    // How often the acceptor's housekeeping runs on the reactor thread: the server-wide output
    // budget and handing memory back after a burst (set before Start).
    int m_stallCheckMs = 1000;
    // How long accepting pauses when no descriptor is left (set before Start).
    int m_acceptPauseMs = 200;
    // The scheduler's longest wait between passes (set before Start).
    int m_schedulerPollMs = 1000;

    // --- task flow (reactor thread; the queue loader during construction) -----------------
    // The other task-flow operations (destroy, cancel, pause, swap, details) are the queues'
    // own: callers reach them through Queue().
    // Takes the server lock and queues the job (the queue documents are saved behind it); false
    // when the task already has a pending or active job. Before it starts on an agent the job
    // waits for that save and for the commit that covers everything staged before this
    // request (the task's data).
    bool ExecuteTask(const fhnr::Uuid& session, const fhnr::Uuid& task, bool startPaused,
                     const QString& options);
    // Any thread: the scheduler looks at the queue at once (an agent became available or
    // was enabled, a job was queued).
    void WakeScheduler();

private:
    // Both public constructors end here; path names the folder in messages.
    NetServerImpl(unsigned short port, const FolderHandle& workingFolder, const QString& path,
                  bool local, bool testing);
    void StopReactor();
    void StopScheduler();
    bool ReturnActiveJobs();
    // STATUS_TASK_RESULTREADY for a result now on disk.
    void AnnounceResult(const fhnr::Uuid& sessionId, const fhnr::Uuid& taskId,
                        unsigned resultIndex);

    unsigned short m_port;
    bool m_local;
    bool m_testing;
    std::atomic<bool> m_saveQueues;
    bool m_shutdownDone = false;
    ::fhnr::LaunchStatus m_launchStatus = ::fhnr::NotLaunched;
    FolderHandle m_workingFolder;  // not open when the path form could not open it
    QString m_workingFolderPath;

    ServerRegistries m_registries;
    std::atomic<ClientService*> m_hostAppConnection{nullptr};

    // The queues' view of this object (IJobServer); outlives m_serverQueue.
    std::unique_ptr<NetServerJobHost> m_jobHost;
    ServerQueue* m_serverQueue = nullptr;
    SessionsManager* m_sessionsManager = nullptr;
    std::unique_ptr<StoreLanes> m_storeLanes;
    FlushBarrier m_flushes;
    ACE_Recursive_Thread_Mutex m_serverLock;
    std::unique_ptr<ACE_Reactor> m_reactor;
    SS_ClientHandler* m_clientHandler = nullptr;
    SS_Scheduler* m_scheduler = nullptr;
    std::atomic<fhnr::ITaskObserver*> m_taskObserver{nullptr};
    std::unique_ptr<ServerMessageCallback> m_logCallback;
    QString m_agentCommandLine;

    // Standard types rather than Qt's: the thread sanitizer cannot follow a QWaitCondition's
    // wait, which releases the mutex inside the uninstrumented Qt library.
    std::mutex m_launchMutex;
    std::condition_variable m_launchCondition;
    bool m_launchReported = false;  // guarded by m_launchMutex
    bool m_terminated = false;      // guarded by m_launchMutex

    mutable QMutex m_limitsMutex;
    ConnectionLimits m_limits;
    std::atomic<unsigned short> m_listeningPort{0};
    AdminPeers m_adminPeers;
};
