// AgentThread: connects the node agent to its render-queue server and keeps it registered.
//
// A run lasts until the agent is stopped (StopAgent: the user picks another server or quits)
// or the server refuses the protocol version. Within a run the thread connects (each attempt
// waits at most kConnectTimeoutMs), hands the agent to the connection (Connection::RunAgent
// blocks while the server's commands arrive as the agent's operations) and, when the server
// cannot be reached or the link is lost, tries the same server again after a pause of
// kFirstRetryMs doubling up to kMaxRetryMs, each pause shortened at random by up to
// kRetryJitter so that the nodes of a farm do not all come back at the same moment. A lost
// link terminates the agent (its running task is cancelled, its worker stopped) before the
// pause. Each failed attempt's log line names its cause (connection refused, unknown host,
// connection timed-out); the log gets the first failure of an outage, each change of cause and
// the long pauses, and an unknown host only once. Without a host the run asks the window every kBudgetMs to pick a server that
// discovery found (AutoServerSelect); the window does so only when no server was named on the
// command line.
//
// AgentStatusChanged(status): 0 connected, 1 disconnected, 2 failed, 3 refused (protocol
// version), 4 reconnecting (waiting to try the server again). ExitCode() of the last run: 0
// stopped, -1 refused, -2 failed (an exception).
//
// Threads: run() on the thread itself; SetServer only while the thread is not running (GUI
// thread); StopAgent, GetServerString and the observers from any thread. The window is only
// called on the GUI thread: SetServer directly, "AutoServerSelect" by a queued invocation.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fhnr/Connection.h"

class BackOff;

namespace fhnr {
class Agent;
class AgentWindow;
}  // namespace fhnr

class AgentThread : public QThread {
    Q_OBJECT
public:
    static constexpr int kBudgetMs = 3000;  // between automatic selections without a host
    static constexpr int kConnectTimeoutMs = 2000;
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kMaxRetryMs = 30000;
    static constexpr double kRetryJitter = 0.25;

    enum Status { Connected = 0, Disconnected = 1, Failed = 2, Refused = 3, Reconnecting = 4 };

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
    // still connecting or waiting to reconnect ends quietly with exit code 0.
    void StopAgent();

    int ExitCode() const { return m_exitCode.load(); }

    // Timings, set before start (tests shorten them).
    void SetBudget(int milliseconds) { m_budgetMs = milliseconds; }
    void SetConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
    void SetTraceFile(const QString& path) { m_traceFile = path; }
    void SetRetryDelays(int firstMs, int maximumMs) {
        m_firstRetryMs = firstMs;
        m_maxRetryMs = maximumMs;
    }

signals:
    void AgentStatusChanged(int status);

protected:
    void run() override;

private:
    int RunCycle();
    // Waits for a server to be picked (no host); returns when stopped.
    void WaitForSelection();
    // What the run knows of the server being away: why the last attempt failed (NoError after
    // a lost link) and the last cause it wrote to the log.
    struct Outage {
        fhnr::Connection::ConnectionError cause = fhnr::Connection::NoError;
        fhnr::Connection::ConnectionError causeSaid = fhnr::Connection::NoError;
    };
    // Logs the failed attempt with its cause, shows "Reconnecting" and waits the next pause;
    // true when a stop came meanwhile.
    bool PauseBeforeRetry(BackOff* backOff, const QString& where, Outage* outage);
    // Waits up to milliseconds unless a stop comes; true when a stop was requested.
    bool WaitUnlessStopped(qint64 milliseconds);
    void Log(const QColor& colour, const QString& text);

    fhnr::Agent* const m_agent;
    fhnr::AgentWindow* const m_window;
    // std primitives rather than QMutex/QWaitCondition: the thread sanitizer sees through
    // them, so a checked build reports this thread's real races and nothing else.
    mutable std::mutex m_mutex;  // guards the fields below up to m_stopRequested
    QString m_host;
    unsigned short m_port = 0;
    std::unique_ptr<fhnr::Connection> m_connection;
    bool m_stopRequested = false;
    std::condition_variable m_stopped;  // signalled by StopAgent
    std::atomic<int> m_exitCode{0};
    int m_budgetMs = kBudgetMs;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_firstRetryMs = kFirstRetryMs;
    int m_maxRetryMs = kMaxRetryMs;
    QString m_traceFile;
};
