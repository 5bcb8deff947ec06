/*
 * Runs the agent's connection loop on its own thread and lets other threads end it. Start clears
 * the stop flag and run() enters RunCycle, which connects, serves and pauses in a loop until a
 * stop, a refusal or an exception. StopAgent sets the flag, stops an open connection and wakes a
 * pause, all under m_mutex. The server address is read once per run, so changing it means
 * stopping, waiting for the thread to end, then calling SetServer and Start.
 */
#include "NodeAgentApp/AgentThread.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaObject>
#include <chrono>
#include <exception>

#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/ConnectFailure.h"
#include "NodeAgent/AgentFolders.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgent/BackOff.h"
#include "fhnr/Agent.h"
#include "fhnr/Connection.h"

AgentThread::AgentThread(fhnr::Agent* agent, fhnr::AgentWindow* window)
    : m_agent(agent), m_window(window), m_traceFile(AgentStateFolder() + QStringLiteral("/NodeAgent.txt")) {}

AgentThread::~AgentThread() {
    // The thread must have ended before the members it uses are destroyed; QThread also does not
    // allow destruction while running.
    StopAgent();
    wait();
}

void AgentThread::SetServer(const QString& host, unsigned short port) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_host = host;
        m_port = port;
    }
    // Called after the lock is released: m_mutex is not recursive, so a window that asked for
    // Host() in return would deadlock.
    if (m_window) m_window->SetServer(host, port);
}

QString AgentThread::GetServerString() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host + QLatin1Char(':') + QString::number(m_port);
}

QString AgentThread::Host() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host;
}

unsigned short AgentThread::Port() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_port;
}

fhnr::Connection* AgentThread::GetConnection() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection.get();
}

// Holding the lock across the call keeps RunCycle from deleting the connection meanwhile.
void AgentThread::StopAgent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    if (m_connection) m_connection->StopAgent();
    m_stopped.notify_all();
}

// The wait releases the mutex, so StopAgent can get in. The predicate covers spurious wake-ups and
// a stop that came earlier; 0 merely reads the flag.
bool AgentThread::WaitUnlessStopped(qint64 milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (milliseconds > 0)
        m_stopped.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopRequested; });
    return m_stopRequested;
}

// The colour belongs to the shared log, so it is put back for the callers that print without
// setting one.
void AgentThread::Log(const QColor& colour, const QString& text) {
    AgentLog* log = AgentLog::Instance();
    log->SetColour(colour);
    log->PrintText(text);
    log->SetColour(LOG_COLOUR_NORMAL);
}

void AgentThread::Start() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the thread starts, since clearing it inside run() could erase a stop made
        // just after Start. The previous run must have finished: start() does nothing on a running
        // thread.
        m_stopRequested = false;
    }
    start(QThread::InheritPriority);
}

void AgentThread::run() {
    int exitCode = 0;
    try {
        exitCode = RunCycle();
    } catch (...) {
        // An exception must not leave run(). One thrown while serving skips RunCycle's own
        // cleanup, so the connection is dropped here.
        const QString text = tr(
            "A problem occurred whilst trying to establish a connection to the requested server - "
            "unable to continue");
        qWarning().noquote() << text;
        Log(LOG_COLOUR_ERROR, text);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection.reset();
        }
        exitCode = -2;
        emit AgentStatusChanged(Failed);
    }
    // Reached on every outcome, so no task or worker outlives the run. The exit code is stored
    // afterwards; until then ExitCode() still gives the previous one.
    m_agent->Terminate();
    m_exitCode = exitCode;
}

void AgentThread::WaitForSelection() {
    bool announced = false;
    for (;;) {
        // Waiting comes first, which gives discovery one interval before the first request.
        // Without a window the loop only waits for a stop.
        if (WaitUnlessStopped(m_budgetMs)) return;
        if (!m_window) continue;
        if (!announced) {
            qDebug() << "Attempting to find a server automatically";
            AgentLog::Instance()->PrintText(tr("Attempting to find a server automatically"));
            announced = true;
        }
        // The window picks the first server discovery found; UpdateServer then stops this run
        // and starts one for that server.
        QMetaObject::invokeMethod(m_window, "AutoServerSelect", Qt::AutoConnection);
    }
}

bool AgentThread::PauseBeforeRetry(BackOff* backOff, const QString& where, Outage* outage) {
    const int delayMs = backOff->NextDelayMs();
    const QString seconds = QString::number(delayMs / 1000.0, 'f', 1);
    const QString text =
        outage->cause == fhnr::Connection::NoError
            ? tr("Unable to connect to server on %1 - trying again in %2 s").arg(where, seconds)
            : tr("Unable to connect to server on %1 - %2 - trying again in %3 s")
                  .arg(where, fhnr::ConnectFailureCause(outage->cause), seconds);
    qWarning().noquote() << text;
    // The first failure of an outage is logged, then a change of its cause, then only the long
    // pauses (about two lines a minute at most), so a node left waiting for its server does not
    // fill its log. A host name that does not resolve, or an IPv6 address, is said once: that
    // does not heal by itself.
    const bool newCause = outage->cause != outage->causeSaid;
    // With the default delays the pauses are 1, 2, 4, 8, 16 and then 30 s, each up to a quarter
    // shorter. Half the maximum is 15 s, so the fifth (12 to 16 s) may count as long and later
    // ones (22.5 to 30 s) do.
    const bool longPause = delayMs >= m_maxRetryMs / 2;
    if (backOff->Failures() == 1 || newCause ||
        (longPause && outage->cause != fhnr::Connection::HostNotFound &&
         outage->cause != fhnr::Connection::AddressNotSupported)) {
        Log(LOG_COLOUR_WARNING, text);
        // Just the last logged cause is kept, so a server alternating between two causes gets a
        // line at each switch.
        outage->causeSaid = outage->cause;
    }
    emit AgentStatusChanged(Reconnecting);
    return WaitUnlessStopped(delayMs);
}

// Steps of one run; the caller turns an exception into the failed status.
int AgentThread::RunCycle() {
    const QString host = Host();
    const unsigned short port = Port();
    const QString where = host + QLatin1Char(':') + QString::number(port);
    if (host.isEmpty()) {
        WaitForSelection();
        return 0;
    }
    BackOff backOff(m_firstRetryMs, m_maxRetryMs, kRetryJitter);
    Outage outage;
    bool announce = true;

    for (;;) {
        if (WaitUnlessStopped(0)) return 0;
        qDebug().noquote() << "Attempting to connect to server on " + where;
        if (announce) {
            AgentLog::Instance()->PrintText(tr("Attempting to connect to server on %1").arg(where));
            announce = false;
        }
        fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
        // No lock is held while connecting, so StopAgent does not block. A stop made now is
        // noticed in PauseBeforeRetry or by the flag read below.
        fhnr::Connection* connection = fhnr::Connection::GetConnection(host, port, &error, m_connectTimeoutMs);

        // The one connect failure that is not retried, as waiting does not change a version.
        if (!connection && error == fhnr::Connection::IncompatibleVersion) {
            const QString text = tr(
                "Server reports incompatible Network Rendering versions and refused connection.");
            qWarning().noquote() << text;
            Log(LOG_COLOUR_ERROR, text);
            emit AgentStatusChanged(Refused);
            return -1;
        }
        if (!connection) {
            outage.cause = error;
            if (PauseBeforeRetry(&backOff, where, &outage)) return 0;
            continue;
        }

        bool stopped;
        {
            // Storing the connection and reading the flag under one lock leaves no gap: either
            // StopAgent finds the connection, or this run sees the stop and skips RunAgent.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection.reset(connection);
            stopped = m_stopRequested;
        }
        qDebug() << "Connection established - agent running";
        Log(LOG_COLOUR_SUCCESS, tr("Successfully connected to server : %1").arg(where));
        // The next outage starts again with the shortest pause and is logged as a new one.
        backOff.Reset();
        outage = Outage();
        emit AgentStatusChanged(Connected);
        const int result = stopped ? 0 : connection->RunAgent(m_agent, m_traceFile);
        {
            // Deleted under the lock, so StopAgent cannot be using the connection at that moment.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection.reset();
        }
        emit AgentStatusChanged(Disconnected);
        // Zero ends the run without a retry; any other result is treated as a lost link.
        if (result == 0) {
            qWarning().noquote() << "Agent disconnected from " + where;
            AgentLog::Instance()->PrintText(tr("Agent disconnected from %1").arg(host));
            return 0;
        }
        qWarning().noquote() << "Lost server connection: " + where;
        Log(LOG_COLOUR_WARNING, tr("Connection to server %1 lost").arg(where));
        // As at the end of a run: a task still running is cancelled, the worker stopped.
        m_agent->Terminate();
        announce = true;
        outage.cause = fhnr::Connection::NoError;  // the link was lost, not refused
        if (PauseBeforeRetry(&backOff, where, &outage)) return 0;
    }
}
