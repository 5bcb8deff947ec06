// FarmRig: a whole farm on 127.0.0.1 for measuring it.
//
// The real desktop server (JobHubServer, its own process, a free port, --local, a working
// folder, home and render bin inside the rig's folder and a guard name of its own), one node
// agent with the real NodeRenderer worker it starts, and one client connection that submits
// sessions and tasks the way a client application does. The agent is either a NetworkAgent
// run in this process on its own fhnr::Connection, as the agent program's connection thread
// runs it (the timeline then has the agent's marks too), or the NodeAgent program itself.
//
// The rig owns all of them; Stop (or the destructor) ends the agent, asks the server to
// terminate and waits for it. An in-process agent's worker inherits this process's
// environment: the rig points HOME and the XDG folders at its own folder before the agent
// starts. Use from one thread.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "TaskTimeline.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace farmbench {

class BenchAgent;

class FarmRig {
public:
    static constexpr int kStartTimeoutMs = 30000;
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kStopTimeoutMs = 60000;

    enum class AgentKind { InProcess, Program };

    // folder: an empty folder the rig may fill (working folders, homes, workspace, logs).
    FarmRig(const QString& folder, AgentKind kind);
    ~FarmRig();
    FarmRig(const FarmRig&) = delete;
    FarmRig& operator=(const FarmRig&) = delete;

    // Starts the server, connects the client and the agent and waits until the server has
    // the agent. False with *error set on any failure.
    bool Start(QString* error);
    void Stop();

    // A new session with its session archive and resources (name, bytes), watched by the
    // timeline. Null when the link is closed.
    std::unique_ptr<fhnr::ServerSession> OpenSession(
        const QString& title, const QByteArray& archive,
        const std::vector<std::pair<QString, QByteArray>>& resources);
    // A task and the name its description and destination file carry.
    struct Task {
        fhnr::ServerTask task;
        QString name;
    };
    // A task of the session with its snapshot document (not yet executed).
    Task CreateTask(fhnr::ServerSession& session, const QString& name, const QByteArray& document);
    // Asks the server to execute the task on a node agent; marks kExecuteSent.
    bool Execute(Task& task);

    // Starts more node agent programs (with their workers) and waits until the server has
    // them all. False with *error set on any failure.
    bool AddAgentPrograms(int count, QString* error);

    TaskTimeline& Timeline() { return timeline_; }
    std::uint16_t Port() const { return port_; }
    qint64 ServerPid() const { return server_.processId(); }
    qint64 AgentPid() const { return agentProgram_.processId(); }
    // Every node agent program; 0 stands for the agent that runs in this process.
    std::vector<qint64> AgentPids() const;
    // The server's console output so far (for failure reports).
    QByteArray ServerOutput() const;

private:
    bool StartServer(QString* error);
    bool StartAgent(QString* error);
    bool StartAgentProgram(QString* error);
    void StopAgent();
    bool WaitForServerText(const QByteArray& text, int timeoutMs) const;
    QStringList WorkerOptions() const;

    const QString folder_;
    const AgentKind kind_;
    std::uint16_t port_ = 0;
    QProcess server_;
    TaskTimeline timeline_;
    std::unique_ptr<fhnr::Connection> client_;
    std::unique_ptr<BenchAgent> agent_;
    std::unique_ptr<fhnr::Connection> agentConnection_;
    std::future<int> agentRun_;
    QProcess agentProgram_;
    std::vector<std::unique_ptr<QProcess>> extraAgents_;
    bool stopped_ = true;
};

}  // namespace farmbench
