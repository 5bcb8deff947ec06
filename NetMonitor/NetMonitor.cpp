// fhnr::NetMonitor: connection ownership, the session and task records, and the event
// handlers that turn decoded server events into listener calls.
//
// Teardown is the delicate part. The connection library's destructor and its monitor
// withdrawals wait until no callback of the connection runs (unless called from the callback
// thread itself). So the GUI thread never holds one of our locks while it drops a connection
// or destroys a result collector: records and pointers are taken out under the lock and freed
// after it is released. Otherwise a handler waiting for that lock on the callback thread and
// the GUI thread waiting for the handler would block each other for good.
//
// A connection the network thread drops (the server went away) is not freed there: the GUI
// thread may be reading it at that very moment through the pointer it got from GetConnection
// or ConnectionChanged. It is handed to the monitor's own thread instead and freed there by a
// queued call posted after ConnectionChanged(null), so every receiver on that thread has let
// the pointer go before the object goes.
#include "NetMonitor/NetMonitor.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaType>
#include <QMutexLocker>
#include <QThread>
#include <algorithm>
#include <utility>

#include "NetMonitor/IAgentListener.h"
#include "NetMonitor/ITaskListener.h"
#include "NetMonitor/NetworkServerMonitor.h"
#include "NetMonitor/SessionOutput.h"

namespace fhnr {

namespace {

const QString kUnknownOwner = QStringLiteral("<?>");

QString EnvironmentText(const char* name) {
    return qEnvironmentVariable(name);
}

QString DefaultUserName() {
    return QStringLiteral("%1@%2:%3")
        .arg(EnvironmentText("USERNAME"), EnvironmentText("USERDOMAIN"),
             EnvironmentText("COMPUTERNAME"))
        .toLower();
}

}  // namespace

NetSessionDetails::NetSessionDetails() = default;
NetSessionDetails::~NetSessionDetails() = default;

NetMonitor* NetMonitor::Instance() {
    static NetMonitor instance;
    return &instance;
}

NetMonitor::NetMonitor(QObject* parent) : QObject(parent), m_userName(DefaultUserName()) {
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
    qRegisterMetaType<fhnr::Connection*>("fhnr::Connection*");
}

NetMonitor::~NetMonitor() {
    Disconnect(true);
    // A monitor kept by Disconnect(false) has no connection any more; free it too.
    delete m_connectionMonitor;
    m_connectionMonitor = nullptr;
    // Lost connections whose queued release never ran (no event loop any more).
    ReleaseLostConnections();
}

// --- connection (GUI thread) ---------------------------------------------------------------

void NetMonitor::SetServer(const QString& host, quint16 port) {
    m_host = host;
    m_port = port;
}

int NetMonitor::Connect(bool createMonitor) {
    if (CurrentConnection()) return 0;
    if (m_host.isEmpty()) {
        qDebug().noquote() << "No server details setup";
        return 1;
    }
    qDebug().noquote() << "Connecting to server " << m_host << ":" << m_port;
    m_lastError = Connection::NoError;
    Connection* connection =
        Connection::GetConnection(m_host, m_port, &m_lastError, m_connectTimeoutMs);
    if (!connection) {
        qDebug().noquote() << "Connection failed : " << static_cast<int>(m_lastError);
        return 1;
    }
    qDebug().noquote() << "Connection succeeded";

    NetworkServerMonitor* oldMonitor = nullptr;
    {
        QMutexLocker lock(&m_connectionMutex);
        // A receiver kept by Disconnect(false) is reused unless a new one is asked for; a
        // connection is never left without one.
        if (createMonitor || !m_connectionMonitor) {
            oldMonitor = m_connectionMonitor;
            m_connectionMonitor = new NetworkServerMonitor(this);
        }
        // Published before subscribing: the first events already find the connection.
        m_connection = connection;
    }
    delete oldMonitor;  // unsubscribed when its connection was dropped
    connection->SetServerMonitor(m_connectionMonitor);

    qDebug().noquote() << "Requesting session details";
    WithConnection([](Connection* c) { c->RequestSessionDetails(); });
    qDebug().noquote() << "Requesting active task details";
    WithConnection([](Connection* c) { c->RequestActiveTaskDetails(); });
    emit ConnectionChanged(connection);
    return 0;
}

Connection* NetMonitor::GetConnection(bool connectIfNeeded) {
    if (connectIfNeeded) Connect(true);
    return CurrentConnection();
}

void NetMonitor::Disconnect(bool deleteMonitor) {
    ClearTaskDetails();
    ClearSessionDetails();
    // Freed after the signal: its direct receivers drop their pointers first.
    const std::unique_ptr<Connection> dropped = DropConnection(deleteMonitor);
    emit ConnectionChanged(nullptr);
}

void NetMonitor::ConnectionLost() {
    // Network thread, inside the receiver's ConnectionLost. When the GUI thread dropped the
    // connection at the same moment it also empties the lists and signals; nothing to do.
    Connection* connection = CurrentConnection();
    if (!connection) return;
    ClearTaskDetails();
    ClearSessionDetails();
    // While the connection is published, a Disconnect on the GUI thread waits in its own
    // SetServerMonitor(nullptr) for this callback: the connection cannot go under this call.
    connection->SetServerMonitor(nullptr);
    NetworkServerMonitor* receiver = nullptr;
    {
        QMutexLocker lock(&m_connectionMutex);
        if (m_connection != connection) return;  // dropped by the GUI thread meanwhile
        m_connection = nullptr;
        receiver = std::exchange(m_connectionMonitor, nullptr);
        // Handed over in the same step in which it stops being published. Whoever frees it on
        // the monitor's thread (the queued release or the destructor) waits for this callback
        // to end, so the monitor outlives the rest of this call.
        QMutexLocker lostLock(&m_lostMutex);
        m_lostConnections.emplace_back(connection);
    }
    delete receiver;  // the receiver running this call; nothing of it is used afterwards
    // Queued to the receivers on the monitor's thread, and the release queued behind them.
    emit ConnectionChanged(nullptr);
    QMetaObject::invokeMethod(this, &NetMonitor::ReleaseLostConnections, Qt::QueuedConnection);
}

std::unique_ptr<Connection> NetMonitor::DropConnection(bool deleteMonitor) {
    Connection* connection = nullptr;
    NetworkServerMonitor* monitor = nullptr;
    {
        QMutexLocker lock(&m_connectionMutex);
        connection = std::exchange(m_connection, nullptr);
        monitor = m_connectionMonitor;
        if (deleteMonitor) m_connectionMonitor = nullptr;
    }
    // Outside the lock: both calls wait for a running callback (unless made from it).
    if (connection && monitor) connection->SetServerMonitor(nullptr);
    if (deleteMonitor) delete monitor;
    return std::unique_ptr<Connection>(connection);
}

void NetMonitor::ReleaseLostConnections() {
    std::vector<std::unique_ptr<Connection>> lost;
    {
        QMutexLocker lock(&m_lostMutex);
        lost.swap(m_lostConnections);
    }
    // Freed outside the lock: a destructor waits for the connection's threads to end, among
    // them a ConnectionLost still running.
}

int NetMonitor::LostConnectionsHeld() const {
    QMutexLocker lock(&m_lostMutex);
    return static_cast<int>(m_lostConnections.size());
}

void NetMonitor::Refresh() {
    ClearTaskDetails();
    ClearSessionDetails();
    WithConnection([](Connection* c) {
        c->RequestSessionDetails();
        c->RequestActiveTaskDetails();
    });
}

Connection* NetMonitor::CurrentConnection() {
    QMutexLocker lock(&m_connectionMutex);
    return m_connection;
}

template <class Fn>
bool NetMonitor::WithConnection(Fn fn) {
    // Held for the call, so the GUI thread cannot free the connection under it; the calls
    // made here only queue packets and never wait for the callback thread.
    QMutexLocker lock(&m_connectionMutex);
    if (!m_connection) return false;
    fn(m_connection);
    return true;
}

// --- settings --------------------------------------------------------------------------------

void NetMonitor::SetTaskListener(ITaskListener* listener) {
    QMutexLocker lock(&m_listenerMutex);
    m_taskListener = listener;
}

void NetMonitor::SetAgentListener(IAgentListener* listener) {
    QMutexLocker lock(&m_listenerMutex);
    m_agentListener = listener;
}

QString NetMonitor::UserName() const {
    QMutexLocker lock(&m_settingsMutex);
    return m_userName;
}

void NetMonitor::SetUserName(const QString& userName) {
    QMutexLocker lock(&m_settingsMutex);
    m_userName = userName;
}

void NetMonitor::SetOutputFolder(const QString& folder) {
    QMutexLocker lock(&m_settingsMutex);
    m_outputFolder = folder;
}

QString NetMonitor::OutputFolder() const {
    QMutexLocker lock(&m_settingsMutex);
    return m_outputFolder;
}

void NetMonitor::TellTasks(const std::function<void(ITaskListener*)>& call) {
    QMutexLocker lock(&m_listenerMutex);
    if (m_taskListener) call(m_taskListener);
}

void NetMonitor::TellAgents(const std::function<void(IAgentListener*)>& call) {
    QMutexLocker lock(&m_listenerMutex);
    if (m_agentListener) call(m_agentListener);
}

void NetMonitor::CheckNetworkThread() const {
    Q_ASSERT(!qApp || qApp->thread() != QThread::currentThread());
}

// --- records -------------------------------------------------------------------------------

NetTaskDetails* NetMonitor::FindTaskDetails(const Uuid& taskID) {
    QMutexLocker lock(&m_taskMutex);
    for (NetTaskDetails* details : m_taskDetails)
        if (details->taskID == taskID) return details;
    return nullptr;
}

bool NetMonitor::CopyTaskDetails(const Uuid& taskID, NetTaskDetails* out) {
    QMutexLocker lock(&m_taskMutex);
    const NetTaskDetails* details = FindTaskDetails(taskID);
    if (!details) return false;
    *out = *details;
    return true;
}

NetSessionDetails* NetMonitor::FindSessionDetails(const Uuid& sessionID) {
    for (NetSessionDetails* details : m_sessionDetails)
        if (details->sessionID == sessionID) return details;
    return nullptr;
}

int NetMonitor::TaskCount() {
    QMutexLocker lock(&m_taskMutex);
    return static_cast<int>(m_taskDetails.size());
}

int NetMonitor::SessionCount() {
    QMutexLocker lock(&m_sessionMutex);
    return static_cast<int>(m_sessionDetails.size());
}

void NetMonitor::ClearTaskDetails() {
    QMutexLocker lock(&m_taskMutex);
    qDeleteAll(m_taskDetails);
    m_taskDetails.clear();
}

void NetMonitor::ClearSessionDetails() {
    QList<NetSessionDetails*> records;
    {
        QMutexLocker lock(&m_sessionMutex);
        records.swap(m_sessionDetails);
    }
    // Freed outside the lock: a collector's destructor waits for a running callback, which
    // may itself be waiting for m_sessionMutex.
    qDeleteAll(records);
}

// --- session handlers (network thread) -------------------------------------------------------

void NetMonitor::SessionCreated(const Uuid& sessionID, const QString& description) {
    const QStringList fields = description.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() < 3) {
        qWarning().noquote() << "NetMonitor::SessionCreated - unable to parse session description";
        qWarning().noquote() << "        " << sessionID.toWString();
        qWarning().noquote() << "        " << description;
        return;
    }
    const QString userName = UserName();
    const QString outputFolder = OutputFolder();

    QMutexLocker lock(&m_sessionMutex);
    if (NetSessionDetails* existing = FindSessionDetails(sessionID)) {
        existing->field0 = fields[0];
        return;
    }
    auto* record = new NetSessionDetails;
    record->sessionID = sessionID;
    record->field0 = fields[0];
    record->field1 = fields[1];
    record->field2 = fields[2];
    m_sessionDetails.append(record);
    if (fields[1].compare(userName, Qt::CaseInsensitive) != 0) return;
    WithConnection([&](Connection* c) {
        record->output = std::make_unique<SessionOutput>(c, sessionID, outputFolder);
    });
}

void NetMonitor::SessionDestroyed(const Uuid& sessionID) {
    NetSessionDetails* removed = nullptr;
    {
        QMutexLocker lock(&m_sessionMutex);
        removed = FindSessionDetails(sessionID);
        if (removed) m_sessionDetails.removeOne(removed);
    }
    delete removed;
}

// --- task handlers (network thread) ----------------------------------------------------------

void NetMonitor::TaskCreated(const Uuid& taskID, const Uuid& sessionID, const QString& description,
                             const QString& destination) {
    if (!CurrentConnection()) return;
    QMutexLocker sessionLock(&m_sessionMutex);
    NetSessionDetails* session = FindSessionDetails(sessionID);
    QMutexLocker taskLock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) {
        task = new NetTaskDetails;
        task->taskID = taskID;
        task->sessionID = sessionID;
        m_taskDetails.append(task);
        const QString owner = session ? session->Owner() : kUnknownOwner;
        TellTasks([&](ITaskListener* l) {
            l->TaskCreated(taskID, sessionID, description, destination, owner);
        });
    }
    // An existing record keeps its session: the server never moves a task between sessions.
    task->description = description;
    task->destination = destination;
    task->progress = 0;
    task->warningLevel = 0;
    if (session && session->output) session->output->SetTaskResultOutput(taskID, destination);
}

void NetMonitor::TaskQueuing(const Uuid& taskID) {
    CheckNetworkThread();
    {
        QMutexLocker lock(&m_taskMutex);
        if (NetTaskDetails* task = FindTaskDetails(taskID)) {
            task->state = NetTaskState::Queued;
        } else {
            if (!CurrentConnection()) return;
            task = new NetTaskDetails;
            task->taskID = taskID;
            m_taskDetails.append(task);
        }
    }
    TellTasks([&](ITaskListener* l) { l->TaskQueuing(taskID); });
}

void NetMonitor::TaskStopped(const Uuid& taskID) {
    QMutexLocker lock(&m_taskMutex);
    if (NetTaskDetails* task = FindTaskDetails(taskID)) task->state = NetTaskState::Paused;
    TellTasks([&](ITaskListener* l) { l->TaskStopped(taskID); });
}

void NetMonitor::TaskAssigned(const Uuid& taskID, const QString& agent, const QString& startTime) {
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) return;
    task->agent = agent;
    TellTasks([&](ITaskListener* l) { l->TaskAssigned(taskID, agent, startTime); });
}

void NetMonitor::TaskActive(const Uuid& taskID) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) return;
    task->state = NetTaskState::Active;
    TellTasks([&](ITaskListener* l) { l->TaskActive(taskID); });
}

void NetMonitor::TaskProgress(const Uuid& taskID, int progress) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) {
        // A task we missed: its details answer records it.
        WithConnection([&](Connection* c) { c->RequestTaskDetails(taskID); });
        return;
    }
    task->progress = progress;
    TellTasks([&](ITaskListener* l) { l->TaskProgressUpdate(taskID, progress); });
}

void NetMonitor::TaskWarning(const Uuid& taskID, int warningLevel) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) return;
    task->warningLevel = warningLevel;
    TellTasks([&](ITaskListener* l) { l->TaskWarning(taskID, warningLevel); });
}

void NetMonitor::TaskComplete(const Uuid& taskID, unsigned int renderTime) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task || task->state == NetTaskState::Cancelled) return;
    task->state = NetTaskState::Completed;
    TellTasks([&](ITaskListener* l) { l->TaskComplete(taskID, renderTime); });
}

void NetMonitor::TaskFailed(const Uuid& taskID, unsigned int errorCode,
                            const QString& errorMessage) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) return;
    task->state = NetTaskState::Failed;
    task->errorCode = errorCode;
    task->errorMessage = errorMessage;
    TellTasks([&](ITaskListener* l) { l->TaskFailed(taskID, errorCode, errorMessage); });
}

void NetMonitor::TaskCancelled(const Uuid& taskID) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    NetTaskDetails* task = FindTaskDetails(taskID);
    if (!task) return;
    task->state = NetTaskState::Cancelled;
    TellTasks([&](ITaskListener* l) { l->TaskCancelled(taskID); });
}

void NetMonitor::TaskDestroyed(const Uuid& taskID) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    if (NetTaskDetails* task = FindTaskDetails(taskID)) {
        m_taskDetails.removeOne(task);
        delete task;
    }
    TellTasks([&](ITaskListener* l) { l->TaskDestroyed(taskID); });
}

void NetMonitor::TaskOrderSwapped(const Uuid& taskID, const Uuid& secondTaskID) {
    CheckNetworkThread();
    QMutexLocker lock(&m_taskMutex);
    if (!FindTaskDetails(taskID) || !FindTaskDetails(secondTaskID)) return;
    TellTasks([&](ITaskListener* l) { l->TaskOrderSwapped(taskID, secondTaskID); });
}

void NetMonitor::CompletedTaskRestored(const Uuid& taskID, const Uuid& sessionID,
                                       const QString& taskDetails) {
    CheckNetworkThread();
    QMutexLocker lock(&m_sessionMutex);
    QString text = taskDetails;
    if (const NetSessionDetails* session = FindSessionDetails(sessionID))
        text +=
            QStringLiteral("#User@") + NetworkServerMonitor::EscapeDetailValue(session->Owner());
    TellTasks([&](ITaskListener* l) { l->CompletedTaskRestored(taskID, sessionID, text); });
}

// --- agent handlers (network thread) ---------------------------------------------------------

void NetMonitor::AgentEvent(const QString& agentAddress, unsigned int eventType,
                            EventProperties& properties) {
    QMutexLocker lock(&m_listenerMutex);
    IAgentListener* listener = m_agentListener;
    if (!listener) return;
    switch (eventType) {
        case AgentConnected:
            listener->AgentConnected(agentAddress);
            lock.unlock();
            WithConnection([&](Connection* c) { c->RequestAgentDetails(agentAddress); });
            break;
        case AgentDisconnected:
            listener->AgentDisconnected(agentAddress);
            break;
        case AgentAssigned: {
            Uuid session;
            properties.GetUuid(QStringLiteral("Session"), &session);
            listener->AgentAssigned(agentAddress, session);
            break;
        }
        case AgentStatusChanged: {
            bool enabled = false;
            if (properties.GetBool(QStringLiteral("Enabled"), &enabled))
                listener->AgentStatusChanged(agentAddress, enabled);
            break;
        }
        default:
            break;
    }
}

void NetMonitor::AgentDetails(const QString& agentAddress, EventProperties& properties) {
    QMutexLocker lock(&m_listenerMutex);
    IAgentListener* listener = m_agentListener;
    if (!listener) return;
    QString name;
    QString type;
    Uuid session;
    Uuid task;
    properties.GetString(QStringLiteral("Name"), &name);
    properties.GetString(QStringLiteral("Type"), &type);
    properties.GetUuid(QStringLiteral("Session"), &session);
    properties.GetUuid(QStringLiteral("Task"), &task);
    listener->AgentDetails(agentAddress, name, type, session, task);
    bool enabled = true;  // absent means enabled
    properties.GetBool(QStringLiteral("Enabled"), &enabled);
    listener->AgentAssigned(agentAddress, session);
    listener->AgentStatusChanged(agentAddress, enabled);
}

}  // namespace fhnr
