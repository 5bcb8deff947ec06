// AgentThread: connects the node agent to its render-queue server and keeps it registered.
//
// Each run is one connection cycle with a budget of kBudgetMs for the whole run: connect
// (each attempt waits at most kConnectTimeoutMs), hand the agent to the connection
// (Connection::RunAgent blocks while the server's commands arrive as the agent's operations),
// reconnect after a lost link only while the budget lasts. A run never restarts itself; the
// agent handler starts the next one. At the end of every run the agent is terminated (its
// worker stopped).
//
// AgentStatusChanged(status): 0 connected, 1 disconnected, 2 failed, 3 refused (protocol
// version). ExitCode() of the last run: 0 normal end or first time-out, -1 refused, -2 failed.
//
// Threads: run() on the thread itself; SetServer only while the thread is not running (GUI
// thread); StopAgent, GetServerString and the observers from any thread. The window is only
// called on the GUI thread: SetServer directly, "AutoServerSelect" by a queued invocation.
#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <memory>

namespace fhnr {
class Agent;
class AgentWindow;
class Connection;
}  // namespace fhnr

class AgentThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kBudgetMs = 3000;
    static constexpr int kConnectTimeoutMs = 2000;
    // Pause after an attempt that failed at once (nothing listening), so that the budget is not
    // spent hammering the port.
    static constexpr int kRetryPauseMs = 100;

    enum Status { Connected = 0, Disconnected = 1, Failed = 2, Refused = 3 };

    // agent and window are not owned; window may be null (no automatic server selection).
    AgentThread(fhnr::Agent* agent, fhnr::AgentWindow* window);
    ~AgentThread() override;

    // Starts a run (with the inherited priority); a stop requested before this call does not
    // reach the new run, one after it does.
    void Start();
    void SetServer(const QString& host, unsigned short port);
    QString GetServerString() const;
    QString Host() const;
    unsigned short Port() const;

    // The open connection or null. Prefer StopAgent: the connection may end at any moment.
    fhnr::Connection* GetConnection() const;
    // Ends a running agent run (Connection::StopAgent) under the connection lock; a stop that
    // comes between connecting and serving is kept, so the run returns at once. A run that is
    // still connecting (or waiting out its budget without a host) ends quietly with exit code 0.
    void StopAgent();

    int ExitCode() const { return m_exitCode.load(); }

    // Timings, set before start (tests shorten them).
    void SetBudget(int milliseconds) { m_budgetMs = milliseconds; }
    void SetConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
    void SetTraceFile(const QString& path) { m_traceFile = path; }

signals:
    void AgentStatusChanged(int status);

protected:
    void run() override;

private:
    int RunCycle();
    // Waits up to milliseconds unless a stop comes; true when a stop was requested.
    bool WaitUnlessStopped(qint64 milliseconds);
    void Log(const QColor& colour, const QString& text);

    fhnr::Agent* const m_agent;
    fhnr::AgentWindow* const m_window;
    mutable QMutex m_mutex;  // guards the fields below up to m_stopRequested
    QString m_host;
    unsigned short m_port = 0;
    std::unique_ptr<fhnr::Connection> m_connection;
    bool m_stopRequested = false;
    QWaitCondition m_stopped;  // signalled by StopAgent
    bool m_firstTimeoutPending = true;  // only touched by run()
    std::atomic<int> m_exitCode{0};
    int m_budgetMs = kBudgetMs;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    QString m_traceFile;
};
