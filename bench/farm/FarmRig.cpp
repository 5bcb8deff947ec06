/*
 * Runs a complete render farm on the local machine so that its timing can be measured. Start
 * brings up the server process, then a client connection, then one node agent, and returns only
 * when the server has announced that agent; AddAgentPrograms can add more. Sessions and tasks then
 * go out through the client connection, while one shared timeline collects marks from the rig,
 * from the session monitor and, for an in-process agent, from the agent itself. Stop takes
 * everything down in the opposite order: agents, client, server.
 */
#include "FarmRig.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <cstdlib>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/MessageCodes.h"
#include "NodeAgent/NetworkAgent.h"
#include "fhnr/Client.h"

namespace farmbench {

namespace {

const QString kAgentType = QStringLiteral("NodeAgent");
// WaitForServerText searches server.out for exactly these bytes, spaces included. If the server's
// wording changes, Start fails even though the server is up.
const char kServerRunning[] = " Server running ... ";

}  // namespace

// The node agent with marks where the server's execute command enters and leaves it.
class BenchAgent : public NetworkAgent {
public:
    BenchAgent(const QStringList& passThrough, TaskTimeline* timeline)
        : NetworkAgent(QStringLiteral("NodeRenderer"), passThrough), timeline_(timeline) {
        SetWorkerFolder(farmtest::ProgramFolder());
        SetTaskListener(timeline);
    }
    QString GetDataType() override { return QStringLiteral("NodeAgent:3.0.farmbench"); }
    // The two marks bracket the base class call, so their difference is the time the agent itself
    // spends accepting the task. The base status is passed on unchanged.
    unsigned ExecuteTask(const fhnr::Uuid& taskID, const void* data, std::uint32_t size,
                         const QString& taskInfo) override {
        timeline_->MarkNow(taskID, kAgentReceived);
        const unsigned status = NetworkAgent::ExecuteTask(taskID, data, size, taskInfo);
        timeline_->MarkNow(taskID, kAgentReturned);
        return status;
    }

private:
    TaskTimeline* const timeline_;
};

// Tells when the server has registered the agent and when the client's link ends.
class AgentWatch : public fhnr::Connection::ServerMonitor {
public:
    void AgentEvent(const QString&, unsigned type, fhnr::EventProperties&) override {
        if (type == fhnr::AgentConnected) connected_.store(true);
    }
    void LogMessage(const QString&) override {}
    bool Connected() const { return connected_.load(); }

private:
    // Atomic because the event may arrive on a different thread from the one polling Connected in
    // Start. It is never set back to false, so a poll cannot miss a short connection.
    std::atomic<bool> connected_{false};
};

// Nothing is launched here. stopped_ begins as true, so destroying a rig that was never started
// does nothing.
FarmRig::FarmRig(const QString& folder, AgentKind kind) : folder_(folder), kind_(kind) {}

FarmRig::~FarmRig() {
    Stop();
}

// Reads the whole file again on each call. A file that cannot be opened, for instance before the
// server has created it, gives the same empty result as a server that has printed nothing.
QByteArray FarmRig::ServerOutput() const {
    QFile file(QDir(folder_).filePath(QStringLiteral("server.out")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The wait also ends when server_ is no longer running, so the text is looked for once more
// afterwards. An exit without the text gives false; a server that printed it and then exited still
// gives true.
bool FarmRig::WaitForServerText(const QByteArray& text, int timeoutMs) const {
    return farmtest::WaitUntil(
               [&] {
                   return ServerOutput().contains(text) || server_.state() == QProcess::NotRunning;
               },
               timeoutMs, 10) &&
           ServerOutput().contains(text);
}

bool FarmRig::StartServer(QString* error) {
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(folder_);
    port_ = farmtest::FreePort();
    server_.setProcessEnvironment(env);
    // The server's console goes to a file: a pipe nobody drains would stall it once full.
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.setStandardOutputFile(QDir(folder_).filePath(QStringLiteral("server.out")));
    server_.setStandardInputFile(QProcess::nullDevice());
    server_.start(
        farmtest::ProgramFolder() + QStringLiteral("/JobHubServer"),
        {QStringLiteral("--port"), QString::number(port_), QStringLiteral("--discoveryport"),
         QString::number(farmtest::FreePort()), QStringLiteral("--local")});
    // This covers only the launch of the process. Readiness is the separate wait for the console
    // text below, with its own 30 s limit.
    if (!server_.waitForStarted(kStartTimeoutMs)) {
        *error = QStringLiteral("JobHubServer did not start: ") + server_.errorString();
        return false;
    }
    if (!WaitForServerText(kServerRunning, kStartTimeoutMs)) {
        *error = QStringLiteral("JobHubServer did not report that it runs");
        return false;
    }
    return true;
}

QStringList FarmRig::WorkerOptions() const {
    return {QStringLiteral("--root"), farmtest::ProgramFolder(), QStringLiteral("--workspace"),
            QDir(folder_).filePath(QStringLiteral("workspace"))};
}

bool FarmRig::Start(QString* error) {
    // Cleared before anything is launched, so that Stop still cleans up when a later step fails
    // halfway.
    stopped_ = false;
    if (!StartServer(error)) return false;

    AgentWatch watch;
    fhnr::Connection::ConnectionError connectError = fhnr::Connection::NoError;
    client_.reset(fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), port_, &connectError,
                                                  kConnectTimeoutMs, QStringLiteral("FarmBench")));
    if (!client_) {
        *error = QStringLiteral("client connection failed (error %1)").arg(connectError);
        return false;
    }
    // Installed before the agent starts, or its connect event could pass unseen and the wait below
    // would time out.
    client_->SetServerMonitor(&watch);
    const bool started = kind_ == AgentKind::Program ? StartAgentProgram(error) : StartAgent(error);
    const bool registered =
        started && farmtest::WaitUntil([&] { return watch.Connected(); }, kStartTimeoutMs);
    // watch lives on this function's stack, so the client must let go of it before returning, on
    // failure as well.
    client_->SetServerMonitor(nullptr);
    // When the agent did not start, *error already holds the specific reason and must not be
    // overwritten.
    if (started && !registered) *error = QStringLiteral("the server never reported the agent");
    return registered;
}

bool FarmRig::StartAgent(QString* error) {
    // The worker the agent starts inherits this environment.
    const QString home = QDir(folder_).filePath(QStringLiteral("agenthome"));
    QDir().mkpath(home);
    // The final 1 replaces values that are already set. The change applies to this whole process,
    // not just to the agent.
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        setenv(variable, home.toLocal8Bit().constData(), 1);

    agent_ = std::make_unique<BenchAgent>(WorkerOptions(), &timeline_);
    fhnr::Connection::ConnectionError connectError = fhnr::Connection::NoError;
    agentConnection_.reset(fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), port_,
                                                           &connectError, kConnectTimeoutMs,
                                                           QStringLiteral("FarmBench agent")));
    if (!agentConnection_) {
        *error = QStringLiteral("agent connection failed (error %1)").arg(connectError);
        return false;
    }
    // The run gets its own thread so that Start can go on to wait for registration. The lambda
    // uses agentConnection_ and agent_ through this, so neither may be reset until agentRun_ has
    // finished.
    agentRun_ =
        std::async(std::launch::async, [this] { return agentConnection_->RunAgent(agent_.get()); });
    return true;
}

bool FarmRig::StartAgentProgram(QString* error) {
    const QString root = QDir(folder_).filePath(QStringLiteral("agentprogram"));
    agentProgram_.setProcessEnvironment(farmtest::IsolatedEnvironment(root));
    agentProgram_.setProcessChannelMode(QProcess::MergedChannels);
    agentProgram_.setStandardOutputFile(QDir(folder_).filePath(QStringLiteral("agent.out")));
    agentProgram_.setStandardInputFile(QProcess::nullDevice());
    agentProgram_.start(farmtest::ProgramFolder() + QStringLiteral("/NodeAgent"),
                        QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                    QStringLiteral("--port"), QString::number(port_)} +
                            WorkerOptions());
    if (!agentProgram_.waitForStarted(kStartTimeoutMs)) {
        *error = QStringLiteral("NodeAgent did not start: ") + agentProgram_.errorString();
        return false;
    }
    return true;
}

bool FarmRig::AddAgentPrograms(int count, QString* error) {
    const int before = static_cast<int>(extraAgents_.size());
    for (int i = before; i < before + count; ++i) {
        // Numbering continues across calls, and the unnumbered name belongs to the first agent.
        // The first extra (i = 0) is agentprogram2; with two extras present, the next (i = 2) is
        // agentprogram4, so homes and logs never collide.
        const QString name = QStringLiteral("agentprogram%1").arg(i + 2);
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(farmtest::IsolatedEnvironment(QDir(folder_).filePath(name)));
        program->setProcessChannelMode(QProcess::MergedChannels);
        program->setStandardOutputFile(QDir(folder_).filePath(name + QStringLiteral(".out")));
        program->setStandardInputFile(QProcess::nullDevice());
        program->start(farmtest::ProgramFolder() + QStringLiteral("/NodeAgent"),
                       QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                   QStringLiteral("--port"), QString::number(port_)} +
                           WorkerOptions());
        if (!program->waitForStarted(kStartTimeoutMs)) {
            *error = QStringLiteral("NodeAgent did not start: ") + program->errorString();
            return false;
        }
        // Only programs that really started are kept. If a later one fails, the earlier ones stay
        // in the list and StopAgent ends them.
        extraAgents_.push_back(std::move(program));
    }
    // Registered once the server lists them all (the first agent included).
    const int wanted = 1 + static_cast<int>(extraAgents_.size());
    const bool registered = farmtest::WaitUntil(
        [&] {
            // A fresh peer for each poll means that the entries counted answer this request alone.
            // A failed connection or handshake counts as not ready yet and is tried again until
            // the timeout. With two extras, wanted is 3.
            farmtest::TestPeer lister;
            if (!lister.Connect(port_) || !lister.Handshake(QStringLiteral("agent count")) ||
                !lister.Send(fhnr::CLIENT_CMD_REQAGENTLIST) || !lister.Sync())
                return false;
            return static_cast<int>(lister.TakeKept(fhnr::INFO_AGENT_DETAILS).size()) >= wanted;
        },
        kStartTimeoutMs, 50);
    if (!registered) *error = QStringLiteral("the server did not list %1 agents").arg(wanted);
    return registered;
}

std::vector<qint64> FarmRig::AgentPids() const {
    // The first entry always stands for the first agent, and extras follow in start order. An
    // in-process agent with two extras gives 0 and then two process ids.
    std::vector<qint64> pids{kind_ == AgentKind::Program ? agentProgram_.processId() : 0};
    for (const auto& program : extraAgents_) pids.push_back(program->processId());
    return pids;
}

void FarmRig::StopAgent() {
    // The order matters: ask the run to end, wait for its thread, and only then free the
    // connection and the agent it uses. Each step is guarded because StartAgent may have failed
    // before the connection or the thread existed.
    if (agentConnection_) agentConnection_->StopAgent();
    if (agentRun_.valid()) agentRun_.wait();
    agentConnection_.reset();
    if (agent_) agent_->Terminate();  // as the agent program does after every run: ends the worker
    agent_.reset();
    for (auto& program : extraAgents_) {
        // Programs are ended one after another. Each has 60 s to quit by itself before it is
        // killed.
        program->terminate();
        if (!program->waitForFinished(kStopTimeoutMs)) {
            program->kill();
            program->waitForFinished(kStopTimeoutMs);
        }
    }
    extraAgents_.clear();
    if (agentProgram_.state() != QProcess::NotRunning) {
        agentProgram_.terminate();  // the program quits on SIGTERM; its worker dies with it
        if (!agentProgram_.waitForFinished(kStopTimeoutMs)) {
            agentProgram_.kill();
            agentProgram_.waitForFinished(kStopTimeoutMs);
        }
    }
}

void FarmRig::Stop() {
    if (stopped_) return;
    stopped_ = true;
    StopAgent();
    // Ending the server does not depend on this connection. A separate one is opened below, which
    // also works when Start failed before the client was connected.
    client_.reset();

    if (server_.state() == QProcess::NotRunning) return;
    std::unique_ptr<fhnr::Connection> stopper(fhnr::Connection::GetConnection(
        QStringLiteral("127.0.0.1"), port_, nullptr, kConnectTimeoutMs));
    if (stopper) stopper->TerminateServer();
    if (!server_.waitForFinished(kStopTimeoutMs)) {
        server_.kill();
        server_.waitForFinished(kStopTimeoutMs);
    }
}

std::unique_ptr<fhnr::ServerSession> FarmRig::OpenSession(
    const QString& title, const QByteArray& archive,
    const std::vector<std::pair<QString, QByteArray>>& resources) {
    if (!client_) return nullptr;
    std::unique_ptr<fhnr::ServerSession> session = client_->CreateSession(
        fhnr::SessionName(QStringLiteral("FarmBench"), QStringLiteral("farmbench"), title));
    if (!session) return nullptr;
    // The session reports to the rig's own timeline_, so it should be released before the rig is
    // destroyed.
    session->SetMonitor(&timeline_);
    session->SetSessionData(QStringLiteral("fhd::session"), archive);
    for (const auto& resource : resources)
        session->SetResourceData(resource.first, resource.second);
    return session;
}

FarmRig::Task FarmRig::CreateTask(fhnr::ServerSession& session, const QString& name,
                                  const QByteArray& document) {
    // The name decides the file: a task named a1 writes to out/a1.png in the rig's folder. Names
    // should therefore be unique across sessions too, or two tasks share one destination.
    const QString destination = QDir(folder_).filePath(QStringLiteral("out/") + name + ".png");
    fhnr::ServerTask task =
        session.CreateTask(fhnr::TaskDescription(QStringLiteral("Snapshot"), name, destination));
    task.SetTaskData(QStringLiteral("fhd::snapshot"), document);
    return {task, name};
}

bool FarmRig::Execute(Task& task) {
    // Must be built the same way as in CreateTask, so that both descriptions name the same file.
    const QString destination = QDir(folder_).filePath(QStringLiteral("out/") + task.name + ".png");
    // Marked before the call, so the measured time includes sending and no agent mark can precede
    // it. The mark remains even if Execute returns false.
    timeline_.MarkNow(task.task.GetID(), kExecuteSent);
    return task.task.Execute(fhnr::TaskDescription(kAgentType, task.name, destination));
}

}  // namespace farmbench
