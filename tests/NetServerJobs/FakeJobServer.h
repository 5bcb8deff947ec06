// FakeJobServer: an IJobServer over in-memory agents and an in-memory session store, so the
// jobs, the queues and the scheduler can be driven without sockets.
//
// Fake agents are handed out as ClientServicePtr through the aliasing constructor: the
// pointer is the FakeAgent's address and the reference count is the FakeAgent's own, so
// nothing ever treats it as a real connection. Every member is safe from any thread.
#pragma once

#include <ace/Guard_T.h>
#include <ace/Init_ACE.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "NetServer/AgentTypeMatch.h"
#include "NetServer/IJobServer.h"
#include "NetServer/ITaskMonitor.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

// Keeps ACE initialised until the test program ends. A server object finalises ACE when it
// shuts down; executor threads that a later test starts in the same program need it.
inline void KeepAceInitialised() {
    // ACE counts its init and fini calls, so this extra init keeps the count above zero when a
    // server finalises. The static is built once, on the first call, and destroyed at program
    // exit.
    struct Holder {
        Holder() { ACE::init(); }
        ~Holder() { ACE::fini(); }
    };
    static Holder holder;
}

// Serves both for packets sent to one agent and for broadcasts; for the former the mask stays 0.
struct SentPacket {
    std::uint32_t code;
    fhnr::Uuid session;
    fhnr::Uuid task;
    QByteArray payload;
    std::uint32_t mask = 0;  // broadcasts only
};

// Closed is final as far as the server's methods go: neither SetAgentAvailable nor
// SetAgentActiveJob moves an agent out of it. Tests set it themselves.
enum class FakeAgentState { Available, Working, Closed };

// Tests reach these fields through Of, inside With when job or scheduler threads are running,
// since the server changes them under the same lock.
struct FakeAgent {
    QString name;
    QString type;
    // A disabled agent is passed over by FindIdleAgent but still counts as connected in
    // IsAgentTypeConnected.
    bool enabled = true;
    bool hasServer = true;
    // Makes SendToAgent return -1 and record nothing.
    bool failSends = false;
    FakeAgentState state = FakeAgentState::Available;
    Job* activeJob = nullptr;
    std::vector<SentPacket> sent;
    // Sessions this agent holds; FindIdleAgent prefers an agent that has the wanted one.
    std::set<fhnr::Uuid> sessions;
};

// Records what jobs report.
class RecordingMonitor : public fhnr::ITaskMonitor {
public:
    // What value holds depends on the call: the index for "result", the code for "failure", the
    // milliseconds for "complete", and 0 for the others.
    struct Call {
        std::string what;
        fhnr::Uuid task;
        unsigned value = 0;
    };
    bool TaskResultReceived(const fhnr::Uuid&, const fhnr::Uuid& task, unsigned index,
                            const std::uint8_t*, unsigned, QString* error) override {
        // A refused result leaves no entry in the record; the caller learns of it from the false
        // return and the error text.
        if (failResults) {
            *error = QStringLiteral("No space left on device");
            return false;
        }
        Add({"result", task, index});
        return true;
    }
    // Recorded as "failure", apart from the "failed" that TaskFailed adds, so tests can check both
    // and their order. The code is stored unsigned: -1 would read back as 4294967295.
    void TaskFailureDecided(const fhnr::Uuid&, const fhnr::Uuid& task, int code,
                            const QString&) override {
        Add({"failure", task, static_cast<unsigned>(code)});
    }
    // Every result "cannot be stored".
    bool failResults = false;
    // The progress figure is dropped; only the fact and the order of the updates are kept.
    void TaskProgressUpdate(const fhnr::Uuid&, const fhnr::Uuid& task, float) override {
        Add({"progress", task, 0});
    }
    // The 2 here, like the 4 and 3 below, is cast straight to StoredTask::State in the
    // FakeJobServer constructor, so these numbers must stay in step with that enum.
    void TaskComplete(const fhnr::Uuid&, const fhnr::Uuid& task, unsigned ms) override {
        Add({"complete", task, ms});
        if (onOutcome) onOutcome(task, 2);
    }
    void TaskCancelled(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        Add({"cancelled", task, 0});
        if (onOutcome) onOutcome(task, 4);
    }
    void TaskFailed(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        Add({"failed", task, 0});
        if (onOutcome) onOutcome(task, 3);
    }
    // Returns a copy, so a test can walk it while jobs keep reporting.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const Call& call : Calls()) names.push_back(call.what);
        return names;
    }
    // Set by the fake server: the store's task state follows the outcomes.
    std::function<void(const fhnr::Uuid&, int)> onOutcome;

private:
    // The lock is released on return, before an outcome is passed to onOutcome, so the monitor's
    // lock is not held while the fake server's lock is taken.
    void Add(const Call& call) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Two locks work together: m_serverLock is the one the code under test sees, m_lock guards the
// fake's own data. When both are needed m_serverLock comes first, so nothing that ends in Notify
// may be called with m_lock held, for instance from inside With.
class FakeJobServer : public IJobServer {
public:
    explicit FakeJobServer(const QString& folder = QString()) {
        FolderHandle::OpenPath(folder, &m_folder);
        monitor.onOutcome = [this](const fhnr::Uuid& task, int state) {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // An outcome for a task that is already destroyed is ignored; writing through
            // operator[] would bring its record back.
            auto it = m_tasks.find(task);
            if (it != m_tasks.end()) it->second.state = StoredTask::State(state);
        };
    }

    RecordingMonitor monitor;
    bool saveQueues = true;

    // --- test set-up and inspection ------------------------------------------------------
    ClientServicePtr AddAgent(const QString& name, const QString& type) {
        auto agent = std::make_shared<FakeAgent>();
        agent->name = name;
        agent->type = type;
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_agents.push_back(agent);
        return Handle(agent);
    }
    // Undoes the cast made in Handle, so it is valid only for pointers that came from this fake.
    static FakeAgent* Of(ClientService* agent) { return reinterpret_cast<FakeAgent*>(agent); }
    static FakeAgent* Of(const ClientServicePtr& agent) { return Of(agent.get()); }
    template <class F>
    auto With(F f) {
        // The lock is recursive, so f may call readers such as Sent or HasStoredTask, but not
        // AddTask or other members that notify.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return f();
    }
    // Writes the session entry anew each time, so a later task with another name renames the
    // session. The task id should be new, because m_taskOrder is not checked for duplicates.
    void AddTask(const fhnr::Uuid& session, const fhnr::Uuid& task, const QString& name = "scene",
                 const QString& type = "snapshot") {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_sessions[session] = {true, name, QStringLiteral("TesScene")};
            StoredTask& record = m_tasks[task];
            record.taskID = task;
            record.sessionID = session;
            record.description = QStringLiteral("frame of ") + name;
            m_taskTypes[task] = type;
            m_taskOrder.push_back(task);
        }
        // Called after the inner block has released m_lock; both ids are given, so both observers
        // hear of the new task.
        Notify(session, task);
    }
    std::vector<SentPacket> Sent(const ClientServicePtr& agent) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return Of(agent)->sent;
    }
    std::vector<std::uint32_t> SentCodes(const ClientServicePtr& agent) {
        std::vector<std::uint32_t> codes;
        for (const SentPacket& packet : Sent(agent)) codes.push_back(packet.code);
        return codes;
    }
    std::vector<SentPacket> Broadcasts() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_broadcasts;
    }
    std::vector<std::uint32_t> BroadcastCodes() {
        std::vector<std::uint32_t> codes;
        for (const SentPacket& packet : Broadcasts()) codes.push_back(packet.code);
        return codes;
    }
    // Clears packets only; the monitor's calls and the counters keep their values.
    void ClearRecords() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_broadcasts.clear();
        for (auto& agent : m_agents) agent->sent.clear();
    }
    // Waits until pred (run under the fake's lock) holds, at most timeoutMs.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 30000) {
        // The deadline is fixed once, so wake-ups that do not satisfy pred do not lengthen the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        // Broadcasts, successful sends and changes of an agent's state or job wake this wait. A
        // predicate about anything else is looked at again at the next such event, or finally at
        // the deadline. Do not call this from inside With: the wait gives up only one level of the
        // recursive lock, and other threads would stay shut out.
        while (!pred()) {
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) return pred();
        }
        return true;
    }
    bool HasStoredTask(const fhnr::Uuid& task) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_tasks.count(task) != 0;
    }
    bool HasSessionEntry(const fhnr::Uuid& session) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_sessions.count(session) != 0;
    }
    // Drops the whole session entry, so GetSessionInfo then returns a default one, while the
    // session's tasks stay in the store.
    void ForgetSessionName(const fhnr::Uuid& session) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_sessions.erase(session);
        }
        Notify(session, fhnr::Uuid());
    }
    // The task's latest data could not be stored, for this reason (empty: it was).
    void SetDataNotStored(const fhnr::Uuid& task, const QString& error) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (error.isEmpty())
            m_unstoredData.erase(task);
        else
            m_unstoredData[task] = error;
    }
    // Creates a record if the task is unknown, unlike SetTaskQueued, and wakes nobody.
    void SetTaskState(const fhnr::Uuid& task, StoredTask::State state) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_tasks[task].state = state;
    }
    int installCount() { return m_installs; }

    // --- IJobServer ---------------------------------------------------------------------
    ACE_Recursive_Thread_Mutex& ServerLock() override { return m_serverLock; }
    bool SaveQueuesEnabled() override { return saveQueues; }
    void SetSaveQueues(bool save) override { saveQueues = save; }
    FolderHandle QueueFolder() override { return m_folder; }
    void InstallLogCallback() override { ++m_installs; }
    fhnr::ITaskMonitor* TaskMonitor() override { return &monitor; }
    // Only recorded: no agent's sent list receives it, whatever the mask.
    void Broadcast(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                   const QByteArray& payload, std::uint32_t mask) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_broadcasts.push_back({code, session, task, payload, mask});
        m_changed.notify_all();
    }

    // The first pass looks only at agents that hold the session, the second at all of them. With
    // two idle agents of a matching type where only the second holds the session, the second is
    // returned although the first comes earlier in the list. Null means no agent is free.
    ClientServicePtr FindIdleAgent(const fhnr::Uuid& session, const QString& type) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (int pass = 0; pass < 2; ++pass) {
            for (auto& agent : m_agents) {
                if (pass == 0 && !agent->sessions.count(session)) continue;
                if (agent->enabled && agent->state == FakeAgentState::Available &&
                    AgentTypeMatches(agent->type, type)) {
                    // Claimed under the same lock as the search, so two callers cannot get the
                    // same agent. It stays Working until SetAgentAvailable, or SetAgentActiveJob
                    // with null, gives it back.
                    agent->state = FakeAgentState::Working;
                    return Handle(agent);
                }
            }
        }
        return nullptr;
    }
    // Asks only whether the type was added: busy, disabled and closed agents count too. A task can
    // thus wait for an agent that is merely occupied.
    bool IsAgentTypeConnected(const QString& type) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (auto& agent : m_agents) {
            if (AgentTypeMatches(agent->type, type)) return true;
        }
        return false;
    }
    QString AgentName(ClientService* agent) override { return Of(agent)->name; }
    bool AgentHasServer(ClientService* agent) override { return Of(agent)->hasServer; }
    bool AgentClosed(ClientService* agent) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return Of(agent)->state == FakeAgentState::Closed;
    }
    void SetAgentAvailable(ClientService* agent) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (Of(agent)->state != FakeAgentState::Closed) Of(agent)->state = FakeAgentState::Available;
        m_changed.notify_all();
    }
    // A null job frees the agent. For a closed agent the job pointer is still updated but the
    // state is not.
    void SetAgentActiveJob(ClientService* agent, Job* job) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        FakeAgent* fake = Of(agent);
        fake->activeJob = job;
        if (fake->state != FakeAgentState::Closed)
            fake->state = job ? FakeAgentState::Working : FakeAgentState::Available;
        m_changed.notify_all();
    }
    // Only failSends makes a send fail; the agent's state is not consulted. Success is 0, and the
    // packet is recorded before waiters are woken.
    int SendToAgent(ClientService* agent, std::uint32_t code, const fhnr::Uuid& session,
                    const fhnr::Uuid& task, const QByteArray& payload) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        FakeAgent* fake = Of(agent);
        if (fake->failSends) return -1;
        fake->sent.push_back({code, session, task, payload, 0});
        m_changed.notify_all();
        return 0;
    }
    // Stands in for the stored file with a fixed text of 12 bytes, which is the size reported
    // back.
    int SendSessionData(ClientService* agent, const fhnr::Uuid& session, const fhnr::Uuid& task,
                        const QString& text, std::uint64_t* dataSize) override {
        return SendCounted(agent, fhnr::AGENT_CMD_SETSESSIONDATA, session, task, text,
                           QByteArray("session-data"), dataSize);
    }
    // The task's data travels in the AGENT_CMD_EXECUTETASK packet itself, so that code in an
    // agent's record marks the start of a task. The size reported is 9.
    int SendTaskData(ClientService* agent, const fhnr::Uuid& session, const fhnr::Uuid& task,
                     const QString& text, std::uint64_t* dataSize) override {
        return SendCounted(agent, fhnr::AGENT_CMD_EXECUTETASK, session, task, text,
                           QByteArray("task-data"), dataSize);
    }
    // True means the agent already held the session and nothing changes; false means it has only
    // now become a holder, which the first pass of FindIdleAgent then favours.
    bool AssignSession(const ClientServicePtr& agent, const fhnr::Uuid& session) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        FakeAgent* fake = Of(agent);
        if (fake->sessions.count(session)) return true;
        for (auto& other : m_agents) other->sessions.clear();
        fake->sessions.insert(session);
        return false;
    }
    void ReleaseAgentSessions(ClientService* agent) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        Of(agent)->sessions.clear();
        ++releases;
    }

    SessionInfo GetSessionInfo(const fhnr::Uuid& session) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_sessions.find(session);
        return it == m_sessions.end() ? SessionInfo() : it->second;
    }
    // An empty text means the data was stored, which is why SetDataNotStored erases the entry when
    // given an empty error.
    QString TaskDataNotStored(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_unstoredData.find(task);
        return it == m_unstoredData.end() ? QString() : it->second;
    }
    QString GetTaskType(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_taskTypes.find(task);
        return it == m_taskTypes.end() ? QString() : it->second;
    }
    QString GetTaskDescription(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_tasks.find(task);
        return it == m_tasks.end() ? QString() : it->second.description;
    }
    void SetTaskAgent(const fhnr::Uuid& task, const QString& agent) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_taskAgents[task] = agent;
    }
    // Takes the task out of what CreatedTasks returns; an unknown id is ignored.
    void SetTaskQueued(const fhnr::Uuid&, const fhnr::Uuid& task) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_tasks.find(task);
        if (it != m_tasks.end()) it->second.state = StoredTask::Queued;
    }
    // When the task is unknown, out is left as it was.
    bool GetStoredTask(const fhnr::Uuid& task, StoredTask* out) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = m_tasks.find(task);
        if (it == m_tasks.end()) return false;
        *out = it->second;
        return true;
    }
    // Follows m_taskOrder because the map is sorted by id, not by time of creation. Ids of
    // destroyed tasks stay in that list and are skipped when the lookup finds nothing.
    std::vector<StoredTask> CreatedTasks() override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        std::vector<StoredTask> created;
        for (const fhnr::Uuid& id : m_taskOrder) {
            auto it = m_tasks.find(id);
            if (it != m_tasks.end() && it->second.state == StoredTask::Created)
                created.push_back(it->second);
        }
        return created;
    }
    // Counts the calls only; the order that CreatedTasks returns does not change.
    void SwapStoredTasks(const fhnr::Uuid& a, const fhnr::Uuid& b) override {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        ++storeSwaps;
    }
    // The fake has no files, so the removal list is not touched. The null session in the
    // notification means only the task observer is called.
    void DestroyStoredTask(const fhnr::Uuid&, const fhnr::Uuid& task, FileRemovals*) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_tasks.erase(task);
        }
        Notify(fhnr::Uuid(), task);
    }
    // Removes the session entry alone; its tasks must be destroyed one by one. The counter rises
    // for an unknown session too.
    void DestroyStoredSession(const fhnr::Uuid& session, FileRemovals*) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_sessions.erase(session);
            ++sessionsDestroyed;
        }
        Notify(session, fhnr::Uuid());
    }
    void ObserveStoreChanges(std::function<void(const fhnr::Uuid&)> sessionChanged,
                             std::function<void(const fhnr::Uuid&)> taskTypeChanged) override {
        // Taken because Notify reads both functions under this lock. There is room for one pair of
        // observers, so a second call replaces the first.
        ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(m_serverLock);
        m_sessionChanged = std::move(sessionChanged);
        m_taskTypeChanged = std::move(taskTypeChanged);
    }
    void RestoreSession(const fhnr::Uuid& session, const QString& name,
                        const QString& dataType) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_sessions[session] = {true, name, dataType};
        }
        Notify(session, fhnr::Uuid());
    }
    // Unlike AddTask it does not create the session entry, which has to come from RestoreSession,
    // and it notifies the task observer only.
    void RestoreTask(const fhnr::Uuid& session, const fhnr::Uuid& task, const QString& description,
                     const QString& type) override {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            StoredTask& record = m_tasks[task];
            record.taskID = task;
            record.sessionID = session;
            record.description = description;
            m_taskTypes[task] = type;
            m_taskOrder.push_back(task);
        }
        Notify(fhnr::Uuid(), task);
    }

    // Raised under m_lock, so read these counters through With while other threads are running.
    int releases = 0;
    int storeSwaps = 0;
    int sessionsDestroyed = 0;

private:
    // The counted-form packet the real server sends from the stored file, as one payload.
    int SendCounted(ClientService* agent, std::uint32_t code, const fhnr::Uuid& session,
                    const fhnr::Uuid& task, const QString& text, const QByteArray& data,
                    std::uint64_t* dataSize) {
        *dataSize = static_cast<std::uint64_t>(data.size());
        // The size has been set by now, so the caller gets it even when the send fails. It counts
        // the data alone, not the text packed with it.
        return SendToAgent(agent, code, session, task, fhnr::EncodeCounted(text, data));
    }

    // As the session store does: the observers hear of a change under the server lock (taken
    // after the fake's own lock is released, the order the queues take them in).
    void Notify(const fhnr::Uuid& session, const fhnr::Uuid& task) {
        ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(m_serverLock);
        // A null id means that side did not change. The observers run with the server lock held
        // and m_lock free, so they may call back into the fake.
        if (!session.isNull() && m_sessionChanged) m_sessionChanged(session);
        if (!task.isNull() && m_taskTypeChanged) m_taskTypeChanged(task);
    }

    // Every handle shares the FakeAgent's reference count, so a job that still holds one keeps the
    // agent alive.
    static ClientServicePtr Handle(const std::shared_ptr<FakeAgent>& agent) {
        return ClientServicePtr(agent, reinterpret_cast<ClientService*>(agent.get()));
    }

    FolderHandle m_folder;
    ACE_Recursive_Thread_Mutex m_serverLock;
    // Recursive so that functions run by With and WaitFor can call the fake's locking readers.
    std::recursive_mutex m_lock;
    // The plain std::condition_variable works only with std::mutex, hence the "any" variant for a
    // recursive one.
    std::condition_variable_any m_changed;
    std::vector<std::shared_ptr<FakeAgent>> m_agents;
    std::vector<SentPacket> m_broadcasts;
    std::map<fhnr::Uuid, SessionInfo> m_sessions;
    std::map<fhnr::Uuid, StoredTask> m_tasks;
    std::map<fhnr::Uuid, QString> m_taskTypes;
    std::map<fhnr::Uuid, QString> m_taskAgents;
    std::map<fhnr::Uuid, QString> m_unstoredData;
    std::vector<fhnr::Uuid> m_taskOrder;
    // Atomic because InstallLogCallback and installCount do not take m_lock.
    std::atomic<int> m_installs{0};
    // Guarded by m_serverLock.
    std::function<void(const fhnr::Uuid&)> m_sessionChanged;
    std::function<void(const fhnr::Uuid&)> m_taskTypeChanged;
};
