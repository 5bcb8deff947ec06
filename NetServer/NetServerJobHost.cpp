/*
 * Translates what the job side asks of IJobServer into calls on the server's parts: the registries
 * answer who is connected and which sessions an agent holds, the session store keeps the task and
 * session records, and packets go straight to the agent connection. The store pointer is fetched
 * anew for each call and may be null; lookups then return an empty value and updates do nothing.
 * Data packets take a file opened by the store and send it behind a counted text. Stored records
 * are copied into the interface's own task type before they leave.
 */
#include "NetServerJobHost.h"

#include "NetServer/ClientService.h"
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/SessionsManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

ACE_Recursive_Thread_Mutex& NetServerJobHost::ServerLock() { return m_server->ServerLock(); }

bool NetServerJobHost::SaveQueuesEnabled() { return m_server->SaveQueuesEnabled(); }

void NetServerJobHost::SetSaveQueues(bool save) { m_server->SetSaveQueues(save); }

FolderHandle NetServerJobHost::QueueFolder() { return m_server->WorkingFolderHandle(); }

void NetServerJobHost::InstallLogCallback() {
    // With no callback set on the server, nothing is installed and whatever callback is in place
    // stays there.
    if (m_server->LogCallback()) InstallServerMessageCallback(m_server->LogCallback());
}

fhnr::ITaskMonitor* NetServerJobHost::TaskMonitor() { return m_server; }

void NetServerJobHost::Broadcast(std::uint32_t code, const fhnr::Uuid& session,
                                 const fhnr::Uuid& task, const QByteArray& payload,
                                 std::uint32_t mask) {
    m_server->Registries().Broadcast(code, session, task, payload, mask);
}

ClientServicePtr NetServerJobHost::FindIdleAgent(const fhnr::Uuid& session, const QString& type) {
    return m_server->Registries().FindIdleAgent(session, type);
}

bool NetServerJobHost::IsAgentTypeConnected(const QString& type) {
    return m_server->Registries().IsAgentTypeConnected(type);
}

QString NetServerJobHost::AgentName(ClientService* agent) { return agent->Name(); }

bool NetServerJobHost::AgentHasServer(ClientService* agent) { return agent->Server() != nullptr; }

bool NetServerJobHost::AgentClosed(ClientService* agent) { return agent->State() == Closed; }

void NetServerJobHost::SetAgentAvailable(ClientService* agent) {
    // Closed is final here: a job that ends after its agent's connection has closed must not put
    // that agent back among the available ones.
    if (agent->State() != Closed) agent->SetState(Available);
}

void NetServerJobHost::SetAgentActiveJob(ClientService* agent, Job* job) {
    agent->SetActiveJob(job);
}

int NetServerJobHost::SendToAgent(ClientService* agent, std::uint32_t code,
                                  const fhnr::Uuid& session, const fhnr::Uuid& task,
                                  const QByteArray& payload) {
    return agent->send_packet(fhnr::MakePacket(code, session, task, 0, payload));
}

// Common end of SendSessionData and SendTaskData. The size is read first because the file is moved
// into the send call below and can't be asked afterwards. As a result *dataSize is filled in
// whether or not the send succeeds, and dataSize must not be null.
int NetServerJobHost::SendCountedWithFile(ClientService* agent, std::uint32_t code,
                                          const fhnr::Uuid& session, const fhnr::Uuid& task,
                                          const QString& text, SessionsManager::StoredFile file,
                                          const QString& what, std::uint64_t* dataSize) {
    *dataSize = file.Size();
    fhnr::PacketHeader header(code);
    header.sessionID = session;
    header.taskID = task;
    return agent->SendWithFile(header, fhnr::EncodeCounted(text), std::move(file), what);
}

int NetServerJobHost::SendSessionData(ClientService* agent, const fhnr::Uuid& session,
                                      const fhnr::Uuid& task, const QString& text,
                                      std::uint64_t* dataSize) {
    SessionsManager* store = m_server->Sessions();
    // Without a store an empty StoredFile takes the file's place, so the packet with its text is
    // still sent; the return value is that of the send and doesn't tell the two cases apart.
    return SendCountedWithFile(
        agent, fhnr::AGENT_CMD_SETSESSIONDATA, session, task, text,
        store ? store->OpenSessionData(session) : SessionsManager::StoredFile(),
        QStringLiteral("session data"), dataSize);
}

int NetServerJobHost::SendTaskData(ClientService* agent, const fhnr::Uuid& session,
                                   const fhnr::Uuid& task, const QString& text,
                                   std::uint64_t* dataSize) {
    SessionsManager* store = m_server->Sessions();
    return SendCountedWithFile(
        agent, fhnr::AGENT_CMD_EXECUTETASK, session, task, text,
        store ? store->OpenTaskData(session, task) : SessionsManager::StoredFile(),
        QStringLiteral("task data"), dataSize);
}

bool NetServerJobHost::AssignSession(const ClientServicePtr& agent, const fhnr::Uuid& session) {
    return m_server->Registries().AssignSession(agent, session, true);
}

void NetServerJobHost::ReleaseAgentSessions(ClientService* agent) {
    m_server->Registries().ReleaseAgentSessions(agent);
}

IJobServer::SessionInfo NetServerJobHost::GetSessionInfo(const fhnr::Uuid& session) {
    SessionInfo info;
    SessionsManager* store = m_server->Sessions();
    if (!store) return info;
    info.name = store->GetSessionName(session);
    // Tests for a null string, not an empty one: a name of QString() gives named == false, while a
    // name set to "" gives true.
    info.named = !info.name.isNull();
    info.dataType = store->GetSessionDataType(session);
    return info;
}

QString NetServerJobHost::TaskDataNotStored(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    SessionsManager* store = m_server->Sessions();
    return store ? store->TaskDataNotStored(session, task) : QString();
}

// The session goes unused because the store finds a task by its own id; the same holds for the
// description and the queued state below.
QString NetServerJobHost::GetTaskType(const fhnr::Uuid&, const fhnr::Uuid& task) {
    SessionsManager* store = m_server->Sessions();
    return store ? store->GetTaskType(task) : QString();
}

QString NetServerJobHost::GetTaskDescription(const fhnr::Uuid&, const fhnr::Uuid& task) {
    SessionsManager* store = m_server->Sessions();
    return store ? store->GetTaskDescription(task) : QString();
}

void NetServerJobHost::SetTaskAgent(const fhnr::Uuid& task, const QString& agentName) {
    if (SessionsManager* store = m_server->Sessions()) store->SetTaskAgent(task, agentName);
}

void NetServerJobHost::SetTaskQueued(const fhnr::Uuid&, const fhnr::Uuid& task) {
    if (SessionsManager* store = m_server->Sessions())
        store->SetTaskState(task, SessionTaskState::Queued);
}

namespace {

// Copies a store record into the type the job side knows, so that side needs no knowledge of the
// store's record layout.
IJobServer::StoredTask FromRecord(const SessionsManager::TaskRecord& record) {
    IJobServer::StoredTask task;
    task.taskID = record.taskID;
    task.sessionID = record.sessionID;
    task.description = record.description;
    task.progress = record.progress;
    task.warning = record.warning;
    // Error codes are given to the store as unsigned 32-bit values, so -1 goes in as 4294967295;
    // the cast turns that value back into -1.
    task.errorCode = static_cast<int>(record.errorCode);
    task.errorMessage = record.errorMessage;
    // Converts by number, not by name. Both enumerations must give the same state the same value,
    // so a state added or moved in one has to be matched in the other.
    task.state = static_cast<IJobServer::StoredTask::State>(record.state);
    return task;
}

}  // namespace

bool NetServerJobHost::GetStoredTask(const fhnr::Uuid& task, StoredTask* out) {
    SessionsManager* store = m_server->Sessions();
    SessionsManager::TaskRecord record;
    // The null check must come first, as the lookup goes through the pointer. On false, *out keeps
    // what the caller had in it.
    if (!store || !store->GetTaskRecord(task, &record)) return false;
    *out = FromRecord(record);
    return true;
}

std::vector<IJobServer::StoredTask> NetServerJobHost::CreatedTasks() {
    std::vector<StoredTask> created;
    SessionsManager* store = m_server->Sessions();
    if (!store) return created;
    for (const SessionsManager::TaskRecord& record : store->CreatedTaskRecords())
        created.push_back(FromRecord(record));
    return created;
}

void NetServerJobHost::SwapStoredTasks(const fhnr::Uuid& task, const fhnr::Uuid& other) {
    if (SessionsManager* store = m_server->Sessions()) store->SwapTaskRecords(task, other);
}

void NetServerJobHost::DestroyStoredTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                         FileRemovals* later) {
    if (SessionsManager* store = m_server->Sessions()) store->DestroyTask(session, task, later);
}

void NetServerJobHost::DestroyStoredSession(const fhnr::Uuid& session, FileRemovals* later) {
    // Passes false where NetServerImpl::DestroySession passes true, and neither releases the
    // session in the registries nor broadcasts an event, so the two calls can't replace each
    // other.
    if (SessionsManager* store = m_server->Sessions())
        store->DestroySession(session, false, later);
}

void NetServerJobHost::ObserveStoreChanges(std::function<void(const fhnr::Uuid&)> sessionChanged,
                                           std::function<void(const fhnr::Uuid&)> taskTypeChanged) {
    // Without a store the observers are dropped, not kept for later, so they have to be registered
    // once the store exists.
    if (SessionsManager* store = m_server->Sessions())
        store->SetChangeObservers(std::move(sessionChanged), std::move(taskTypeChanged));
}

void NetServerJobHost::RestoreSession(const fhnr::Uuid& session, const QString& name,
                                      const QString& dataType) {
    SessionsManager* store = m_server->Sessions();
    if (!store) return;
    // The session is created first because the two calls after it refer to it by id. The data call
    // carries a null pointer and size 0: only the data type is handed over here, not the bytes.
    store->CreateSession(session, name);
    store->SetSessionData(session, nullptr, 0, dataType);
    store->LoadSessionResources(session);
}

void NetServerJobHost::RestoreTask(const fhnr::Uuid& session, const fhnr::Uuid& task,
                                   const QString& description, const QString& type) {
    SessionsManager* store = m_server->Sessions();
    if (!store) return;
    store->CreateTask(session, task, description);
    // As for a restored session, no bytes are passed, only the type, and the task must have been
    // created by the line before.
    store->SetTaskData(session, task, nullptr, 0, type);
}
