// IJobServer: what jobs, the scheduler, the executors and the queue documents need of the
// server object.
//
// The server object answers through a thin adapter (NetServerJobHost); tests answer with a
// fake, so the task flow can be driven without sockets. Agent connections are passed as the
// server's reference-counted connection pointers; a raw pointer is only used while a holder
// (the executor) keeps the connection alive.
//
// Threads: every function may be called from any server thread. Lock order: the caller may
// hold the server lock and a job's lock; the registry and connection operations take their
// own locks inside.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "NetUtils/FolderHandle.h"
#include "fhnr/Uuid.h"

class ACE_Recursive_Thread_Mutex;
class ClientService;
class FileRemovals;
class Job;
namespace fhnr {
class ITaskMonitor;
}

using ClientServicePtr = std::shared_ptr<ClientService>;

class IJobServer {
public:
    // The session store's view of one task record.
    struct StoredTask {
        enum State { Created = 0, Queued = 1, Completed = 2, Failed = 3, Cancelled = 4 };
        fhnr::Uuid taskID;
        fhnr::Uuid sessionID;
        QString description;
        float progress = 0.0f;
        int warning = 0;
        int errorCode = 0;
        QString errorMessage;
        State state = Created;
    };
    // The session store's name and data type of a session; named is false when the store
    // has no name entry for it.
    struct SessionInfo {
        bool named = false;
        QString name;
        QString dataType;
    };

    virtual ~IJobServer() = default;

    // --- the server object ----------------------------------------------------------------
    // The server lock: guards the job queues and the session store; recursive.
    virtual ACE_Recursive_Thread_Mutex& ServerLock() = 0;
    // Queue documents are written only while this is set (not in testing mode, not while
    // the documents are being loaded).
    virtual bool SaveQueuesEnabled() = 0;
    virtual void SetSaveQueues(bool save) = 0;
    // The folder of the queue documents (the server's opened working folder): they are
    // written, read and renamed below its descriptor.
    virtual FolderHandle QueueFolder() = 0;
    // Routes the calling thread's ACE log records into the server log (each server thread
    // calls it once at its start).
    virtual void InstallLogCallback() = 0;
    // The listener every new job reports its outcome to; may be null.
    virtual fhnr::ITaskMonitor* TaskMonitor() = 0;
    // Notification to every monitor client whose flags share a bit with mask.
    virtual void Broadcast(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                           const QByteArray& payload, std::uint32_t mask) = 0;

    // --- agents ---------------------------------------------------------------------------
    // An enabled, available agent of the requested type, preferring one that holds the
    // session; the chosen agent is marked Working. Null when there is none.
    virtual ClientServicePtr FindIdleAgent(const fhnr::Uuid& session, const QString& type) = 0;
    // True when any registered agent's type matches, whatever its state.
    virtual bool IsAgentTypeConnected(const QString& type) = 0;
    // The connection's display name, "peer name (address)".
    virtual QString AgentName(ClientService* agent) = 0;
    virtual bool AgentHasServer(ClientService* agent) = 0;
    virtual bool AgentClosed(ClientService* agent) = 0;
    virtual void SetAgentAvailable(ClientService* agent) = 0;
    // Null clears the active job and makes the agent Available; a job makes it Working.
    virtual void SetAgentActiveJob(ClientService* agent, Job* job) = 0;
    // Clears the agent's active job only while it is still job: an executor that ends after
    // the scheduler gave the agent its next job must not take that job away.
    virtual void ClearAgentActiveJob(ClientService* agent, Job* job) { SetAgentActiveJob(agent, nullptr); }
    // One packet to the agent; 0 or -1.
    virtual int SendToAgent(ClientService* agent, std::uint32_t code, const fhnr::Uuid& session,
                            const fhnr::Uuid& task, const QByteArray& payload) = 0;
    // AGENT_CMD_SETSESSIONDATA / AGENT_CMD_EXECUTETASK in the counted form: the text, then the
    // stored session data / task data, read from its file as the agent's socket takes it, so
    // that big data is never held whole in memory (none when nothing is stored or it cannot be
    // read, which the store logs). *dataSize: the data bytes the packet carries. 0 or -1.
    virtual int SendSessionData(ClientService* agent, const fhnr::Uuid& session,
                                const fhnr::Uuid& task, const QString& text,
                                std::uint64_t* dataSize) = 0;
    virtual int SendTaskData(ClientService* agent, const fhnr::Uuid& session,
                             const fhnr::Uuid& task, const QString& text,
                             std::uint64_t* dataSize) = 0;
    // True when the agent already holds the session; otherwise it becomes the holder.
    virtual bool AssignSession(const ClientServicePtr& agent, const fhnr::Uuid& session) = 0;
    virtual void ReleaseAgentSessions(ClientService* agent) = 0;

    // --- session store (each call takes the server lock itself) -------------------------
    virtual SessionInfo GetSessionInfo(const fhnr::Uuid& session) = 0;
    // Why the task's latest data is not on disk (its last write failed); empty when it is
    // stored or the task has none. Takes only a leaf lock of the store.
    virtual QString TaskDataNotStored(const fhnr::Uuid& session, const fhnr::Uuid& task) = 0;
    virtual QString GetTaskType(const fhnr::Uuid& session, const fhnr::Uuid& task) = 0;
    virtual QString GetTaskDescription(const fhnr::Uuid& session, const fhnr::Uuid& task) = 0;
    virtual void SetTaskAgent(const fhnr::Uuid& task, const QString& agentName) = 0;
    virtual void SetTaskQueued(const fhnr::Uuid& session, const fhnr::Uuid& task) = 0;
    // False when the store has no record of the task.
    virtual bool GetStoredTask(const fhnr::Uuid& task, StoredTask* out) = 0;
    // Every record in the Created state, in store order.
    virtual std::vector<StoredTask> CreatedTasks() = 0;
    // Exchanges the places of two task records when both exist and differ.
    virtual void SwapStoredTasks(const fhnr::Uuid& task, const fhnr::Uuid& other) = 0;
    // Forgets the task's record; its data file is added to later, to be removed once the
    // caller released the server lock.
    virtual void DestroyStoredTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                   FileRemovals* later) = 0;
    // Forgets the session's name and data type; its folder is added to later.
    virtual void DestroyStoredSession(const fhnr::Uuid& session, FileRemovals* later) = 0;
    // From now on, sessionChanged hears of every change of a session's name or data type (or
    // its entry going) and taskTypeChanged of every change of the type the store gives for a
    // task; both are called with the server lock held. Null functions: nobody hears.
    virtual void ObserveStoreChanges(
        std::function<void(const fhnr::Uuid& session)> sessionChanged,
        std::function<void(const fhnr::Uuid& task)> taskTypeChanged) = 0;
    // Recreates a session named in a queue document (name, data type, resource list).
    virtual void RestoreSession(const fhnr::Uuid& session, const QString& name,
                                const QString& dataType) = 0;
    // Recreates a task record named in a queue document, without data.
    virtual void RestoreTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                             const QString& description, const QString& type) = 0;
};
