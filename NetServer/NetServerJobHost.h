// NetServerJobHost: the server object as the jobs, queues and scheduler see it (IJobServer).
//
// A thin adapter without state of its own besides the server pointer: each call goes to the
// server object, its registries, its session store or the agent connection. Built and owned
// by the server object, which hands it to its ServerQueue; outlives the queue.
#pragma once

#include "NetServer/ClientService.h"
#include "NetServer/IJobServer.h"

// Declaring the name is enough, since the header only keeps a pointer. ClientService is different:
// ClearAgentActiveJob is defined inline and calls into it, so its header has to be included.
class NetServerImpl;

// None of these methods takes the server lock itself. A caller that needs several calls to see one
// unchanged state takes ServerLock() around them; the mutex is recursive, so code below that locks
// it again on the same thread doesn't block itself.
class NetServerJobHost : public IJobServer {
public:
    // Only stores the pointer and calls nothing on it, so the server may pass itself in while it
    // is still being built. The pointer must not be null: the methods use it unchecked.
    explicit NetServerJobHost(NetServerImpl* server) : m_server(server) {}

    // Returns the server's own mutex by reference, not a second one, so queue and server code
    // exclude each other.
    ACE_Recursive_Thread_Mutex& ServerLock() override;
    bool SaveQueuesEnabled() override;
    void SetSaveQueues(bool save) override;
    FolderHandle QueueFolder() override;
    void InstallLogCallback() override;
    fhnr::ITaskMonitor* TaskMonitor() override;
    void Broadcast(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                   const QByteArray& payload, std::uint32_t mask) override;

    ClientServicePtr FindIdleAgent(const fhnr::Uuid& session, const QString& type) override;
    bool IsAgentTypeConnected(const QString& type) override;
    // The calls that take a raw agent pointer neither check it nor keep the connection alive; the
    // caller has to hold a ClientServicePtr meanwhile.
    QString AgentName(ClientService* agent) override;
    bool AgentHasServer(ClientService* agent) override;
    bool AgentClosed(ClientService* agent) override;
    void SetAgentAvailable(ClientService* agent) override;
    void SetAgentActiveJob(ClientService* agent, Job* job) override;
    void ClearAgentActiveJob(ClientService* agent, Job* job) override { agent->ClearActiveJob(job); }
    int SendToAgent(ClientService* agent, std::uint32_t code, const fhnr::Uuid& session,
                    const fhnr::Uuid& task, const QByteArray& payload) override;
    // Both data sends return the connection's send result and write the file's size to dataSize,
    // which is required.
    int SendSessionData(ClientService* agent, const fhnr::Uuid& session, const fhnr::Uuid& task,
                        const QString& text, std::uint64_t* dataSize) override;
    int SendTaskData(ClientService* agent, const fhnr::Uuid& session, const fhnr::Uuid& task,
                     const QString& text, std::uint64_t* dataSize) override;
    bool AssignSession(const ClientServicePtr& agent, const fhnr::Uuid& session) override;
    void ReleaseAgentSessions(ClientService* agent) override;

    SessionInfo GetSessionInfo(const fhnr::Uuid& session) override;
    QString TaskDataNotStored(const fhnr::Uuid& session, const fhnr::Uuid& task) override;
    QString GetTaskType(const fhnr::Uuid& session, const fhnr::Uuid& task) override;
    QString GetTaskDescription(const fhnr::Uuid& session, const fhnr::Uuid& task) override;
    void SetTaskAgent(const fhnr::Uuid& task, const QString& agentName) override;
    void SetTaskQueued(const fhnr::Uuid& session, const fhnr::Uuid& task) override;
    bool GetStoredTask(const fhnr::Uuid& task, StoredTask* out) override;
    std::vector<StoredTask> CreatedTasks() override;
    void SwapStoredTasks(const fhnr::Uuid& task, const fhnr::Uuid& other) override;
    // The caller's list goes on to the store, so file removal can be run by the caller after it
    // has let go of the lock.
    void DestroyStoredTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                           FileRemovals* later) override;
    void DestroyStoredSession(const fhnr::Uuid& session, FileRemovals* later) override;
    void ObserveStoreChanges(std::function<void(const fhnr::Uuid&)> sessionChanged,
                             std::function<void(const fhnr::Uuid&)> taskTypeChanged) override;
    void RestoreSession(const fhnr::Uuid& session, const QString& name,
                        const QString& dataType) override;
    void RestoreTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                     const QString& description, const QString& type) override;

private:
    // The counted-form packet with the text and the file's bytes.
    static int SendCountedWithFile(ClientService* agent, std::uint32_t code,
                                   const fhnr::Uuid& session, const fhnr::Uuid& task,
                                   const QString& text, SessionsManager::StoredFile file,
                                   const QString& what, std::uint64_t* dataSize);

    // Points back to the owner of this object, so it must not be deleted here.
    NetServerImpl* m_server;
};
